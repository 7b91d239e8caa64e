// The enrolment as the daemon holds it: reread from identity.json while not enrolled, the sink
// moved, and forgotten once this computer left.
#include "tolvaran/agent/daemon/enrolment/enrolment_watch.hpp"

#include <utility>

#include "tolvaran/agent/daemon/daemon_log.hpp"

namespace tolvaran::agent {

// Holds the enrolment in memory and keeps it in step with the stored identity. reload_due()
// decides when a reread is worth doing and stamps the time; reload() then takes over what it loads
// only if that is enrolled. device_id_ and sink_url_ repeat what identity_ says, so the methods
// that change the enrolment update them too.
EnrolmentWatch::EnrolmentWatch(identity::Identity identity)
    : identity_(std::move(identity)), device_id_(identity_.device_id()), sink_url_(identity_.sink_url()) {}

bool EnrolmentWatch::reload_due(bool asked, double now) {
  if (!asked && (enrolled() || now - last_reload_ < unenrolled_reload_s)) return false;
  last_reload_ = now;
  return true;
}

bool EnrolmentWatch::reload(const StateDir& state_dir) {
  if (enrolled()) return false;
  auto loaded = identity::Identity::load_or_create(state_dir);
  if (!loaded) {
    daemon_log()->warn("identity reload: {}", loaded.error().text());
    return false;
  }
  if (!loaded->enrolled()) return false;
  identity_ = std::move(*loaded);
  device_id_ = identity_.device_id();
  sink_url_ = identity_.sink_url();
  return true;
}

std::expected<void, std::string> EnrolmentWatch::move_sink(const std::string& url) {
  // Stored first and held second: if storing fails, sink_url_ keeps the old address.
  if (auto stored = identity_.set_enrolment(device_id_.value_or(""), url); !stored) {
    return std::unexpected(stored.error().text());
  }
  sink_url_ = url;
  return {};
}

void EnrolmentWatch::forget(const StateDir& state_dir, double now) {
  if (auto fresh = identity::Identity::load_or_create(state_dir); fresh) {
    identity_ = std::move(*fresh);
  } else {
    daemon_log()->error("leave: a fresh identity could not be made yet ({}); the next start will",
                        fresh.error().text());
  }
  // Cleared even when no fresh identity could be made, so the old enrolment is let go either way.
  device_id_.reset();
  sink_url_.reset();
  last_reload_ = now;
}

}  // namespace tolvaran::agent
