// A running agent as the command line sees it: it holds `agent.lock` through an open file of its
// own (flock locks belong to the open file, so the command's lock in this same process is busy)
// and answers the request files on a thread of its own. The agent moves in lockstep with the
// command under test: each pause of the command moves the fake clock by the pause's length, then
// lets the agent run one turn of its script and waits for it, so the outcome never depends on how
// the two threads are scheduled.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::test_support {

class FakeAgent {
 public:
  // One turn of the agent's script at the fake wall time `now`.
  using Turn = std::function<void(double now)>;

  FakeAgent(const std::filesystem::path& state_dir, clock::ManualSource& clocks, Turn turn)
      : clocks_(clocks), turn_(std::move(turn)) {
    fd_ = ::open((state_dir / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("the fake agent cannot lock");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    {
      std::lock_guard hold(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The pause to hand to the command under test.
  std::function<void(std::chrono::milliseconds)> pause() {
    return [this](std::chrono::milliseconds d) {
      clocks_.advance(d);
      std::unique_lock hold(lock_);
      ++asked_;
      changed_.notify_all();
      changed_.wait(hold, [&] { return done_ == asked_; });
    };
  }

 private:
  void serve() {
    std::unique_lock hold(lock_);
    for (;;) {
      changed_.wait(hold, [&] { return stop_ || done_ < asked_; });
      if (stop_) return;
      hold.unlock();
      turn_(clocks_.wall());
      hold.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  clock::ManualSource& clocks_;
  Turn turn_;
  int fd_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  int asked_ = 0;
  int done_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tolvaran::test_support
