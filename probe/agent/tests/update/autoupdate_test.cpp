// The automatic-update rules that need no daemon.
#include "tolvaran/agent/update/autoupdate.hpp"

#include <gtest/gtest.h>

#include "tolvaran/base/utf8.hpp"
#include "tolvaran/updater/launch.hpp"

namespace tolvaran::autoupdate {
namespace {

TEST(AutoUpdateDetail, LongTextsAreCutAtACharacterBoundary) {
  EXPECT_EQ(cap_event_detail(std::string(480, 'x')), std::string(480, 'x'));
  EXPECT_EQ(cap_event_detail(std::string(481, 'x')), std::string(477, 'x') + "\u2026");
  // 600 bytes of two-byte characters: byte 477 is the second byte of one, so the cut goes back to 476.
  std::string two;
  while (two.size() < 600) two += "\u00e9";
  const std::string cut = cap_event_detail(two);
  EXPECT_LE(cut.size(), 480u);
  EXPECT_EQ(cut.size(), 476u + 3u);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  EXPECT_TRUE(utf8::valid(cut));
  // Four-byte characters after one ASCII byte: the cut never splits one.
  std::string four = "a";
  while (four.size() < 600) four += "\U0001F600";
  const std::string cut4 = cap_event_detail(four);
  EXPECT_LE(cut4.size(), 480u);
  EXPECT_TRUE(utf8::valid(cut4));
  EXPECT_EQ(cut4.size(), 1u + 4u * 119u + 3u);
}

TEST(AutoUpdateWords, ModeWords) {
  EXPECT_EQ(update_mode_words(json::OpenWord<Mode>("attended")), " by hand");
  EXPECT_EQ(update_mode_words(json::OpenWord<Mode>("unattended")), " unattended");
  EXPECT_EQ(update_mode_words(json::OpenWord<Mode>("Attended")), "");
  EXPECT_EQ(update_mode_words(json::OpenWord<Mode>("")), "");
}

TEST(AutoUpdateSpread, PublishedFnvAndTheDevicesSpread) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(install_spread_s(""), 21511u);
  EXPECT_EQ(install_spread_s("d_0123456789ABCDEFGHJKMNPQRS"), 13407u);
  EXPECT_LE(install_spread_s("\xff\xff"), 21600u);
}

}  // namespace
}  // namespace tolvaran::autoupdate

// The vector the agent starts the updater with is the launch vector the updater accepts, with the
// agent's own arguments kept as they are.
TEST(AutoUpdateArguments, FormTheUpdatersLaunchVector) {
  const std::vector<std::string> agent_args{"run", "--", "--asked", ""};
  for (std::string_view mode : {"--asked", "--unattended"}) {
    const auto argv = tolvaran::autoupdate::updater_arguments("/A.app/Contents/MacOS/tolvaran-updater", tolvaran::StateDir("/state"), 4242,
                                                              mode, agent_args);
    auto shape = tolvaran::updater::launch_shape(argv);
    ASSERT_TRUE(shape) << shape.error().full_text();
    EXPECT_EQ(shape->dir, "/state");
    EXPECT_EQ(shape->pid, "4242");
    EXPECT_TRUE(shape->headless);
    EXPECT_EQ(shape->asked, mode == "--asked");
    EXPECT_EQ(shape->agent_args, agent_args);
  }
}
