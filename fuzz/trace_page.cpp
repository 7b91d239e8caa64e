// The public address and place on the speed-test service's trace page (`trace::parse_trace`).
//
// Oracles: an address given is an address that reads back as its own text; a country is two
// upper-case letters other than "XX", a place two to five; written back as a trace page of its
// own ("ip=", "loc=", "colo=" lines) the result reads as itself; once the text fills the 4096
// characters or the 64 lines that are read, nothing appended after it changes the result.
#include <algorithm>
#include <string>

#include "support.hpp"
#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/reach.hpp"

namespace fuzz = tolvaran::fuzz;
using tolvaran::probe::trace::parse_trace;

namespace {

bool upper(std::string_view s, std::size_t least, std::size_t most) {
  return s.size() >= least && s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether `text` holds at least the characters or the lines that are read.
bool fills_the_window(std::string_view text) {
  const std::string_view read = tolvaran::utf8::first_chars(text, 4096);
  return read.size() < text.size() || std::count(read.begin(), read.end(), '\n') >= 64;
}

}  // namespace

TOLVARAN_FUZZ_TARGET(trace_page) {
  const std::string text(fuzz::text_of(data, size));
  const auto addr = parse_trace(text);

  if (fills_the_window(text)) {
    for (std::string_view after : {"\nip=192.0.2.1\nloc=DE\ncolo=FRA\n", "\nip=not an address\n"}) {
      if (parse_trace(text + std::string(after)) != addr) fuzz::fail("text past the window changes the result", after);
    }
  }
  if (!addr) return 0;

  const auto ip = tolvaran::platform::IpAddr::parse(addr->ip);
  if (!ip || ip->text() != addr->ip) fuzz::fail("an address that does not read back as itself", addr->ip);
  if (addr->country && (!upper(*addr->country, 2, 2) || *addr->country == "XX")) fuzz::fail("a country that is not one", *addr->country);
  if (addr->colo && !upper(*addr->colo, 2, 5)) fuzz::fail("a place that is not one", *addr->colo);

  std::string page = "ip=" + addr->ip + "\n";
  if (addr->country) page += "loc=" + *addr->country + "\n";
  if (addr->colo) page += "colo=" + *addr->colo + "\n";
  if (parse_trace(page) != addr) fuzz::fail("a result written back as a page reads as another", page);
  return 0;
}
