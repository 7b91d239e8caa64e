#include "tolvaran/panel/view/vpn_lookup.hpp"

#include <pthread.h>

#include <utility>

namespace tolvaran::panel::view {

VpnLookupBesideLoop::VpnLookupBesideLoop(platform::VpnServer& system, const clock::Source& clocks)
    : system_(system), clocks_(clocks), worker_([this](std::stop_token stop) { work(std::move(stop)); }) {
  ::pthread_setname_np(worker_.native_handle(), "vpn-lookup");
}

VpnLookupBesideLoop::~VpnLookupBesideLoop() {
  worker_.request_stop();  // wakes the worker through its stop token
  if (worker_.joinable()) worker_.join();
}

std::optional<platform::IpAddr> VpnLookupBesideLoop::server() {
  const std::lock_guard lock(mutex_);
  if (!running_ && !asked_) {
    asked_ = true;
    wake_.notify_one();
  }
  if (!newest_ || clocks_.mono() - newest_->at > vpn_answer_kept) return std::nullopt;
  return newest_->server;
}

std::uint64_t VpnLookupBesideLoop::finished() const {
  const std::lock_guard lock(mutex_);
  return finished_;
}

void VpnLookupBesideLoop::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!wake_.wait(lock, stop, [this] { return asked_; })) return;  // stopped
    asked_ = false;
    running_ = true;
    lock.unlock();
    // The outside tool runs here, with no lock held: the loop keeps answering from the last
    // answer meanwhile.
    std::optional<platform::IpAddr> server = system_.server();
    lock.lock();
    newest_ = Answer{std::move(server), clocks_.mono()};
    running_ = false;
    ++finished_;
  }
}

}  // namespace tolvaran::panel::view
