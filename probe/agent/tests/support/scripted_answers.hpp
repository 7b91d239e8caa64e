// A worker's answers as a test scripts them: each start takes the next scripted answer at once,
// and with none left the worker stays silent, its sender kept until the test answers or drops it.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "tolvaran/agent/deps/channel.hpp"

namespace tolvaran::agent::testing {

template <class T>
struct ScriptedAnswers {
  std::deque<T> answers;
  std::vector<Sender<T>> held;

  Receiver<T> next() {
    auto [tx, rx] = one_shot<T>();
    if (answers.empty()) {
      held.push_back(std::move(tx));
    } else {
      tx.send(std::move(answers.front()));
      answers.pop_front();
    }
    return std::move(rx);
  }
};

}  // namespace tolvaran::agent::testing
