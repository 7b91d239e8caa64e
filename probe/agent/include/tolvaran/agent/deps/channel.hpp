// A channel that carries one answer from a worker thread to the measuring thread. The receiver
// never waits: a look tells an answer, nothing yet, or a channel closed without an answer (the
// worker ended without sending, or its thread never started and the sender went with it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvaran::agent {

// The progress of a speed check: 0 at start, 1 downloading, 2 uploading, 3 asking the trace page.
using Progress = std::shared_ptr<std::atomic<std::uint8_t>>;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex lock;
  std::optional<T> answer;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Hands over the one answer; false, and the answer dropped, when the receiver is gone or an
  // answer was sent already.
  bool send(T answer) {
    if (!state_) return false;
    std::lock_guard hold(state_->lock);
    if (state_->receiver_gone || state_->sent) return false;
    state_->answer.emplace(std::move(answer));
    state_->sent = true;
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard hold(state_->lock);
    state_->sender_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class Receiver {
 public:
  enum class Status { answer, pending, closed };
  struct Look {
    Status status = Status::pending;
    std::optional<T> answer;  // present exactly for Status::answer
  };

  explicit Receiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the answer when it has come; never waits. After the answer was taken the channel reads
  // closed.
  Look try_receive() {
    if (!state_) return Look{Status::closed, std::nullopt};
    std::lock_guard hold(state_->lock);
    if (state_->answer) {
      Look look{Status::answer, std::move(state_->answer)};
      state_->answer.reset();
      return look;
    }
    if (state_->sender_gone || state_->sent) return Look{Status::closed, std::nullopt};
    return Look{Status::pending, std::nullopt};
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard hold(state_->lock);
    state_->receiver_gone = true;
    state_->answer.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvaran::agent
