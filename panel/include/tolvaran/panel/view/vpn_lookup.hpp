// The VPN server asked beside the window's loop. The view is built on the window's loop every
// two seconds, and asking the system for the server runs an outside tool that may take up to its
// deadline (2 s) to answer: waited for there, the window would freeze on every poll while a
// tunnel is up. This lookup hands the asking to a worker thread of its own and answers at once
// from the newest answer the worker has, so the loop never waits on the tool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/core/platform/vpn_server.hpp"

namespace tolvaran::panel::view {

// How long an answer of the worker is still given: two polls and a lookup that ran to its
// deadline, with room to spare. An older one (the panel was closed, the tunnel came back later)
// is not shown while a new lookup runs.
inline constexpr std::chrono::seconds vpn_answer_kept{10};

class VpnLookupBesideLoop final : public platform::VpnServer {
 public:
  // `system` does the asking on the worker (it may block up to its own deadline); `clocks` gives
  // the monotonic time the answers are aged by. Both must outlive this object.
  VpnLookupBesideLoop(platform::VpnServer& system, const clock::Source& clocks);
  // Stops the worker; a lookup in flight is waited for, which its own deadline bounds.
  ~VpnLookupBesideLoop() override;
  VpnLookupBesideLoop(const VpnLookupBesideLoop&) = delete;
  VpnLookupBesideLoop& operator=(const VpnLookupBesideLoop&) = delete;

  // Never waits on the lookup: starts one when none is running, and gives the newest answer
  // taken within `vpn_answer_kept`; none before the first answer, or when it is too old.
  std::optional<platform::IpAddr> server() override;

  // Lookups the worker has finished (for tests).
  std::uint64_t finished() const;

 private:
  void work(std::stop_token stop);

  struct Answer {
    std::optional<platform::IpAddr> server;
    clock::Instant at;
  };

  platform::VpnServer& system_;
  const clock::Source& clocks_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool asked_ = false;    // a lookup is wanted and has not started yet
  bool running_ = false;  // the worker is asking the system now
  std::optional<Answer> newest_;
  std::uint64_t finished_ = 0;
  std::jthread worker_;  // last: started once every other member is ready, stopped first
};

}  // namespace tolvaran::panel::view
