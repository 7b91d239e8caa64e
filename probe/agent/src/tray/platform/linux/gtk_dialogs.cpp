#include "tolvaran/agent/tray/platform/linux/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "tolvaran/agent/tray/platform/mac_dialog.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::mac_dialog {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::tray::platform"); }

// How often an open dialog looks whether the program is stopping.
constexpr guint stop_poll_ms = 100;

// The field's width and height in pixels.
constexpr int field_width = 360;
constexpr int field_height = 24;

// GTK takes only valid UTF-8.
std::string shown(std::string_view text) { return utf8::lossy(text); }

// A modal message dialog with `title` as its heading (and window title) and `text` under it, no
// buttons yet.
GtkWidget* new_alert(std::string_view title, std::string_view text) {
  const std::string heading = shown(title);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", shown(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

// An open dialog's watch on the program's stop: once `stopping` answers true (a stop signal, the
// session's end, Quit chosen from the menu), the dialog is answered as closed, so its nested loop
// returns and the turn that opened it can end. Without it a dialog would hold the program until a
// person answered it.
struct StopWatch {
  GtkDialog* dialog = nullptr;
  const std::function<bool()>* stopping = nullptr;
  bool closed = false;
};

gboolean watch_stop(gpointer data) {
  auto* watch = static_cast<StopWatch*>(data);
  if (!(*watch->stopping)()) return G_SOURCE_CONTINUE;
  watch->closed = true;
  logger()->info("tray: stopping; the open dialog is closed unanswered");
  gtk_dialog_response(watch->dialog, GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_REMOVE;
}

// The enrolment field's re-formatting. GtkEntry reports a change before it moves its caret past
// what was typed, so the field is re-formatted just after, before the next key is taken: from an
// idle callback above the priority of the desktop's events. Its own change is ignored through
// `busy`.
struct FieldWatch {
  GtkEntry* entry = nullptr;
  FieldState state;
  guint pending = 0;  // the scheduled re-formatting, 0 when none
};

gboolean reformat_field(gpointer data) {
  auto* watch = static_cast<FieldWatch*>(data);
  watch->pending = 0;
  GtkEditable* editable = GTK_EDITABLE(watch->entry);
  const std::string typed = gtk_entry_get_text(watch->entry);
  const gint caret = gtk_editable_get_position(editable);
  auto edit = on_field_changed(watch->state, typed, caret < 0 ? std::nullopt : std::optional<std::size_t>(caret));
  if (edit) {
    watch->state.busy = true;
    gtk_entry_set_text(watch->entry, edit->text.c_str());
    if (edit->caret) gtk_editable_set_position(editable, static_cast<gint>(*edit->caret));
    watch->state.busy = false;
  }
  return G_SOURCE_REMOVE;
}

void field_changed(GtkEditable*, gpointer data) {
  auto* watch = static_cast<FieldWatch*>(data);
  if (watch->state.busy || watch->pending != 0) return;
  watch->pending = g_idle_add_full(G_PRIORITY_HIGH, reformat_field, watch, nullptr);
}

class GtkDialogs final : public DialogHost {
 public:
  explicit GtkDialogs(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}

  bool on_main_thread() const override { return std::this_thread::get_id() == thread_; }

  // Once the program is stopping no dialog opens: a message is not shown, a question and the
  // field end as if closed, so that a conversation of several dialogs ends at once.
  void show_message(std::string_view title, std::string_view text, bool activate) override {
    if (stopping()) return;
    GtkWidget* dialog = new_alert(title, text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    run_modal(dialog, activate);
  }

  Answer ask(std::string_view title, std::string_view text, std::string_view first,
             std::string_view second) override {
    if (stopping()) return Answer::other;
    GtkWidget* dialog = new_alert(title, text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), shown(first).c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), shown(second).c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return run_modal(dialog, true) == GTK_RESPONSE_ACCEPT ? Answer::first : Answer::other;
  }

  std::optional<std::string> ask_text(const FieldDialog& d) override {
    if (stopping()) return std::nullopt;
    GtkWidget* dialog = new_alert(d.title, d.prompt);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Connect", GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), shown(d.prefill).c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), shown(d.placeholder).c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, field_width, field_height);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);

    // The field's state lives while the dialog runs; the handler goes with the entry.
    FieldWatch watch{GTK_ENTRY(entry), FieldState{gtk_entry_get_text(GTK_ENTRY(entry))}, 0};
    if (d.reformat) g_signal_connect(entry, "changed", G_CALLBACK(field_changed), &watch);

    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    gtk_widget_grab_focus(entry);
    const gint response = run(GTK_DIALOG(dialog));
    std::optional<std::string> text;
    if (watch.pending != 0) g_source_remove(watch.pending);
    if (response == GTK_RESPONSE_ACCEPT) text = gtk_entry_get_text(GTK_ENTRY(entry));
    gtk_widget_destroy(dialog);
    return text;
  }

  std::optional<std::string> clipboard_text(std::size_t) override {
    if (stopping()) return std::nullopt;
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

 private:
  bool stopping() const { return stopping_ && stopping_(); }

  // Runs the dialog until it is answered or the program stops; the response (a close when it
  // stopped).
  gint run(GtkDialog* dialog) {
    StopWatch watch{dialog, &stopping_, false};
    const guint source = stopping_ ? g_timeout_add(stop_poll_ms, watch_stop, &watch) : 0;
    const gint response = gtk_dialog_run(dialog);
    if (source != 0 && !watch.closed) g_source_remove(source);
    return watch.closed ? GTK_RESPONSE_DELETE_EVENT : response;
  }

  // Runs the dialog as `run` does, then destroys it; the response.
  gint run_modal(GtkWidget* dialog, bool activate) {
    if (activate) gtk_window_present(GTK_WINDOW(dialog));
    const gint response = run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
  }

  std::function<bool()> stopping_;
  std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace

std::unique_ptr<DialogHost> gtk_dialogs(std::function<bool()> stopping) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkDialogs>(std::move(stopping));
}

}  // namespace tolvaran::mac_dialog
