// The GTK dialogs on a real X display (the test runs under Xvfb): the enrolment field typed into
// with xdotool, read back from the window itself, photographed with xwd, and answered with Return;
// and the clipboard's text as the conversation's prefill reads it.
#include "tolvaran/agent/tray/platform/linux/gtk_dialogs.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "support/x_screen.hpp"
#include "tolvaran/agent/tray/platform/mac_dialog.hpp"
#include "tolvaran/agent/tray/png.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::mac_dialog {
namespace {

using namespace std::chrono_literals;

// What the desktop's thread sees of the open field, polled from inside the dialog's loop.
struct Seen {
  // Guards text and caret, which the desktop's thread writes and the typing thread reads. give_up
  // goes the other way and is atomic, so it needs no lock.
  std::mutex mutex;
  std::string text;
  // Stays -1 until the first poll has found a field.
  int caret = -1;
  std::atomic<bool> give_up{false};
};

// Has the signature of a GTK callback so that it can hand itself to gtk_container_forall and walk
// the whole widget tree. out points to a GtkWidget*, which is left alone when there is no entry
// and holds the last one found when there are several.
void find_entry(GtkWidget* widget, gpointer out) {
  if (GTK_IS_ENTRY(widget)) {
    *static_cast<GtkWidget**>(out) = widget;
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), find_entry, out);
  }
}

// Runs as a timeout on the desktop's thread, the only one that may touch the widgets. It copies
// what the field holds into Seen, where the typing thread can read it.
gboolean poll_field(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    // Cancelling makes the blocked ask_text return, so a test whose typing thread failed ends
    // instead of hanging.
    if (seen->give_up) {
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
      continue;
    }
    GtkWidget* entry = nullptr;
    find_entry(GTK_WIDGET(w->data), &entry);
    if (!entry) continue;
    // Taken only for the two copies below. The entry owns the text it returns, so it is copied
    // into the string here.
    std::lock_guard lock(seen->mutex);
    seen->text = gtk_entry_get_text(GTK_ENTRY(entry));
    seen->caret = gtk_editable_get_position(GTK_EDITABLE(entry));
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

using test_support::Box;
using test_support::keep_png;
using test_support::lit_box;
using test_support::Look;
using test_support::Picture;
using test_support::poll_until;
using test_support::run;

class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so host is never used without a
    // display.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under xvfb-run";
    host = gtk_dialogs();
    ASSERT_TRUE(host) << "GTK could not open the display";
  }
  std::unique_ptr<DialogHost> host;
};

TEST_F(GtkDialogsTest, TheEnrolmentFieldGroupsTypedCodesAndReturnGivesTheTextBack) {
  ASSERT_TRUE(host->on_main_thread());
  test_support::TempDir dir;
  const std::string shot = (dir.path() / "dialog.xwd").string();
  Seen seen;
  // Looks every 20 ms while the dialog's loop runs. The source holds a pointer to seen, so it has
  // to be removed before seen goes out of scope.
  const guint poll = g_timeout_add(20, poll_field, &seen);

  std::string typed_text;
  int typed_caret = -1;
  Look<Picture> picture = std::unexpected("no screenshot taken");
  // ask_text blocks this thread until the dialog is answered, so the user's part is played from a
  // second one. It works through the X tools and Seen and never calls GTK itself.
  std::thread person([&] {
    // Each early exit goes through here. Without give_up the dialog would stay open and the join
    // below would never be reached.
    const auto done = [&](const std::string& why) {
      ADD_FAILURE() << why;
      seen.give_up = true;
    };
    const auto found = poll_until("the dialog's window", [] {
      return test_support::windows_found({"--onlyvisible", "--name", "^Tolvaran test$"});
    });
    if (!found) return done(found.error());
    const std::string window = found->front();
    // xdotool types into whichever window has the focus, so typing any sooner could lose keys.
    const auto focused = poll_until("the keyboard's focus on the dialog", [&] {
      return test_support::tool_look({"/usr/bin/xdotool", "windowfocus", "--sync", window}, 10s);
    });
    if (!focused) return done(focused.error());
    if (!run({"/usr/bin/xdotool", "type", "--delay", "40", "abcdefgh"})) return done("the typing failed");
    (void)poll_until("the typed code in the field", [&] {
      // Copied on each look, so if the wait runs out the checks below still show what the field
      // held last.
      std::lock_guard lock(seen.mutex);
      typed_text = seen.text;
      typed_caret = seen.caret;
      return test_support::holds(typed_text == "ABCD-EFGH", "the field holds \"" + typed_text + "\"");
    }, 30s, 20ms);
    // Must come before Return, which closes the dialog.
    picture = poll_until("a screenshot", [&] { return test_support::screenshot(shot); });
    if (!run({"/usr/bin/xdotool", "key", "Return"})) return done("the key Return failed");
  });
  auto text = host->ask_text(FieldDialog{.title = "Tolvaran test",
                                         .prompt = "Paste your enrolment link, or enter the code Tolvaran gave you.",
                                         .prefill = "",
                                         .placeholder = "Enrolment link or code",
                                         .reformat = true});
  // After the join, typed_text, typed_caret and picture can be read without a lock.
  person.join();
  g_source_remove(poll);

  EXPECT_EQ(typed_text, "ABCD-EFGH");
  // Eight letters and the dash that was put in make nine characters, so position 9 is behind the
  // last one.
  EXPECT_EQ(typed_caret, 9) << "the caret stays at the end";
  EXPECT_EQ(text, "ABCD-EFGH");

  ASSERT_TRUE(picture) << picture.error();
  const Box box = lit_box(*picture);
  EXPECT_GE(box.width(), 360u) << "the dialog is at least as wide as its field";
  EXPECT_GE(box.height(), 100u);
  // Widened to 64 bits before multiplying. At the smallest size accepted above, 360 by 100, more
  // than 18000 of the 36000 pixels have to be lit.
  EXPECT_GT(box.lit, std::uint64_t(box.width()) * box.height() / 2) << "the window fills its rectangle";
  if (box.lit) keep_png(*picture, box, TOLVARAN_GTK_SHOT_PNG);
}

TEST_F(GtkDialogsTest, TheClipboardsTextIsThePrefillsSource) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The -1 tells GTK to measure the zero-terminated text itself.
  gtk_clipboard_set_text(clipboard, "Open https://sink.example/e/acdefhjk please", -1);
  // The link is picked out of the sentence around it, and its code acdefhjk comes back in
  // capitals, in two groups of four.
  EXPECT_EQ(clipboard_prefill(host->clipboard_text(clipboard_cap + 1)), "https://sink.example/e/ACDE-FHJK");
  gtk_clipboard_clear(clipboard);
  EXPECT_EQ(clipboard_prefill(host->clipboard_text(clipboard_cap + 1)), "");
}

// The program stopping while a dialog is open (a stop signal, the session's end, Quit from the
// menu): the open dialog is closed unanswered within the watch's tenth of a second, and no later
// dialog opens at all.
struct StopCheck {
  // The same flag the dialog host's stop function reads, so storing true here is the stop itself.
  std::atomic<bool>* stop;
  bool shown = false;  // a dialog was on the screen before the stop
};

// Asks for mapped windows, not just ones marked visible, so a dialog counts only once it has been
// put on the screen.
bool dialog_visible() {
  bool visible = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) visible = true;
  }
  g_list_free(windows);
  return visible;
}

// Holds the stop back until a dialog is up, so the test closes an open dialog and does not just
// prevent one. It removes its own source once it has fired.
gboolean stop_once_shown(gpointer data) {
  auto* check = static_cast<StopCheck*>(data);
  if (!dialog_visible()) return G_SOURCE_CONTINUE;
  check->shown = true;
  check->stop->store(true);
  return G_SOURCE_REMOVE;
}

// Only ever sets the flag, so a dialog that was seen once stays noted after it has closed.
gboolean note_dialog(gpointer data) {
  if (dialog_visible()) *static_cast<bool*>(data) = true;
  return G_SOURCE_CONTINUE;
}

TEST_F(GtkDialogsTest, AStopClosesTheOpenDialogUnansweredAndOpensNoOther) {
  std::atomic<bool> stop{false};
  // The function refers to stop, which is declared first and so outlives the host.
  auto stopping = gtk_dialogs([&] { return stop.load(); });
  ASSERT_TRUE(stopping);
  struct Case {
    std::string_view name;
    std::function<bool(DialogHost&)> unanswered;  // runs the dialog; true when it ended unanswered
  };
  // A message has no answer to check, so its case returns true and only the closing is tested. The
  // question reports the stop as its second choice, the field as no text.
  const std::vector<Case> cases{
      {"message", [](DialogHost& h) { h.show_message("Tolvaran stop", "Something to read.", true); return true; }},
      {"question",
       [](DialogHost& h) { return h.ask("Tolvaran stop", "Leave?", "Leave", "Cancel") == Answer::other; }},
      {"enrolment field", [](DialogHost& h) {
         return !h.ask_text(FieldDialog{.title = "Tolvaran stop", .prompt = "Enter the code.", .prefill = "ABCD",
                                        .placeholder = "Enrolment link or code", .reformat = true})
                     .has_value();
       }},
  };
  for (const Case& c : cases) {
    // The case before left the flag set, and with it no dialog would open.
    stop = false;
    StopCheck check{&stop};
    const guint watch = g_timeout_add(50, stop_once_shown, &check);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.unanswered(*stopping)) << c.name;
    const auto took = std::chrono::steady_clock::now() - began;
    // A watch that fired has already removed itself, and removing it again would be an error in
    // GLib.
    if (!check.shown) g_source_remove(watch);
    EXPECT_TRUE(check.shown) << c.name << ": the dialog never showed";
    // Far more than the promised tenth of a second, so a slow machine does not fail the test while
    // a dialog that stays open does.
    EXPECT_LT(took, 10s) << c.name << ": the dialog stayed open after the stop";
    // Handles the events still waiting, without blocking, so that the closed window is really gone
    // before the check.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(dialog_visible()) << c.name;

    // Stopping: the next dialog returns at once, and none is ever mapped.
    bool seen = false;
    // stop is still true from the first half; the second run of the same dialog depends on that.
    const guint note = g_timeout_add(10, note_dialog, &seen);
    EXPECT_TRUE(c.unanswered(*stopping)) << c.name;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Removed before seen goes out of scope, as the source writes through a pointer to it.
    g_source_remove(note);
    EXPECT_FALSE(seen) << c.name << ": a dialog opened after the stop";
  }
  // Relies on the flag the last case left set.
  EXPECT_EQ(stopping->clipboard_text(clipboard_cap + 1), std::nullopt) << "no clipboard wait while stopping";
}

TEST_F(GtkDialogsTest, OnlyTheThreadThatStartedGtkMayShowDialogs) {
  // Starts as true, so the check passes only if the other thread really got the answer no.
  bool elsewhere = true;
  std::thread([&] { elsewhere = host->on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace tolvaran::mac_dialog
