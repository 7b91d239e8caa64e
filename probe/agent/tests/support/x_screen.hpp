// The X display as the window tests see it: tools run with a deadline, and screenshots taken with
// `xwd -root` read back as pixels, with the lit part of a black screen found and kept as a PNG.
//
// What a test waits for on the screen it looks for with `poll_until` (support/poll.hpp) and the
// looks below, which give a failed X tool as "not yet": an X client ends on an X error when a
// window goes between its listing and the look at it (xdotool, and xwd walking the window tree),
// which happens at any time while the programs under test open and close windows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/tray/png.hpp"
#include "tolvaran/base/subprocess.hpp"

namespace tolvaran::test_support {

// Runs a tool once as a step of the test (a key press, a bus call): its output, or a failure of
// the test and nothing.
inline std::optional<std::string> run(const std::vector<std::string>& argv) {
  auto out = run_bounded(argv, std::chrono::seconds(20), 1 << 16);
  if (!out || !out->success) {
    ADD_FAILURE() << argv[0] << " " << argv[1] << ": " << (out ? "exited unsuccessfully" : out.error().text());
    return std::nullopt;
  }
  return out->text;
}

// Runs a tool (an X client, a bus call) once as a look: its output when it exits with 0 (what it
// wrote on standard error comes with it), else why not, with the first line it wrote ("xwd -root:
// exited unsuccessfully: X Error of failed request:  BadWindow ...").
inline Look<std::string> tool_look(const std::vector<std::string>& argv,
                                   std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  for (std::size_t i = 1; i < argv.size() && i < 3; ++i) name += " " + argv[i];
  auto out = run_bounded(argv, limit, 1 << 16, RunOptions{.with_stderr = true});
  if (!out) return std::unexpected(name + ": " + out.error().text());
  if (!out->success) {
    const std::string said = out->text.substr(0, out->text.find('\n'));
    return std::unexpected(name + ": exited unsuccessfully" + (said.empty() ? "" : ": " + said));
  }
  return out->text;
}

// The windows `xdotool search` lists for `criteria` (for example {"--onlyvisible", "--pid", "42"}),
// in the order the server lists them, on `display` (empty: the test's own); not yet when it
// lists none (xdotool then exits with 1, as it does on an X error).
inline Look<std::vector<std::string>> windows_found(const std::vector<std::string>& criteria,
                                                    const std::string& display = {}) {
  std::vector<std::string> argv;
  if (!display.empty()) argv = {"/usr/bin/env", "DISPLAY=" + display};
  argv.insert(argv.end(), {"/usr/bin/xdotool", "search"});
  argv.insert(argv.end(), criteria.begin(), criteria.end());
  auto out = tool_look(argv, std::chrono::seconds(10));
  if (!out) return std::unexpected(out.error());
  // A window's number alone on its line; any other line is something the tool said.
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at < out->size()) {
    const std::size_t end = std::min(out->find('\n', at), out->size());
    const std::string line = out->substr(at, end - at);
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ids.push_back(line);
    }
    at = end + 1;
  }
  if (ids.empty()) return std::unexpected("xdotool search: no window yet");
  return ids;
}

// An XWD picture of a 24-bit display, as xwd writes it: its size and its pixels as 0xRRGGBB.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

inline std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

inline std::optional<Picture> read_xwd(const std::string& bytes) {
  if (bytes.size() < 100) return std::nullopt;
  // The header's fields are big-endian 32-bit words; a pixel takes bits_per_pixel / 8 bytes (3 or
  // 4), in the picture's own byte order. A line may be longer than its pixels: Xvfb's 24-bit
  // screen gives packed 3-byte pixels in lines padded as if they were 4.
  const std::uint32_t header = be32(bytes, 0), depth = be32(bytes, 12), byte_order = be32(bytes, 28),
                      bits = be32(bytes, 44), line = be32(bytes, 48), colours = be32(bytes, 76);
  Picture p{be32(bytes, 16), be32(bytes, 20), {}};
  if (depth != 24 || p.width == 0) return std::nullopt;
  const std::size_t start = header + std::size_t(colours) * 12, stride = bits / 8;
  if ((bits != 24 && bits != 32) || line < std::size_t(p.width) * stride ||
      bytes.size() < start + std::size_t(line) * p.height) {
    return std::nullopt;
  }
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

// The whole screen, photographed with `xwd -root` into `file` and read back; not yet when xwd
// fails or its picture cannot be read.
inline Look<Picture> screenshot(const std::filesystem::path& file) {
  if (auto shot = tool_look({"/usr/bin/xwd", "-root", "-silent", "-out", file.string()}); !shot) {
    return std::unexpected(shot.error());
  }
  auto picture = read_xwd(slurp(file));
  if (!picture) return std::unexpected("xwd -root: its picture could not be read");
  return std::move(*picture);
}

// The rectangle of pixels that are not the black root window.
struct Box {
  std::uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
  std::uint64_t lit = 0;
  std::uint32_t width() const { return x1 >= x0 ? x1 - x0 + 1 : 0; }
  std::uint32_t height() const { return y1 >= y0 ? y1 - y0 + 1 : 0; }
};

inline Box lit_box(const Picture& p) {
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
inline void keep_png(const Picture& p, const Box& b, const std::filesystem::path& file) {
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

// The screen with a menu open under the status item, and the lit part of it.
struct MenuShown {
  Picture shot;
  Box lit;
};

// Clicks the item at (x, y) until a menu shows: the screen holds far more lit pixels than the
// `lit_before` of the tray alone. A click that came before the item settled is made again, after
// a wait long enough that a menu slow to open on busy cores has shown (a second click would close
// it). Each screenshot goes to `shot_file`.
inline Look<MenuShown> click_until_menu(const std::string& x, const std::string& y, std::uint64_t lit_before,
                                        const std::filesystem::path& shot_file) {
  using namespace std::chrono_literals;
  return poll_until("a menu under the item", [&]() -> Look<MenuShown> {
    std::this_thread::sleep_for(1500ms);
    if (auto clicked = tool_look({"/usr/bin/xdotool", "mousemove", x, y, "click", "1"}); !clicked) {
      return std::unexpected(clicked.error());
    }
    return poll_until("the menu after the click", [&]() -> Look<MenuShown> {
      auto shot = screenshot(shot_file);
      if (!shot) return std::unexpected(shot.error());
      const Box lit = lit_box(*shot);
      if (lit.lit > lit_before + 20000) return MenuShown{std::move(*shot), lit};
      return std::unexpected(std::to_string(lit.lit) + " pixels lit, " + std::to_string(lit_before) +
                             " before the click");
    }, 6s, 250ms);
  });
}

}  // namespace tolvaran::test_support
