// The start of a named worker thread that answers once: the common shape of every check and
// sink job. The thread is detached at once; nobody joins it, and it ends when its body returns,
// whether or not anybody still waits for its answer.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvaran/agent/deps/channel.hpp"

namespace tolvaran::agent {

using ThreadBody = std::move_only_function<void()>;

// Why a thread could not be started: the system's sentence.
struct ThreadError {
  std::string message;
  const std::string& text() const { return message; }
};

// Starts `body` on a detached thread named `name` (cut to 15 bytes). On failure `body` is dropped
// before this returns. Tests hand in a starter that refuses, or runs the body at once.
using ThreadStarter = std::function<std::expected<void, ThreadError>(std::string_view name, ThreadBody body)>;

// The real starter. An exception escaping a body ends its thread quietly, never the process.
std::expected<void, ThreadError> start_detached(std::string_view name, ThreadBody body);

// Starts `work` on the thread `name` and gives the receiving end of its one-answer channel. When
// the thread cannot be started, the sender is dropped with the work, so the receiver reads closed
// at its first look, and the error is returned beside it.
template <class T, class Work>
std::pair<Receiver<T>, std::expected<void, ThreadError>> start_worker(const ThreadStarter& starter,
                                                                      std::string_view name, Work work) {
  auto [tx, rx] = one_shot<T>();
  auto started = starter(name, [tx = std::move(tx), work = std::move(work)]() mutable {
    tx.send(work());
  });
  return {std::move(rx), std::move(started)};
}

}  // namespace tolvaran::agent
