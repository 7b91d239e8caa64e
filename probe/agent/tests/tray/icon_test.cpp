// Drawing the mark: colours by level, the canvas and its averaging, pixel probes of every kind
// of mark, the pictures kept for review, the icon's fallbacks, and the application icon set.
#include "tolvaran/agent/tray/icon.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "support/test_files.hpp"
#include "tolvaran/agent/tray/platform/linux/png_file_icons.hpp"
#include "tolvaran/agent/tray/png.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tray/fake_status_icons.hpp"
#include "tray/png_decode.hpp"

namespace tolvaran::icon {
namespace {

namespace fs = std::filesystem;
using test_support::decode_png;
using test_support::slurp;
using test_support::TempDir;
using tray::MarkKind;
using tray::TrayMark;
using Pixel = std::array<int, 4>;
// The element type is a parameter because canvas points may be negative, as in the out-of-range
// puts, while pixel probes index an array and stay unsigned.
template <class T>
using Points = std::initializer_list<std::pair<T, T>>;

// Rows run top to bottom with four bytes a pixel, so (17, 4) on a 36 px side starts at byte (4 ×
// 36 + 17) × 4 = 644. Nothing checks the range: x and y must be below side, and rgba must hold
// side × side × 4 bytes. The channels come back as int so that near can subtract them and get a
// negative difference.
Pixel pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t side, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &rgba[(std::size_t{y} * side + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The colour is given in full at any alpha, so a probe of the faint track expects the palette's
// own grey beside alpha 56, not a grey scaled down by it.
Pixel opaque(Rgb c, int alpha = 255) { return {c.r, c.g, c.b, alpha}; }

// Within ±1 per channel: libm may differ in the last bit of a distance or an angle.
::testing::AssertionResult near(const Pixel& got, const Pixel& want) {
  // Alpha is compared like the colours. The first channel out of range ends the check, but the
  // message prints all four.
  for (int i = 0; i < 4; ++i) {
    if (std::abs(got[i] - want[i]) > 1) {
      return ::testing::AssertionFailure() << "got (" << got[0] << ", " << got[1] << ", " << got[2] << ", " << got[3]
                                           << "), want (" << want[0] << ", " << want[1] << ", " << want[2] << ", "
                                           << want[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

constexpr int track_alpha = 56;  // 0.22 × 255, rounded

TEST(BandColour, ColoursAnIndexByItsLevelBeforeAnyClamping) {
  struct Case {
    std::int64_t index;
    Rgb Palette::*colour;
  };
  // The pairs 80/79 and 50/49 pin the two borders, each belonging to the better band. 150, 90 and
  // -1 show that an index off the 0 to 100 scale still gets the colour of the nearest band.
  const Case cases[] = {{150, &Palette::green}, {100, &Palette::green}, {90, &Palette::green},
                        {80, &Palette::green},  {79, &Palette::amber},  {70, &Palette::amber},
                        {50, &Palette::amber},  {49, &Palette::red},    {0, &Palette::red},
                        {-1, &Palette::red}};
  // The pointer to member lets one table serve both palettes: each case names a colour, and the
  // palette is picked by the loop.
  for (const bool light : {true, false}) {
    for (const Case& c : cases) EXPECT_EQ(band_colour(c.index, light), palette(light).*c.colour) << c.index;
  }
  // The loop above compares band_colour with the palette itself, so a changed shade would pass
  // there. These literal values are what holds the shades still.
  EXPECT_EQ(palette(true).green, (Rgb{61, 139, 85}));
  EXPECT_EQ(palette(true).amber, (Rgb{211, 116, 6}));
  EXPECT_EQ(palette(true).red, (Rgb{177, 67, 59}));
  EXPECT_EQ(palette(true).grey, (Rgb{92, 102, 115}));
  EXPECT_EQ(palette(false).green, (Rgb{158, 206, 106}));
  EXPECT_EQ(palette(false).amber, (Rgb{224, 175, 104}));
  EXPECT_EQ(palette(false).red, (Rgb{247, 118, 142}));
  EXPECT_EQ(palette(false).grey, (Rgb{154, 154, 160}));
}

TEST(Canvas, PutOverwritesInsideAndIgnoresOutside) {
  // Two output pixels at four samples each way give a side of 8, with valid coordinates 0 to 7.
  Canvas canvas(2, 4);
  ASSERT_EQ(canvas.side(), 8u);
  // Opacity 1.5 is clamped to 1 and stored as 255: the canvas keeps alpha on the same 0 to 255
  // scale as the colours, in floats.
  canvas.put(3, 5, Rgb{1, 2, 3}, 1.5);
  EXPECT_EQ(canvas.at(3, 5), (std::array<float, 4>{1, 2, 3, 255}));
  canvas.put(3, 5, Rgb{9, 9, 9}, -2);  // no blending: the last paint stands, opacity clamped
  EXPECT_EQ(canvas.at(3, 5), (std::array<float, 4>{9, 9, 9, 0}));
  // Each point is one step past a different edge and painted at full opacity. If (8, 0) ran on
  // into the next row, say, its paint would show in the averaged bytes below.
  for (const auto& [x, y] : Points<int>{{-1, 0}, {0, -1}, {8, 0}, {0, 8}}) canvas.put(x, y, Rgb{7, 7, 7}, 1);
  // The 8 × 8 samples shrink to 2 × 2 pixels of four bytes, hence 16 zeros. The sample at (3, 5)
  // still holds the colour 9, but at opacity 0 it adds nothing.
  const auto out = canvas.downsample(2);
  EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0));
}

TEST(Canvas, DownsamplesByOpacityAndDropsTheColourOfATransparentBlock) {
  Canvas canvas(2, 4);
  // Left block: colours painted at opacity 0 only. Right block: 8 red at 1 and 8 blue at 0.5.
  for (int y = 0; y < 4; ++y) {
    // A colour at opacity 0 is the trap here: an average that ignored opacity would let 200, 100,
    // 50 through into the result.
    for (int x = 0; x < 4; ++x) canvas.put(x, y, Rgb{200, 100, 50}, 0.0);
    for (int x = 4; x < 8; ++x) canvas.put(x, y, y < 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}, y < 2 ? 1.0 : 0.5);
  }
  // Each output pixel averages a block of 4 × 4 samples. Rows 4 to 7 were not painted, so the
  // lower two pixels come from blocks as they were created.
  const auto out = canvas.downsample(2);
  // The opacities of this block add up to 0, so there is no weight to divide by. The result must
  // be four plain zeros.
  EXPECT_EQ(pixel(out, 2, 0, 0), (Pixel{0, 0, 0, 0}));
  // ΣA = 8·255 + 8·127.5; R = 8·255·255 ÷ ΣA = 170, B = 85, A = ΣA ÷ 16 = 191.25.
  EXPECT_EQ(pixel(out, 2, 1, 0), (Pixel{170, 0, 85, 191}));
  EXPECT_EQ(pixel(out, 2, 0, 1), (Pixel{0, 0, 0, 0}));
}

TEST(DrawMark, ASizeBelowEightDrawsEightByEight) {
  // 0 is in the list because even that must give a picture and not an empty buffer. 7 is the last
  // size that is raised.
  for (const std::uint32_t size : {0u, 4u, 7u}) {
    const auto small = draw_mark(TrayMark::scored(60), size, false);
    EXPECT_EQ(small.size(), 8u * 8 * 4) << size;
    // Equal bytes, not only an equal length: a raised size must draw just what a request for 8
    // draws. A caller has to go by the raised size when it reads the buffer.
    EXPECT_EQ(small, draw_mark(TrayMark::scored(60), 8, false)) << size;
  }
  EXPECT_EQ(draw_mark(TrayMark::of(MarkKind::paused), 200, true).size(), 200u * 200 * 4);
}

// At 36 px the ring's middle line lies 13.5 px from the centre (17.5, 17.5) and is 4.75 px wide.
class Probes : public ::testing::TestWithParam<bool> {
 protected:
  // Must stay above p, whose initialiser reads it; members are initialised in the order they are
  // declared.
  bool light = GetParam();
  const Palette& p = palette(light);
  // The side 36 is fixed here and in at() because the coordinates of the probes are worked out for
  // it. Another size needs draw_mark and pixel called directly, as the update dot test does.
  std::vector<std::uint8_t> draw(const TrayMark& mark) { return draw_mark(mark, 36, light); }
  Pixel at(const std::vector<std::uint8_t>& rgba, std::uint32_t x, std::uint32_t y) { return pixel(rgba, 36, x, y); }
};

TEST_P(Probes, IndexZeroIsOneRedDotAtTwelveOnTheTrack) {
  const auto m = draw(TrayMark::scored(0));
  // The centre falls between pixels 17 and 18, so both columns are probed. Row 4 is 17.5 − 13.5,
  // the ring's middle line at the top; 31 is the same distance on the other side.
  EXPECT_TRUE(near(at(m, 17, 4), opaque(p.red)));
  EXPECT_TRUE(near(at(m, 18, 4), opaque(p.red)));
  // Six, three and nine o'clock: only the grey track.
  EXPECT_TRUE(near(at(m, 17, 31), opaque(p.grey, track_alpha)));
  EXPECT_TRUE(near(at(m, 31, 17), opaque(p.grey, track_alpha)));
  EXPECT_TRUE(near(at(m, 4, 17), opaque(p.grey, track_alpha)));
  // The dot is small: nothing red a quarter turn away from it.
  EXPECT_TRUE(near(at(m, 22, 5), opaque(p.grey, track_alpha)));
  // Mirrors (22, 5) about the centre. Both lie some 13.3 px out, well inside the ring's width, so
  // a dot that was too wide on either side would colour one of them.
  EXPECT_TRUE(near(at(m, 13, 5), opaque(p.grey, track_alpha)));
  // The inside of the ring is fully clear, with its colour channels at 0 too.
  EXPECT_TRUE(near(at(m, 17, 17), (Pixel{0, 0, 0, 0})));
}

TEST_P(Probes, IndexHundredIsAFullGreenRingAndANegativeIndexDrawsLikeZero) {
  // 250 stands for an index past the scale: the sweep stops at one full turn.
  for (const std::int64_t index : {100, 250}) {
    const auto m = draw(TrayMark::scored(index));
    // The four quarter points and two diagonals. (8, 8) and (27, 27) are 9.5 px off the centre on
    // both axes, so about 13.4 px out, still on the ring.
    for (const auto& [x, y] : Points<std::uint32_t>{{17, 4}, {31, 17}, {17, 31}, {4, 17}, {8, 8}, {27, 27}}) {
      EXPECT_TRUE(near(at(m, x, y), opaque(p.green))) << index << " at " << x << "," << y;
    }
  }
  // Whole pictures are compared. Both are red, and the sweep of −20 is held at 0 instead of
  // running backwards.
  EXPECT_EQ(draw(TrayMark::scored(-20)), draw(TrayMark::scored(0)));
}

TEST_P(Probes, TheArcRunsClockwiseFromTwelve) {
  // 75 lies between 50 and 80, so the colour is amber, and the arc covers 270 degrees.
  const auto m = draw(TrayMark::scored(75));  // three quarters, amber
  EXPECT_TRUE(near(at(m, 31, 17), opaque(p.amber)));   // three o'clock
  EXPECT_TRUE(near(at(m, 17, 31), opaque(p.amber)));   // six
  EXPECT_TRUE(near(at(m, 8, 27), opaque(p.amber)));    // half past seven
  // This probe gives the direction away: at 315 degrees clockwise it is past the end of the arc,
  // whereas an arc of the same length drawn anticlockwise would cover it.
  EXPECT_TRUE(near(at(m, 8, 8), opaque(p.grey, track_alpha)));  // half past ten: still track
}

TEST_P(Probes, AnOutageIsARedCrossOverTheTrack) {
  const auto m = draw(TrayMark::of(MarkKind::outage));
  EXPECT_TRUE(near(at(m, 17, 17), opaque(p.red)));
  EXPECT_TRUE(near(at(m, 18, 18), opaque(p.red)));
  // The two upper arms are probed, one on each diagonal. (17, 12) lies at the same height between
  // them and must be clear, which tells a cross from a filled disc.
  EXPECT_TRUE(near(at(m, 12, 12), opaque(p.red)));
  EXPECT_TRUE(near(at(m, 23, 12), opaque(p.red)));
  EXPECT_TRUE(near(at(m, 17, 12), (Pixel{0, 0, 0, 0})));
  // Only the faint track is left of the ring, so no arc can be read as a score.
  EXPECT_TRUE(near(at(m, 17, 4), opaque(p.grey, track_alpha)));
}

TEST_P(Probes, DegradedIsAnAmberRingWithAnAmberCentre) {
  const auto m = draw(TrayMark::of(MarkKind::degraded));
  EXPECT_TRUE(near(at(m, 17, 17), opaque(p.amber)));
  EXPECT_TRUE(near(at(m, 17, 4), opaque(p.amber)));
  EXPECT_TRUE(near(at(m, 31, 18), opaque(p.amber)));
  // About 9.2 px from the centre, so inside the ring's inner edge at 13.5 − 2.375 = 11.1 px. It is
  // clear because the amber centre ends before it.
  EXPECT_TRUE(near(at(m, 11, 11), (Pixel{0, 0, 0, 0})));
}

TEST_P(Probes, NoDataIsAGreyRingCutInSixDashes) {
  const auto m = draw(TrayMark::of(MarkKind::no_data));
  int gaps = 0;
  bool painted_before = false;
  int painted = 0;
  // Walks the ring's middle line clockwise in half-degree steps. The last step, 720, reads the
  // starting pixel again, which closes the circle so that a dash ending just before twelve is
  // counted as well.
  for (int step = 0; step <= 720; ++step) {
    const double t = 2 * std::numbers::pi * step / 720.0;
    const Pixel px = at(m, static_cast<std::uint32_t>(17.5 + 13.5 * std::sin(t)),
                        static_cast<std::uint32_t>(17.5 - 13.5 * std::cos(t)));
    // The threshold lies between a dash at 217 and the ordinary track at 56, so a track drawn
    // under the dashes would not pass for paint.
    const bool on = px[3] > 100;
    if (on) {
      ++painted;
      // Alpha is left out by setting both sides to 0, since the ends of a dash are only partly
      // covered. The colour must still be the exact grey there, because averaging weighs it by
      // opacity.
      EXPECT_TRUE(near(Pixel{px[0], px[1], px[2], 0}, opaque(p.grey, 0)));
    }
    // A gap is counted where paint stops, so a wide gap spanning many steps counts once.
    if (step > 0 && painted_before && !on) ++gaps;
    painted_before = on;
  }
  EXPECT_EQ(gaps, 6);
  // 0.85 × 255: the first dash starts at twelve and runs clockwise; just before twelve is a gap.
  EXPECT_TRUE(near(at(m, 18, 4), opaque(p.grey, 217)));
  EXPECT_TRUE(near(at(m, 16, 4), (Pixel{0, 0, 0, 0})));
  // More than half of the 721 steps must be painted: six short dots would also give six gaps.
  EXPECT_GT(painted, 360);
}

TEST_P(Probes, PausedIsTwoGreyBarsWithAClearCentre) {
  const auto m = draw(TrayMark::of(MarkKind::paused));
  // The rows reach 4.5 px above and below the centre. Columns 17 and 18, either side of the
  // middle, must be clear over the whole of that height.
  for (const std::uint32_t y : {13u, 17u, 18u, 22u}) {
    EXPECT_TRUE(near(at(m, 13, y), opaque(p.grey))) << y;
    EXPECT_TRUE(near(at(m, 21, y), opaque(p.grey))) << y;
    EXPECT_TRUE(near(at(m, 17, y), (Pixel{0, 0, 0, 0}))) << y;
    EXPECT_TRUE(near(at(m, 18, y), (Pixel{0, 0, 0, 0}))) << y;
  }
  EXPECT_TRUE(near(at(m, 13, 10), (Pixel{0, 0, 0, 0})));  // past the bars' round ends
  EXPECT_TRUE(near(at(m, 17, 4), opaque(p.grey, track_alpha)));
}

TEST_P(Probes, TheUpdateDotIsAmberWithATransparentGapCutIntoTheRing) {
  const auto plain = draw(TrayMark::scored(100));
  const auto dotted = draw(TrayMark::scored(100, true));
  // Both pixels sit up and to the right of the centre, about 45 degrees clockwise from twelve.
  EXPECT_TRUE(near(at(dotted, 28, 7), opaque(p.amber)));
  EXPECT_TRUE(near(at(dotted, 29, 8), opaque(p.amber)));
  // Below the dot the ring was whole; going down from the dot's edge the gap clears it to a
  // faint trace before the ring shows again.
  EXPECT_TRUE(near(at(plain, 31, 12), opaque(p.green)));
  // At this size the gap's edges fall within pixels, so rows 11 and 12 are only partly covered and
  // get limits instead of exact values.
  EXPECT_LT(at(dotted, 31, 12)[3], 64);
  EXPECT_GT(at(dotted, 31, 11)[3], 128);
  EXPECT_TRUE(near(at(dotted, 31, 13), opaque(p.green)));
  // Away from the dot the ring is untouched.
  EXPECT_EQ(at(dotted, 4, 17), at(plain, 4, 17));

  // Larger, the gap holds pixels that are wholly clear between the dot and the ring.
  const auto big_plain = draw_mark(TrayMark::scored(100), 144, light);
  const auto big = draw_mark(TrayMark::scored(100, true), 144, light);
  int cleared = 0;
  for (std::uint32_t y = 0; y < 144; ++y) {
    for (std::uint32_t x = 0; x < 144; ++x) {
      // Only pixels that were solid ring before are counted, so the empty space around the mark
      // adds nothing. Alpha 0 shows that the gap erases the ring and does not paint over it.
      if (pixel(big_plain, 144, x, y)[3] == 255 && pixel(big, 144, x, y)[3] == 0) ++cleared;
    }
  }
  EXPECT_GT(cleared, 20);
}

// Each probe runs once per palette. The generator turns the bool into a readable test name;
// GoogleTest needs these to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(LightAndDarkBars, Probes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "light" : "dark"; });

// The six marks of the tray's picture walk, kept as PNG files so that a change of the drawing
// shows in review. TOLVARAN_UPDATE_GOLDEN=1 rewrites them from the current drawing.
TEST(GoldenMarks, TheShotWalkMarksMatchTheKeptPictures) {
  // The picture called "degraded" is a score of 61, an amber arc, and not MarkKind::degraded,
  // which has its own probe above.
  const std::pair<const char*, TrayMark> walk[] = {
      {"excellent", TrayMark::scored(94)},           {"degraded", TrayMark::scored(61)},
      {"outage", TrayMark::of(MarkKind::outage)},    {"no-data", TrayMark::of(MarkKind::no_data)},
      {"paused", TrayMark::of(MarkKind::paused)},    {"update-ready", TrayMark::scored(94, true)},
  };
  const fs::path dir = TOLVARAN_TRAY_GOLDEN;
  // Only the presence of the variable counts, so setting it to 0 also rewrites the pictures.
  const bool update = std::getenv("TOLVARAN_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, mark] : walk) {
    for (const bool light : {true, false}) {
      // Six marks on two bars make twelve files, with names such as paused-36px-dark.png.
      const fs::path file = dir / fmt::format("{}-36px-{}.png", name, light ? "light" : "dark");
      const auto drawn = draw_mark(mark, 36, light);
      if (update) {
        const auto bytes = png::encode_rgba(drawn, 36);
        ASSERT_TRUE(bytes.has_value());
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        // A rewriting run compares nothing, so it says nothing about whether the new drawing is
        // right.
        continue;
      }
      const auto kept = decode_png(slurp(file));
      ASSERT_TRUE(kept.has_value()) << file << ": " << kept.error() << " (TOLVARAN_UPDATE_GOLDEN=1 makes it)";
      // These must be assertions that stop the test: the loop below reads both buffers through
      // pixel, which does no range check.
      ASSERT_EQ(kept->width, 36u);
      ASSERT_EQ(kept->rgba.size(), drawn.size());
      int off = 0;
      for (std::uint32_t y = 0; y < 36; ++y) {
        for (std::uint32_t x = 0; x < 36; ++x) {
          // Uses the same ±1 as the probes, so pictures kept from one maths library still match on
          // another. Misses are counted to give one message per file instead of up to 1296.
          if (!near(pixel(drawn, 36, x, y), pixel(kept->rgba, 36, x, y))) ++off;
        }
      }
      EXPECT_EQ(off, 0) << file << ": pixels off by more than 1";
    }
  }
}

TEST(RenderMark, HandsTheDrawnMarkOver) {
  log::Capture capture;
  tray::FakeStatusIcons icons;
  // Size 3 is raised to 8 before anything is drawn, and the facility must be told 8 as well, or
  // the byte count would not fit the size.
  const auto icon = render_mark(icons, TrayMark::scored(42, true), 3, true);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->size, 8u);
  ASSERT_EQ(icons.handed.size(), 1u);
  EXPECT_EQ(icons.handed[0].size, 8u);
  EXPECT_EQ(icons.handed[0].rgba, draw_mark(TrayMark::scored(42, true), 8, true));
  // A mark accepted at the first try leaves no log record.
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(RenderMark, FallsBackToAPlainDiscInTheMarksColourThenToNoIcon) {
  struct Case {
    TrayMark mark;
    Rgb colour;
  };
  const Palette& p = palette(false);
  // The disc keeps only the colour of the mark: a score gives its band, even below zero, and the
  // update flag on 60 changes nothing.
  const Case cases[] = {{TrayMark::scored(95), p.green}, {TrayMark::scored(60, true), p.amber},
                        {TrayMark::scored(-3), p.red},   {TrayMark::of(MarkKind::outage), p.red},
                        {TrayMark::of(MarkKind::degraded), p.amber}, {TrayMark::of(MarkKind::no_data), p.grey},
                        {TrayMark::of(MarkKind::paused), p.grey}};
  for (const Case& c : cases) {
    // Made anew for each case, so that exactly one record can be expected each time.
    log::Capture capture;
    // One refusal hits the mark itself and lets the disc through. The fake records refused images
    // too, so handed[0] is the mark and handed[1] the disc.
    tray::FakeStatusIcons icons(1, "no room");
    ASSERT_TRUE(render_mark(icons, c.mark, 36, false).has_value());
    ASSERT_EQ(icons.handed.size(), 2u);
    const auto& disc = icons.handed[1].rgba;
    EXPECT_EQ(disc, draw_disc(c.mark, 36, false));
    // The centre, the top, the left and a diagonal: all solid, where a ring would be clear in the
    // middle. The corner pixel below lies outside the disc.
    for (const auto& [x, y] : Points<std::uint32_t>{{17, 17}, {17, 3}, {3, 17}, {27, 27}}) {
      EXPECT_TRUE(near(pixel(disc, 36, x, y), opaque(c.colour))) << x << "," << y;
    }
    EXPECT_TRUE(near(pixel(disc, 36, 0, 0), (Pixel{0, 0, 0, 0})));
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "tolvaran_agent::tray::platform");
    EXPECT_EQ(records[0].message, "tray: the mark at 36px was refused (no room); drawing a plain disc");
  }

  log::Capture capture;
  // Two refusals use up both attempts. The call then returns no icon, and the count of two shows
  // that there is no third try.
  tray::FakeStatusIcons icons(2, "no room");
  EXPECT_FALSE(render_mark(icons, TrayMark::of(MarkKind::paused), 5, true).has_value());
  EXPECT_EQ(icons.handed.size(), 2u);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  // The message gives the size really drawn, 8, and not the 5 that was asked for.
  EXPECT_EQ(records[0].message, "tray: the mark at 8px was refused (no room); drawing a plain disc");
  EXPECT_EQ(records[1].level, spdlog::level::err);
  EXPECT_EQ(records[1].target, "tolvaran_agent::tray::platform");
  EXPECT_EQ(records[1].message,
            "tray: even a plain disc at 8px was refused (no room); the item will show its title alone");
}

TEST(PngFileIcons, WritesEachIconUnderANewNameAndKeepsOnlyTheOneShown) {
  TempDir dir;
  const fs::path folder = dir.path() / "icons";
  std::vector<fs::path> loaded;
  bool refuse = false;
  // Stands in for the indicator that loads the file. It captures refuse by reference, so the test
  // can turn refusals on between two calls.
  tray::PngFileIcons icons(folder, [&](const fs::path& file) -> std::expected<void, std::string> {
    loaded.push_back(file);
    if (refuse) return std::unexpected("the indicator cannot read it");
    return {};
  });
  const auto first_rgba = draw_mark(TrayMark::scored(80), 36, false);
  const auto first = icons.make(first_rgba, 36);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->file, folder / "mark-1.png");
  // The folder is open to its owner alone; group and others get no permission bits at all.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto back = decode_png(slurp(first->file));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->rgba, first_rgba);

  const auto second = icons.make(draw_mark(TrayMark::scored(20), 36, false), 36);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->file, folder / "mark-2.png");
  // The first file goes only now that the second has been loaded.
  EXPECT_FALSE(fs::exists(first->file));

  refuse = true;
  const auto refused = icons.make(draw_mark(TrayMark::scored(30), 36, false), 36);
  ASSERT_FALSE(refused.has_value());
  // The refusal is passed on with the file's name in front. The failed file is removed, while
  // mark-2.png stays: deleting the old file before loading the new one would leave nothing to
  // show.
  EXPECT_EQ(refused.error(), fmt::format("could not load {}: the indicator cannot read it", (folder / "mark-3.png").string()));
  EXPECT_FALSE(fs::exists(folder / "mark-3.png"));
  EXPECT_TRUE(fs::exists(second->file)) << "the icon shown stays";
  EXPECT_EQ(loaded.size(), 3u);

  // A folder that cannot be made is a refusal too, and names the file.
  test_support::put_file(dir.path() / "plain", "x");
  // No loader is passed here, and none is needed: "plain" is a regular file, so no folder can be
  // made beneath it.
  tray::PngFileIcons blocked(dir.path() / "plain" / "icons");
  const auto failed = blocked.make(first_rgba, 36);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("could not write " + (dir.path() / "plain" / "icons" / "mark-1.png").string() + ": "));
  // The buffer holds 36 × 36 × 4 = 5184 bytes, and size 35 calls for 4900.
  EXPECT_FALSE(icons.make(first_rgba, 35).has_value()) << "the wrong amount of bytes for the size";
}

TEST(Iconset, WritesTheTenPicturesOfTheDarkSquareWithTheMark) {
  TempDir dir;
  // Two levels deep, and neither exists yet, so the parents have to be created as well.
  const fs::path folder = dir.path() / "a" / "b.iconset";
  const auto written = write_iconset(folder);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  ASSERT_EQ(written->size(), 10u);
  for (std::size_t i = 0; i < iconset_entries.size(); ++i) {
    const auto& entry = iconset_entries[i];
    // The returned paths follow the order of iconset_entries.
    EXPECT_EQ((*written)[i], folder / entry.name);
    const auto png = decode_png(slurp((*written)[i]));
    ASSERT_TRUE(png.has_value()) << entry.name << ": " << png.error();
    EXPECT_EQ(png->width, entry.size);
    EXPECT_EQ(png->height, entry.size);
    EXPECT_EQ(png->rgba, draw_app_icon(entry.size)) << entry.name;
    // The corners lie outside the rounded square; its middle is the dark shade under the ring.
    EXPECT_EQ(pixel(png->rgba, entry.size, 0, 0), (Pixel{0, 0, 0, 0})) << entry.name;
  }
  EXPECT_EQ(iconset_entries[0].name, std::string("icon_16x16.png"));
  EXPECT_EQ(iconset_entries[9].name, std::string("icon_512x512@2x.png"));
  EXPECT_EQ(iconset_entries[9].size, 1024u);

  // The top of the 1024 px square is #252A36 and its bottom #14171F.
  const auto big = draw_app_icon(1024);
  // Rows 102 and 921 are equally far from the top and bottom edges, just inside the square. Row
  // 99, in the middle column and so clear of the rounded corners, is already empty: the square has
  // a margin.
  EXPECT_TRUE(near(pixel(big, 1024, 512, 102), (Pixel{37, 42, 54, 255})));
  EXPECT_TRUE(near(pixel(big, 1024, 512, 921), (Pixel{20, 23, 31, 255})));
  EXPECT_EQ(pixel(big, 1024, 512, 99), (Pixel{0, 0, 0, 0}));
}

TEST(Iconset, TheSmallestIconCarriesAnEightPixelMarkAtOffsetFour) {
  const auto icon = draw_app_icon(16);
  const auto mark = draw_mark(TrayMark::scored(96), 8, false);
  const Rgb green = palette(false).green;
  int bright = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const Pixel px = pixel(icon, 16, x, y);
      // An 8 px mark centred on 16 px starts at (16 − 8) ÷ 2 = 4 and ends before 12.
      const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
      // Only solid mark pixels are compared, as they hide the square fully. At softer edges the
      // green mixes with the dark shade beneath.
      if (inside && pixel(mark, 8, x - 4, y - 4)[3] == 255) {
        EXPECT_EQ(px, opaque(green)) << x << "," << y;
        ++bright;
      }
      // Outside the mark's 8 × 8 place only the dark square (or nothing) is drawn.
      if (!inside) {
        // The green channel tells the two apart: the square's lightest shade has 42, the mark's
        // green 206.
        EXPECT_LT(px[1], 60) << x << "," << y;
      }
    }
  }
  // Without this the test would pass even if no pixel of the mark were solid, since nothing would
  // have been compared.
  EXPECT_GT(bright, 4);
}

TEST(Iconset, RunsAgainOverTheSameFolderAndStopsAtAFolderItCannotMake) {
  TempDir dir;
  const fs::path folder = dir.path() / "icons";
  ASSERT_TRUE(write_iconset(folder).has_value());
  // Spoils one file of the set, so a second run that skipped files already there would be caught.
  test_support::put_file(folder / "icon_32x32.png", "not a picture");
  const auto again = write_iconset(folder);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  const auto png = decode_png(slurp(folder / "icon_32x32.png"));
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(png->rgba, draw_app_icon(32));

  test_support::put_file(dir.path() / "plain", "x");
  const auto failed = write_iconset(dir.path() / "plain" / "icons");
  ASSERT_FALSE(failed.has_value());
  // A regular file stands where the parent folder should be, which the system reports as ENOTDIR.
  // The text below carries the same error with its number, 20.
  EXPECT_EQ(failed.error().os_code, ENOTDIR);
  EXPECT_EQ(failed.error().text(),
            fmt::format("cannot create {}: Not a directory (os error 20)", (dir.path() / "plain" / "icons").string()));
}

}  // namespace
}  // namespace tolvaran::icon
