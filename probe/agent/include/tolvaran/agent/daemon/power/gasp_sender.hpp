// Thread: the power thread and the stop path announce through it; `gasp_worker` runs on the "gasp" thread.
// The real departure sink: one "away" line (the gasp) told to the enrolled device's sink from a
// short "gasp" thread, within the time left of the departure's budget.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/agent/daemon/power/departure_sink.hpp"

namespace tolvaran::agent {

// The real departure sink: the enrolled device's sink, told from a "gasp" thread.
class GaspSender final : public DepartureSink {
 public:
  // None unless there is a device id and a sink address that is not empty. `clock` paces the wait
  // for the thread's answer.
  static std::shared_ptr<const DepartureSink> of(const StateDir& state_dir,
                                                 const std::optional<std::string>& device_id,
                                                 const std::optional<std::string>& sink_url,
                                                 std::shared_ptr<const clock::Source> clock);

  GaspSender(StateDir state_dir, std::string device_id, std::string sink_url,
             std::shared_ptr<const clock::Source> clock, ThreadStarter starter = start_detached)
      : state_dir(std::move(state_dir)),
        device_id(std::move(device_id)),
        sink_url(std::move(sink_url)),
        clock(std::move(clock)),
        starter(std::move(starter)) {}

  Announced announce(std::string_view line, double time_left_s) const override;

  StateDir state_dir;
  std::string device_id;
  std::string sink_url;
  std::shared_ptr<const clock::Source> clock;
  ThreadStarter starter;
};

// Starts the "gasp" thread with `gasp_worker` and waits on `sender.clock` for its answer until
// `time_left_s` has passed: told; the worker's sentence; out of time; "no thread for the gasp"
// when the thread cannot start; "attempt ended" when it ends without answering.
Announced announce_departure(const GaspSender& sender, std::string_view line, double time_left_s);

// The body of the "gasp" thread: the device identity of `state_dir`, the sink address of
// `identity.json` (else `sink_url`), a client whose one request may take `time_left_s`, and one
// ingest batch of `line`. The error is a sentence.
std::expected<void, std::string> gasp_worker(const StateDir& state_dir, const std::string& device_id,
                                             const std::string& sink_url, const std::string& line,
                                             double time_left_s);

}  // namespace tolvaran::agent
