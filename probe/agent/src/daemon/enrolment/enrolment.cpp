// The running daemon learns of an enrolment made elsewhere (the command line, the status item's
// dialog, the "enrol" worker) only by rereading identity.json and the meta keys it left.
#include <charconv>
#include <cmath>
#include <limits>

#include "tolvaran/base/seconds.hpp"
#include "tolvaran/agent/daemon/daemon.hpp"
#include "tolvaran/agent/daemon/daemon_log.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

namespace key = store::meta_key;

// A meta value; a read error counts as a missing key.
std::optional<std::string> meta(store::Store& store, std::string_view name) {
  auto got = store.meta_get(name);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// An optional "+" or "-" and decimal digits, within 64 bits; nothing else.
std::optional<std::int64_t> signed_seconds(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t x = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return x;
}

}  // namespace

void Daemon::reload_enrolment(double now) {
  uploads_.drop_sink_summary();
  if (!enrolment_.reload(state_dir_)) return;
  const std::string& sink_url = *enrolment_.sink_url();
  if (!deps_.sink && !sink_url.empty()) deps_.sink = deps_.connector->connect(sink_url);

  if (auto text = meta(store_, key::probe_config)) {
    if (auto plan = wire::ProbeConfig::read(*text)) probes_.take(*probe_view(), *plan);
  }
  if (auto text = meta(store_, key::upload_limits)) {
    if (auto limits = wire::UploadLimits::read(*text); limits && limits->validate()) uploads_.take_limits(*limits);
  }
  std::optional<std::int64_t> from;
  if (auto text = meta(store_, key::upload_from_ts)) from = signed_seconds(*text);
  if (!from) {
    from = whole_seconds(now);
    if (auto set = store_.meta_set(key::upload_from_ts, std::to_string(*from)); !set) {
      daemon_log()->error("store: meta_set: {}", set.error().text());
    }
  }
  uploads_.enrolled_from(store_, *from);

  // A sleep or shutdown announced from now on goes to the new sink.
  replace_departure_sink();

  leaving_.note_removal(store_, std::nullopt);
  daemon_log()->info("enrolled while running: device {} with {}; uploading from now on", *enrolment_.device_id(),
                     sink_url);
}

}  // namespace tolvaran::agent
