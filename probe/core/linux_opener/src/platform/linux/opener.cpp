/*
 * Opens a web address through GIO or a launcher program and reports the outcome as one result.
 * Either opener passes its launch to a detached worker thread, and the caller waits there for an
 * answer or for the deadline. The two threads share only a small reference-counted block, so
 * either may finish first. The GIO path turns to the launcher program only when no handler is
 * registered for the scheme, not when a found handler fails to launch.
 */
#include "tolvaran/core/platform/linux/opener.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolvaran/base/subprocess.hpp"

extern char** environ;

namespace tolvaran::platform {
namespace linux_impl {
namespace {

using Opened = std::expected<void, OpenError>;

Opened refused(OpenError::Kind kind, std::string detail) { return std::unexpected(OpenError{kind, std::move(detail)}); }

std::string deadline_words(std::chrono::nanoseconds deadline) {
  using namespace std::chrono;
  // Whole seconds are given in s and anything else in ms: 2000 ms reads "still busy after 2 s",
  // 1500 ms reads "still busy after 1500 ms".
  if (deadline % seconds(1) == nanoseconds(0)) return fmt::format("still busy after {} s", duration_cast<seconds>(deadline).count());
  return fmt::format("still busy after {} ms", duration_cast<milliseconds>(deadline).count());
}

// Runs `launch` on the thread "open-url" and waits for its answer up to `deadline`. A launch
// still running then keeps its thread, which ends when the launch does; only the answer is lost.
Opened bounded(std::chrono::nanoseconds deadline, std::function<Opened()> launch) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Opened> answer;
  };
  // Owned by both the caller and the worker, since a worker that overruns still locks the mutex
  // and stores its answer after this function has returned.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread worker([shared, launch = std::move(launch)] {
      // Runs before the lock is taken: the timed wait must get the mutex back before it can
      // return, so a launch holding it would defeat the deadline.
      Opened answer = launch();
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
      shared->done.notify_all();
    });
    ::pthread_setname_np(worker.native_handle(), "open-url");
    // Comes after the naming, because the native handle no longer refers to the thread once it is
    // detached.
    worker.detach();
  } catch (const std::system_error& e) {
    return refused(OpenError::Kind::not_started, e.what());
  }
  std::unique_lock lock(shared->mutex);
  // The predicate covers an answer stored before the wait began, whose notification nobody heard,
  // as well as spurious wake-ups.
  if (!shared->done.wait_for(lock, deadline, [&] { return shared->answer.has_value(); })) {
    return refused(OpenError::Kind::overran, deadline_words(deadline));
  }
  return *shared->answer;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  // The list ends at a null entry, and `environ` itself can be null after `clearenv`.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Starts `program url` and waits for it to exit (on the caller's thread, which is the launch
// thread of `bounded`), so that it is always reaped.
Opened run_launcher(const std::filesystem::path& program, const std::string& url) {
  auto started = start_session_child({program.string(), url}, own_environment(), SessionChildOptions{{}, true});
  if (!started) return refused(OpenError::Kind::not_started, started.error().text());
  int status = 0;
  // A signal handler can interrupt the wait without the child having ended, so EINTR waits again.
  while (::waitpid(*started, &status, 0) < 0) {
    if (errno != EINTR) return refused(OpenError::Kind::failed, "its end could not be awaited");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return refused(OpenError::Kind::failed, fmt::format("exited with status {}", WEXITSTATUS(status)));
  return refused(OpenError::Kind::failed, fmt::format("ended by signal {}", WTERMSIG(status)));
}

// xdg-open reads an argument that begins with "-" as an option and knows no "--".
std::optional<OpenError> unsafe_argument(const std::string& url) {
  // The empty test comes first because `front()` on an empty string is undefined.
  if (url.empty() || url.front() == '-') return OpenError{OpenError::Kind::not_started, "the address is not a web address"};
  return std::nullopt;
}

class CommandOpener final : public Opener {
 public:
  CommandOpener(std::filesystem::path program, std::chrono::nanoseconds deadline)
      : program_(std::move(program)), deadline_(deadline) {}

  Opened open(const std::string& url) override {
    if (auto unsafe = unsafe_argument(url)) return std::unexpected(*unsafe);
    // Captures copies rather than `this`, as the launch may still be running after this opener is
    // destroyed.
    return bounded(deadline_, [program = program_, url] { return run_launcher(program, url); });
  }

 private:
  std::filesystem::path program_;
  std::chrono::nanoseconds deadline_;
};

bool executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The regular-file test matters because a directory can pass X_OK too; the error code form
  // reports a missing path as false instead of throwing.
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

Opened launch_with_gio(const std::string& url, const std::filesystem::path& fallback) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  GAppInfo* handler = scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  // Copied before `g_free` because the message below still needs it; an address without a scheme
  // gives an empty text and the wording "such addresses".
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  g_free(scheme);
  if (handler == nullptr) {
    // Already on the worker thread, so the launcher is run directly and its time counts against
    // the same deadline.
    if (executable_file(fallback) && !unsafe_argument(url)) return run_launcher(fallback, url);
    return refused(OpenError::Kind::not_started,
                   fmt::format("no application opens {} addresses", scheme_text.empty() ? "such" : scheme_text));
  }
  // The handler was only needed to learn that one exists; the launch below looks it up again from
  // the address.
  g_object_unref(handler);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string why = error != nullptr && error->message != nullptr ? error->message : "";
  g_clear_error(&error);
  return refused(OpenError::Kind::failed, std::move(why));
}

class GioOpener final : public Opener {
 public:
  GioOpener(std::chrono::nanoseconds deadline, std::filesystem::path fallback)
      : deadline_(deadline), fallback_(std::move(fallback)) {}

  Opened open(const std::string& url) override {
    return bounded(deadline_, [url, fallback = fallback_] { return launch_with_gio(url, fallback); });
  }

 private:
  std::chrono::nanoseconds deadline_;
  std::filesystem::path fallback_;
};

}  // namespace

std::unique_ptr<Opener> command_opener(std::filesystem::path program, std::chrono::nanoseconds deadline) {
  return std::make_unique<CommandOpener>(std::move(program), deadline);
}

std::unique_ptr<Opener> gio_opener(std::chrono::nanoseconds deadline, std::filesystem::path fallback) {
  return std::make_unique<GioOpener>(deadline, std::move(fallback));
}

}  // namespace linux_impl

Opener& system_opener() {
  // Never destroyed: a launch thread may outlive a caller that gave up on it.
  static Opener* opener = linux_impl::gio_opener().release();
  return *opener;
}

}  // namespace tolvaran::platform
