/*
 * Holds the toolkit-free half of the update window: the answers to the page's commands and the
 * body of the thread that runs the update. The two sides meet in Shared, where progress is read
 * and written under its lock and the approval slot carries the person's consent to the waiting
 * routine. A command arrives at answer, which reports the state, releases the routine or asks the
 * caller to exit. run_task works on the other side and leaves a failure's text in progress.
 */
#include "tolvaran/updater/window.hpp"

#include "tolvaran/model/json.hpp"
#include "tolvaran/updater/headless.hpp"
#include "tolvaran/webview/call.hpp"

namespace tolvaran::updater::window {

namespace {

// The page's `update_status` answer: what the window shows, and whether it may be closed or
// the update installed.
struct StatusAnswer {
  // These views point into the Progress copy in status_text, which outlives the conversion to
  // JSON; an answer kept longer would dangle.
  std::string_view title;
  std::string_view message;
  bool done = false;
  bool can_install = false;

  static constexpr auto json_fields() {
    using T = StatusAnswer;
    return json::fields<T>("struct StatusAnswer", json::field("title", &T::title), json::field("message", &T::message),
                           json::field("done", &T::done), json::field("can_install", &T::can_install));
  }
};

}  // namespace

Progress initial_progress(const Outcome<Invocation>& launched) {
  Progress p;
  p.title = launched ? "Update " + launched->info.CFBundleName : std::string(plain_title);
  p.message = std::string(checking_text);
  return p;
}

std::string status_text(SharedProgress& progress) {
  Progress p;
  {
    // The lock covers just the copy, so the routine's reports need not wait while the JSON text is
    // built.
    std::lock_guard hold(progress.lock);
    p = progress.value;
  }
  return json::to_string(StatusAnswer{p.title, p.message, p.done, p.can_install});
}

void install_update(SharedProgress& progress, ApprovalSlot& approval) {
  // The offer is cleared before the routine is released, so that its next report is the last word.
  approval.approve([&] {
    std::lock_guard hold(progress.lock);
    progress.value.can_install = false;
  });
}

// True once the work has ended or while an offer waits for a decision. After install_update both
// flags are false, so closing stays blocked until show_finished or a later report sets one.
bool may_close(SharedProgress& progress) {
  std::lock_guard hold(progress.lock);
  return progress.value.done || progress.value.can_install;
}

std::expected<std::string, std::string> answer(std::string_view name, Shared& shared, const std::function<void(int)>& exit) {
  if (name == "update_status") return status_text(shared.progress);
  if (name == "install_update") {
    install_update(shared.progress, shared.approval);
    return "null";
  }
  if (name == "close_update") {
    // A refused close also answers "null", so the page cannot tell it from an accepted one.
    if (may_close(shared.progress)) exit(0);
    return "null";
  }
  return std::unexpected(webview::not_found(name));
}

namespace {

void show_finished(SharedProgress& progress, std::string text) {
  std::lock_guard hold(progress.lock);
  progress.value.message = std::move(text);
  progress.value.done = true;
  progress.value.can_install = false;
}

}  // namespace

void run_task(Outcome<Invocation> launched, Shared& shared, const UpdateSystem& system, const std::atomic<bool>& closing,
              const clock::Source& clock) {
  if (!launched) {
    show_finished(shared.progress, launched.error().full_text());
    return;
  }
  const StateDir state_dir = launched->state_dir;
  const Outcome<UpdateOutcome> ended = run_update(*launched, WindowMode{shared.progress, shared.approval}, system);
  if (ended) {
    if (ended->kind == UpdateOutcome::Kind::installed) {
      write_result(state_dir, ended->version, update_result::Outcome::installed, ended->message, update_result::Mode::attended,
                   clock, system.err);
    }
    return;
  }
  // The window went away during the offer: the person declined, nothing to record.
  if (closing.load()) return;
  std::optional<std::string> offered;
  {
    std::lock_guard hold(shared.progress.lock);
    // Empty when the routine failed before it had a version to offer; the record then says
    // "unknown".
    offered = shared.progress.value.version;
  }
  const std::string text = ended.error().full_text();
  write_result(state_dir, offered.value_or("unknown"), update_result::Outcome::failed, text, update_result::Mode::attended,
               clock, system.err);
  show_finished(shared.progress, text);
}

}  // namespace tolvaran::updater::window
