/*
 * Leads a person through enrolling this computer, using whatever DialogHost it is given. The
 * conversation asks for a link or code, goes on to a server step when the entry names no server,
 * and feeds errors back into the next prompt until it succeeds, is cancelled or runs out of
 * dialogs. Success is written to the shared tray snapshot before a reload is requested. The thread
 * check sits at the public entry points alert_ok, confirm and enrol_conversation; alert and
 * enrol_dialog have none, so their callers must already be on the main thread.
 */
#include "tolvaran/agent/tray/platform/mac_dialog.hpp"

#include <fmt/format.h>

#include <utility>

#include "tolvaran/agent/tray/weblaunch.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/wire/enrolcode.hpp"

namespace tolvaran::mac_dialog {
namespace {

constexpr std::string_view conversation_target = "tolvaran_agent::tray::platform";
constexpr std::string_view dialog_target = "tolvaran_agent::tray::platform::mac_dialog";
// The dialogs of each step of the conversation.
constexpr int dialogs_per_step = 3;

std::string opening_prompt(std::string_view brand, std::string_view default_sink) {
  if (!default_sink.empty()) return fmt::format("Paste your enrolment link, or enter the code {} gave you.", brand);
  return fmt::format(
      "Paste your enrolment link to connect this computer to {}, or enter your code and then the server address "
      "that came with it.",
      brand);
}

enrol::EnrolError entry_error(std::string text) { return enrol::EnrolError::Entry{std::move(text)}; }


// One conversation from first prompt to final message. It keeps a reference to the Conversation,
// so it must not outlive it.
class Run {
 public:
  explicit Run(const Conversation& c) : c_(c), guard_{c.brand_name} {}

  void converse() {
    std::string prompt = opening_prompt(c_.brand_name, c_.default_sink);
    // One past the cap, so that text longer than the cap can be told from text that just fills it.
    std::string prefill = clipboard_prefill(c_.host.clipboard_text(clipboard_cap + 1));
    std::optional<enrol::EnrolError> last;
    for (int dialog = 0; dialog < dialogs_per_step; ++dialog) {
      auto text = enrol_dialog(c_.host, guard_, prompt, prefill, false);
      if (!text) return cancelled();
      auto entry = enrol::parse_entry(*text, std::nullopt, c_.default_sink);
      std::optional<enrol::EnrolResult> result;
      if (entry) {
        result = c_.enroll(entry->sink, entry->code);
      } else if (entry.error().is<enrol::EnrolError::NoSink>()) {
        auto code = enrolcode::extract(enrolcode::unwrap_paste(*text));
        result = server_step(code ? *code : std::string());
        if (!result) return cancelled();
      } else {
        prompt = entry_error_text(entry.error());
        // An unreadable entry comes back for correction, while a refused code further down clears
        // the field.
        prefill = reformat_entry(*text);
        last = std::move(entry.error());
        continue;
      }
      if (*result) return succeeded(**result);
      // Only a refused code leads to another dialog here, also when the server step returned it.
      // Such a pass still counts: a refusal on the first leaves two more.
      if (!result->error().is<enrol::EnrolError::CodeRefused>()) return failed(result->error());
      prompt = entry_error_text(result->error());
      prefill.clear();
      last = std::move(result->error());
    }
    // Each pass that does not return sets last, so it holds an error here.
    failed(*last);
  }

 private:
  // The server step: none when the person cancelled.
  std::optional<enrol::EnrolResult> server_step(const std::string& code) {
    std::string question = server_prompt(code, nullptr);
    // The limit is checked at the end of the body: with three dialogs, the pass where dialog is 2
    // returns its error instead of asking again.
    for (int dialog = 0;; ++dialog) {
      auto text = enrol_dialog(c_.host, guard_, question, server_prefill_, true);
      if (!text) return std::nullopt;
      // Kept in the object, not the call, so the typed address is offered again if a refused code
      // leads back to this step.
      server_prefill_ = std::string(utf8::trim(*text));
      auto read = enrol::parse_server_and_code(*text, code);
      enrol::EnrolResult result =
          read ? c_.enroll(read->sink, read->code) : enrol::EnrolResult(std::unexpected(entry_error(read.error())));
      if (result) return result;
      // A mistyped address or an unreachable server can be mended here; other errors, a refused
      // code among them, go back to converse.
      const bool again = result.error().is<enrol::EnrolError::Entry>() ||
                         result.error().is<enrol::EnrolError::Unreachable>();
      if (!again || dialog + 1 >= dialogs_per_step) return result;
      question = server_prompt(code, &result.error());
    }
  }

  void cancelled() { log::get(conversation_target)->info("enrol: cancelled"); }

  void failed(const enrol::EnrolError& error) {
    alert(c_.host, guard_, failure_text(error));
    log::get(conversation_target)->warn("enrol: {}", error.text());
  }

  void succeeded(const enrol::Enrolled& done) {
    const std::string tenant = enrol::service_name(done.service_name, done.sink_url);
    std::string text = fmt::format(
        "This computer is now connected to {}.\n\n{} will keep measuring in the background; its icon stays in the "
        "system tray.",
        tenant, c_.brand_name);
    if (done.dashboard_url) text += "\n\nYour own page is opening in the browser.";
    alert(c_.host, guard_, text);
    c_.shared.edit_snapshot([&](tray::TraySnapshot& s) {
      s.enrolled = true;
      s.removal.reset();
      s.device_id = done.device_id;
      s.sink_url = done.sink_url;
      s.tenant = tenant;
      // Without a new dashboard address the snapshot keeps the one it had.
      if (done.dashboard_url) s.dashboard_url = done.dashboard_url;
    });
    c_.shared.request_reload();
    log::get(conversation_target)->info("enrolled from the tray as {} with {}", done.device_id, tenant);
    if (done.dashboard_url) {
      weblaunch::open_checked(weburl::Target{weburl::Target::Kind::dashboard}, *done.dashboard_url, done.sink_url,
                              c_.opener);
    }
  }

  const Conversation& c_;
  EditMenuGuard guard_;
  std::string server_prefill_;
};

}  // namespace

void alert_ok(DialogHost& host, std::string_view title, std::string_view text) {
  if (!host.on_main_thread()) {
    log::get(dialog_target)->warn("{}: {}", title, text);
    return;
  }
  host.show_message(title, text, true);
}

Answer confirm(DialogHost& host, std::string_view title, std::string_view text, std::string_view first,
               std::string_view second) {
  // no_dialog tells the caller that the question was never put, as distinct from an answer.
  if (!host.on_main_thread()) return Answer::no_dialog;
  return host.ask(title, text, first, second);
}

void alert(DialogHost& host, const EditMenuGuard& guard, std::string_view text) {
  host.show_message(guard.title, text, false);
}

std::optional<std::string> enrol_dialog(DialogHost& host, const EditMenuGuard& guard, std::string_view prompt,
                                        std::string_view prefill, bool server_step) {
  return host.ask_text(FieldDialog{
      .title = guard.title,
      .prompt = std::string(prompt),
      .prefill = std::string(prefill),
      .placeholder = server_step ? "Server address" : "Enrolment link or code",
      .reformat = !server_step,
  });
}

Enroller sink_enroller(StateDir state_dir, wire::ClientOptions options) {
  // The enroller owns its folder and options, so it can be called repeatedly after the caller's
  // copies are gone.
  return [dir = std::move(state_dir), options = std::move(options)](std::string_view sink, std::string_view code) {
    return enrol::enrol(dir, sink, code, options);
  };
}

void enrol_conversation(const Conversation& c) {
  if (!c.host.on_main_thread()) {
    log::get(conversation_target)->warn("enrol: not on the main thread; no dialog");
    return;
  }
  Run(c).converse();
}

}  // namespace tolvaran::mac_dialog
