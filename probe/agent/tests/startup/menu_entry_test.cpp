// The app-menu entry: its text, with the Exec line the login item's code builds, and its removal,
// which takes the folders it leaves empty but nothing of anyone else's.
#include "tolvaran/agent/startup/menu_entry.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/startup/login_item.hpp"
#include "tolvaran/base/kept_app.hpp"

namespace tolvaran::menuentry {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

brand::BrandPack pack() { return brand::BrandPack{"Acme 100%", "acme", " Fast; fair ", "", "", "", {}}; }

TEST(MenuEntry, StartsTheProgramWithNoCommandAsTheLoginItemWritesIt) {
  const fs::path data = "/home/pat/.local/share";
  const fs::path exe = "/home/pat/Applications/Acme 100%.app/Contents/MacOS/tolvaran-agent";
  auto text = entry_text(data, pack(), exe);
  ASSERT_TRUE(text) << text.error();
  const std::string id = brand::bundle_identifier(pack());
  // The start script and the paths, quoted only where a space asks for it: nothing a launcher
  // could unescape in its own way.
  EXPECT_EQ(*text, "[Desktop Entry]\n"
                   "Type=Application\n"
                   "Name=Acme 100%\n"
                   "Comment=Fast; fair\n"
                   "Exec=/bin/sh \"/home/pat/.local/share/Acme 100%%/start-app.sh\" "
                   "\"/home/pat/Applications/Acme 100%%.app\" \"/home/pat/Applications/.Acme 100%%.app.previous\" "
                   "\"/home/pat/Applications/Acme 100%%.app/Contents/MacOS/tolvaran-agent\"\n"
                   "Icon=" + id + "\n"
                   "Terminal=false\n"
                   "Categories=Network;Utility;\n"
                   "StartupNotify=false\n");
  EXPECT_EQ(loginitem::desktop_exec_arguments(*text),
            keptapp::guarded_command(script_path(data, pack()), "/home/pat/Applications/Acme 100%.app",
                                     {exe.string()}));
  // The login item's arguments without "run": the same program, the same quoting.
  std::vector<std::string> login = loginitem::login_item_arguments(exe.string(), std::nullopt);
  ASSERT_EQ(login.back(), "run");
  login.pop_back();
  EXPECT_EQ(keptapp::unguarded(*loginitem::desktop_exec_arguments(*text)), login);

  brand::BrandPack plain = pack();
  plain.tagline = "  ";
  EXPECT_EQ(entry_text(data, plain, exe)->find("Comment="), std::string::npos);
  EXPECT_FALSE(entry_text(data, pack(), "/opt/A\x01.app/Contents/MacOS/tolvaran-agent"));
}

// Written: the icons, the start script (runnable, exactly the put-back), then the entry.
TEST(MenuEntry, WritesTheStartScriptBeforeTheEntryThatRunsIt) {
  TempDir dir;
  const fs::path data = dir.path() / "share";
  const fs::path exe = dir.path() / "Apps" / "Acme 100%.app" / "Contents" / "MacOS" / "tolvaran-agent";
  auto written = write(data, pack(), exe);
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(written->size(), icon_sizes.size() + 2);
  EXPECT_EQ((*written)[icon_sizes.size()], data / "Acme 100%" / "start-app.sh");
  EXPECT_EQ(written->back(), entry_path(data, pack()));
  EXPECT_EQ(slurp(script_path(data, pack())), keptapp::script_text());
  EXPECT_EQ(fs::status(script_path(data, pack())).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(keptapp::guard_script(*loginitem::desktop_exec_arguments(slurp(entry_path(data, pack())))),
            script_path(data, pack()));

  // An agent outside an app folder needs no script.
  TempDir other;
  auto plain = write(other.path(), pack(), "/opt/acme/tolvaran-agent");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->size(), icon_sizes.size() + 1);
  EXPECT_FALSE(fs::exists(script_path(other.path(), pack())));
}

// For the person's own data folder, however it is written, the entry runs the person's own start
// script, outside the data folder (whose brand folder is also the state folder); removing the
// entry takes that script and the folders it alone held, and the script where it lay before when
// this agent wrote what is there.
TEST(MenuEntry, ThePersonsOwnEntryRunsTheScriptOutsideTheStateFolder) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  test_support::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", std::nullopt);
  const fs::path data = home / ".local" / "share";
  const fs::path own = loginitem::own_script_path(home, pack().name);
  EXPECT_EQ(own, home / ".local" / "lib" / "Acme 100%" / "start-app.sh");
  EXPECT_EQ(script_path(data, pack()), own);
  EXPECT_EQ(script_path(home / ".local" / "share" / "", pack()), own);
  EXPECT_EQ(script_path(home / ".local" / "x" / ".." / "share", pack()), own);
  EXPECT_EQ(script_path(dir.path() / "share", pack()), dir.path() / "share" / "Acme 100%" / "start-app.sh");

  const fs::path exe = home / "Applications" / "Acme 100%.app" / "Contents" / "MacOS" / "tolvaran-agent";
  auto written = write(data, pack(), exe);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)[icon_sizes.size()], own);
  EXPECT_EQ(slurp(own), keptapp::script_text());
  EXPECT_EQ(keptapp::guard_script(*loginitem::desktop_exec_arguments(slurp(entry_path(data, pack())))), own);
  EXPECT_FALSE(fs::exists(data / "Acme 100%"));

  const fs::path earlier = loginitem::start_script_path(data, pack().name);
  fs::create_directories(earlier.parent_path());
  put_file(data / "Acme 100%" / "history.db", "kept");
  for (const std::string& text : {keptapp::earlier_script_text(), std::string("#!/bin/sh\nmine\n")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write(data, pack(), exe));
    put_file(earlier, text);
    const Removal removal = remove(data, pack());
    EXPECT_TRUE(removal.failures.empty());
    const bool ours = text == keptapp::earlier_script_text();
    EXPECT_EQ(removal.deleted.back(), ours ? earlier : own);
    EXPECT_EQ(fs::exists(earlier), !ours);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(fs::exists(home / ".local" / "lib")) << "the folders the script alone held go";
    EXPECT_TRUE(fs::exists(home / ".local"));
    EXPECT_EQ(slurp(data / "Acme 100%" / "history.db"), "kept");
  }
}

TEST(MenuEntry, PathsNameTheEntryAndOneIconForEachSize) {
  const std::string id = brand::bundle_identifier(pack());
  EXPECT_EQ(entry_path("/usr/share", pack()), fs::path("/usr/share/applications/" + id + ".desktop"));
  const auto icons = icon_paths("/d", pack());
  ASSERT_EQ(icons.size(), icon_sizes.size());
  EXPECT_EQ(icons.front(), fs::path("/d/icons/hicolor/16x16/apps/" + id + ".png"));
  EXPECT_EQ(icons.back(), fs::path("/d/icons/hicolor/512x512/apps/" + id + ".png"));
}

TEST(MenuEntry, RemovalTakesOursAndTheFoldersItEmptiesAndNothingElse) {
  TempDir dir;
  const fs::path data = dir.path() / "share";
  std::vector<fs::path> ours{entry_path(data, pack())};
  for (const fs::path& icon : icon_paths(data, pack())) ours.push_back(icon);
  ours.push_back(script_path(data, pack()));
  for (const fs::path& file : ours) {
    // One of them already gone counts as removed.
    if (file.string().find("/64x64/") != std::string::npos) continue;
    fs::create_directories(file.parent_path());
    put_file(file, "x");
  }
  put_file(data / "applications" / "other.desktop", "theirs");

  const Removal removal = remove(data, pack());
  EXPECT_TRUE(removal.failures.empty());
  EXPECT_EQ(removal.deleted.size(), ours.size() - 1);
  EXPECT_EQ(removal.deleted.front(), ours.front());
  for (const fs::path& file : ours) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(slurp(data / "applications" / "other.desktop"), "theirs");
  EXPECT_FALSE(fs::exists(data / "icons"));
  EXPECT_FALSE(fs::exists(data / "Acme 100%")) << "the folder the script alone held goes too";
  EXPECT_TRUE(fs::exists(data));

  // A folder in the place of the entry cannot be unlinked: said, and the rest still removed.
  fs::create_directories(entry_path(data, pack()) / "x");
  const Removal blocked = remove(data, pack());
  ASSERT_EQ(blocked.failures.size(), 1u);
  EXPECT_EQ(blocked.failures[0].rfind("Could not delete " + entry_path(data, pack()).string() + ": ", 0), 0u)
      << blocked.failures[0];
}

}  // namespace
}  // namespace tolvaran::menuentry
