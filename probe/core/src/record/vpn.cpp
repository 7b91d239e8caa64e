#include "tolvaran/core/record/vpn.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tolvaran/model/embedded.hpp"
#include "tolvaran/model/log.hpp"

namespace tolvaran::vpn {

namespace {

std::atomic<int> parse_count{0};

}  // namespace

VpnSpec read_builtin_or_stop(std::string_view text) {
  auto parsed = VpnSpec::read(text);
  if (!parsed) {
    const std::string message = "spec/vpn.json is valid: " + parsed.error().text();
    log::get("tolvaran_core::vpn")->critical("{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
  return std::move(*parsed);
}

const VpnSpec& strings() {
  static std::once_flag once;
  static const VpnSpec* table = nullptr;
  std::call_once(once, [] {
    parse_count.fetch_add(1, std::memory_order_relaxed);
    // A build without the table reads as an empty text, which stops the program the same way.
    auto text = embedded::spec_file("vpn.json");
    // Never freed: the table lives until the process ends and is read from any thread, even
    // while statics are being destroyed.
    table = new VpnSpec(read_builtin_or_stop(text.value_or(std::string_view())));
  });
  return *table;
}

int builtin_parse_count() { return parse_count.load(std::memory_order_relaxed); }

std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  if (placeholder.empty()) return std::string(text);
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(placeholder, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(value);
    at = hit + placeholder.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace tolvaran::vpn
