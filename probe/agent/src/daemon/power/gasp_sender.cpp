// The gasp: the "gasp" thread, its one request to the sink, and the wait for its answer.
#include "tolvaran/agent/daemon/power/gasp_sender.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/wire/client.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran::agent {
namespace {

// How much longer than the time left the gasp's request may run (see `gasp_worker`).
constexpr double late_margin_s = 0.25;

// The one answer of a "gasp" thread, waited for with a deadline. The thread holds a share, so an
// answer that comes after the wait gave up lands here and is dropped with it.
struct GaspAnswer {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> answer;
  bool ended = false;  // the worker is gone, answered or not
};

}  // namespace

std::shared_ptr<const DepartureSink> GaspSender::of(const StateDir& state_dir,
                                                    const std::optional<std::string>& device_id,
                                                    const std::optional<std::string>& sink_url,
                                                    std::shared_ptr<const clock::Source> clock) {
  if (!device_id || !sink_url || sink_url->empty()) return nullptr;
  return std::make_shared<GaspSender>(state_dir, *device_id, *sink_url, std::move(clock));
}

Announced GaspSender::announce(std::string_view line, double time_left_s) const {
  return announce_departure(*this, line, time_left_s);
}

std::expected<void, std::string> gasp_worker(const StateDir& state_dir, const std::string& device_id,
                                             const std::string& sink_url, const std::string& line,
                                             double time_left_s) {
  auto identity = identity::Identity::load_or_create(state_dir);
  if (!identity) return std::unexpected(identity.error().text());
  const std::optional<std::string>& own = identity->sink_url();
  const std::string& url = own && !own->empty() ? *own : sink_url;
  // The waiting side gives up at the end of the time left; the request runs a moment longer, so
  // that a sink too slow for the budget is always out of time there, never a timeout failure
  // racing the same deadline. Its late answer is dropped.
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(probe::seconds_to_duration(time_left_s + late_margin_s));
  const wire::Client client = wire::Client::with_timeout(url, build::agent_version, build::os, build::arch,
                                                         std::max(timeout, std::chrono::milliseconds(1)));
  const std::string lines[] = {line};
  auto sent = client.ingest(*identity, device_id, build::agent_version, 0, std::nullopt, std::nullopt, lines);
  if (!sent) return std::unexpected(sent.error().text());
  return {};
}

Announced announce_departure(const GaspSender& sender, std::string_view line, double time_left_s) {
  auto shared = std::make_shared<GaspAnswer>();
  const clock::Source& clocks = *sender.clock;
  const clock::Instant deadline = clocks.mono() + probe::seconds_to_duration(time_left_s);
  // Marks the worker gone when its body is destroyed, whether it ran to its end or was dropped
  // unstarted, so the wait never outlasts a worker that will not answer.
  struct EndMark {
    explicit EndMark(std::shared_ptr<GaspAnswer> s) : s(std::move(s)) {}
    ~EndMark() {
      {
        std::lock_guard hold(s->lock);
        s->ended = true;
      }
      s->changed.notify_all();
    }
    std::shared_ptr<GaspAnswer> s;
  };
  auto started = sender.starter(
      "gasp", [mark = std::make_shared<EndMark>(shared), state_dir = sender.state_dir, device_id = sender.device_id,
               sink_url = sender.sink_url, line = std::string(line), time_left_s]() {
        auto answer = gasp_worker(state_dir, device_id, sink_url, line, time_left_s);
        std::lock_guard hold(mark->s->lock);
        mark->s->answer = std::move(answer);
      });
  if (!started) return Announced{Announced::Kind::failed, "no thread for the gasp"};

  std::unique_lock hold(shared->lock);
  while (!shared->answer && !shared->ended && clocks.mono() < deadline) {
    clocks.wait_until(shared->changed, hold, deadline);
  }
  if (shared->answer) {
    if (*shared->answer) return Announced{Announced::Kind::told, {}};
    return Announced{Announced::Kind::failed, shared->answer->error()};
  }
  if (shared->ended) return Announced{Announced::Kind::failed, "attempt ended"};
  return Announced{Announced::Kind::out_of_time, {}};
}

}  // namespace tolvaran::agent
