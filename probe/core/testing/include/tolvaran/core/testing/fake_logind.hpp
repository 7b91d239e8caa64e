// A bus of the test's own with a stand-in for logind on it: a private `dbus-daemon` started from a
// configuration written into a temporary folder, and an org.freedesktop.login1 Manager object,
// exported with GIO from a thread of its own, that hands out delay inhibitors (each the write end
// of a pipe whose read end it keeps, so it sees when one is released) and sends the
// `PrepareForSleep` and `PrepareForShutdown` signals when the test asks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace tolvaran::testing {

// A `dbus-daemon` of the test's own, listening on a socket in a temporary folder; stopped (by its
// process id) when this goes.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // False, with a reason for the test to print, when no bus could be started here.
  bool running() const { return !address_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // The address a client connects to ("unix:path=…").
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::string why_not_;
  int pid_ = -1;
};

class FakeLogind {
 public:
  // Takes the name org.freedesktop.login1 on the bus at `address`.
  explicit FakeLogind(const std::string& address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Whether the name is ours and the object exported.
  bool ready() const;
  // From now on `Inhibit` answers with an access-denied error (true) or an inhibitor (false).
  void refuse_inhibitors(bool refuse);
  // How many inhibitors were handed out, and how many of them are still held by the client.
  std::size_t inhibitors_given() const;
  std::size_t inhibitors_held() const;
  // The arguments of the last `Inhibit` call, "what who why mode".
  std::string last_inhibit() const;
  // Sends the signal with its boolean.
  void prepare_for_sleep(bool starting);
  void prepare_for_shutdown(bool starting);
  // Waits in real time, up to `limit_ms`, until `inhibitors_held()` is `n`; false on the limit.
  bool await_held(std::size_t n, int limit_ms) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvaran::testing
