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
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/test_files.hpp"
#include "tolvaran/agent/tray/platform/mac_dialog.hpp"
#include "tolvaran/agent/tray/png.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::mac_dialog {
namespace {

using namespace std::chrono_literals;

// What the desktop's thread sees of the open field, polled from inside the dialog's loop.
struct Seen {
  std::mutex mutex;
  std::string text;
  int caret = -1;
  std::atomic<bool> give_up{false};
};

void find_entry(GtkWidget* widget, gpointer out) {
  if (GTK_IS_ENTRY(widget)) {
    *static_cast<GtkWidget**>(out) = widget;
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), find_entry, out);
  }
}

gboolean poll_field(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    if (seen->give_up) {
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
      continue;
    }
    GtkWidget* entry = nullptr;
    find_entry(GTK_WIDGET(w->data), &entry);
    if (!entry) continue;
    std::lock_guard lock(seen->mutex);
    seen->text = gtk_entry_get_text(GTK_ENTRY(entry));
    seen->caret = gtk_editable_get_position(GTK_EDITABLE(entry));
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

std::optional<std::string> run(const std::vector<std::string>& argv) {
  auto out = platform::run_bounded(argv, 20s, 1 << 16);
  if (!out || !out->success) {
    ADD_FAILURE() << argv[0] << " " << argv[1] << ": " << (out ? "exited unsuccessfully" : out.error().text());
    return std::nullopt;
  }
  return out->text;
}

// An XWD picture of a 24-bit display, as xwd writes it: its size and its pixels as 0xRRGGBB.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::optional<Picture> read_xwd(const std::string& bytes) {
  if (bytes.size() < 100) return std::nullopt;
  // The header's fields are big-endian 32-bit words; a pixel takes bytes_per_line / width bytes
  // (3 or 4), in the picture's own byte order.
  const std::uint32_t header = be32(bytes, 0), depth = be32(bytes, 12), byte_order = be32(bytes, 28),
                      line = be32(bytes, 48), colours = be32(bytes, 76);
  Picture p{be32(bytes, 16), be32(bytes, 20), {}};
  if (depth != 24 || p.width == 0) return std::nullopt;
  const std::size_t start = header + std::size_t(colours) * 12, stride = line / p.width;
  if ((stride != 3 && stride != 4) || bytes.size() < start + std::size_t(line) * p.height) return std::nullopt;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::size_t at = start + std::size_t(y) * line + std::size_t(x) * stride;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < stride; ++i) {
        const std::uint32_t byte = std::uint8_t(bytes[at + i]);
        v |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (stride - 1 - i));
      }
      p.pixels.push_back(v & 0xFFFFFF);
    }
  }
  return p;
}

// The rectangle of pixels that are not the black root window.
struct Box {
  std::uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  std::uint64_t lit = 0;
  std::uint32_t width() const { return x1 >= x0 ? x1 - x0 + 1 : 0; }
  std::uint32_t height() const { return y1 >= y0 ? y1 - y0 + 1 : 0; }
};

Box lit_box(const Picture& p) {
  Box b;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      if (p.pixels[std::size_t(y) * p.width + x] == 0) continue;
      ++b.lit;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}

// A square PNG of the lit part, for a person to look at.
void keep_png(const Picture& p, const Box& b, const std::filesystem::path& file) {
  const std::uint32_t n = std::max(b.width(), b.height());
  std::vector<std::uint8_t> rgba(std::size_t(n) * n * 4, 0);
  for (std::uint32_t y = 0; y < b.height(); ++y) {
    for (std::uint32_t x = 0; x < b.width(); ++x) {
      const std::uint32_t v = p.pixels[std::size_t(b.y0 + y) * p.width + b.x0 + x];
      std::uint8_t* px = &rgba[(std::size_t(y) * n + x) * 4];
      px[0] = std::uint8_t(v >> 16), px[1] = std::uint8_t(v >> 8), px[2] = std::uint8_t(v), px[3] = 255;
    }
  }
  auto encoded = png::encode_rgba(rgba, n);
  if (encoded) std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(encoded->data()),
                                                           static_cast<std::streamsize>(encoded->size()));
}

class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const guint poll = g_timeout_add(20, poll_field, &seen);

  std::string typed_text;
  int typed_caret = -1;
  std::optional<Picture> picture;
  std::thread person([&] {
    const auto done = [&] { seen.give_up = true; };
    auto found = run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tolvaran test$"});
    if (!found || found->empty()) return done();
    const std::string window = found->substr(0, found->find('\n'));
    if (!run({"/usr/bin/xdotool", "windowfocus", "--sync", window})) return done();
    if (!run({"/usr/bin/xdotool", "type", "--delay", "40", "abcdefgh"})) return done();
    for (int i = 0; i < 250; ++i) {
      {
        std::lock_guard lock(seen.mutex);
        typed_text = seen.text;
        typed_caret = seen.caret;
      }
      if (typed_text == "ABCD-EFGH") break;
      std::this_thread::sleep_for(20ms);
    }
    if (run({"/usr/bin/xwd", "-root", "-silent", "-out", shot})) picture = read_xwd(test_support::slurp(shot));
    if (!run({"/usr/bin/xdotool", "key", "Return"})) return done();
  });
  auto text = host->ask_text(FieldDialog{.title = "Tolvaran test",
                                         .prompt = "Paste your enrolment link, or enter the code Tolvaran gave you.",
                                         .prefill = "",
                                         .placeholder = "Enrolment link or code",
                                         .reformat = true});
  person.join();
  g_source_remove(poll);

  EXPECT_EQ(typed_text, "ABCD-EFGH");
  EXPECT_EQ(typed_caret, 9) << "the caret stays at the end";
  EXPECT_EQ(text, "ABCD-EFGH");

  ASSERT_TRUE(picture) << "no screenshot";
  const Box box = lit_box(*picture);
  EXPECT_GE(box.width(), 360u) << "the dialog is at least as wide as its field";
  EXPECT_GE(box.height(), 100u);
  EXPECT_GT(box.lit, std::uint64_t(box.width()) * box.height() / 2) << "the window fills its rectangle";
  if (box.lit) keep_png(*picture, box, TOLVARAN_GTK_SHOT_PNG);
}

TEST_F(GtkDialogsTest, TheClipboardsTextIsThePrefillsSource) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "Open https://sink.example/e/acdefhjk please", -1);
  EXPECT_EQ(clipboard_prefill(host->clipboard_text(clipboard_cap + 1)), "https://sink.example/e/ACDE-FHJK");
  gtk_clipboard_clear(clipboard);
  EXPECT_EQ(clipboard_prefill(host->clipboard_text(clipboard_cap + 1)), "");
}

TEST_F(GtkDialogsTest, OnlyTheThreadThatStartedGtkMayShowDialogs) {
  bool elsewhere = true;
  std::thread([&] { elsewhere = host->on_main_thread(); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace tolvaran::mac_dialog
