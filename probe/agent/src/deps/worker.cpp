/*
 * Starts a named thread that nobody joins and keeps its exceptions inside, since one that escaped
 * would end the process.
 */
#include "tolvaran/agent/deps/worker.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::agent {

std::expected<void, ThreadError> start_detached(std::string_view name, ThreadBody body) {
  // Linux allows a thread name 15 bytes and a terminator; a longer one would be refused and not
  // set.
  std::string cut(name.substr(0, 15));
  try {
    std::thread([cut, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), cut.c_str());
      // The worker's answer is not sent; the receiver reads the channel closed.
      try {
        body();
      } catch (const std::exception& e) {
        log::get("tolvaran_agent::deps")->error("thread {}: {}", cut, utf8::one_line(e.what()));
      } catch (...) {
        log::get("tolvaran_agent::deps")->error("thread {}: an exception of an unknown type", cut);
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Reached when the system has no thread to give; the body has not run then.
    return std::unexpected(ThreadError{os_error(e.code().value())});
  }
  return {};
}

}  // namespace tolvaran::agent
