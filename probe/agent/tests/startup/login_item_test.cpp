#include "tolvaran/agent/startup/login_item.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace tolvaran::loginitem {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::ScopedEnv;
using test_support::slurp;
using test_support::TempDir;

TEST(AutostartEntry, ExecRoundTripsEveryAwkwardPath) {
  const std::string paths[] = {
      "/usr/bin/tolvaran-agent",
      "/home/ann/My Apps/Tolvaran.app/Contents/MacOS/tolvaran-agent",
      "/opt/a&b<c>d\"e'f$g`h\\i%j;k|l*m?n#o(p)q~r",
      "/tmp/two\\\\backslashes and %% percent",
      "/tmp/line\nfeed\ttab\rreturn",
      "/tmp/\xc3\xa9t\xc3\xa9",
      "",
  };
  for (const std::string& path : paths) {
    const std::vector<std::string> args = login_item_arguments(path, path);
    auto text = desktop_entry_text("Tolvaran", args);
    ASSERT_TRUE(text) << path;
    // One line per key: nothing in a path can break the file's lines.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7) << *text;
    EXPECT_EQ(desktop_exec_arguments(*text), args) << *text;
  }
}

TEST(AutostartEntry, TheWholeEntry) {
  auto text = desktop_entry_text("Tolvaran", login_item_arguments("/opt/My Apps/tolvaran-agent", "/srv/state"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tolvaran\n"
            "Exec=\"/opt/My Apps/tolvaran-agent\" --state-dir /srv/state run\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Inside quotes a backslash is escaped for the quoting, then again for the file.
  EXPECT_EQ(exec_argument("/a b\\c").value(), "\"/a b\\\\\\\\c\"");
  EXPECT_EQ(exec_argument("/a$b").value(), "\"/a\\\\$b\"");
  EXPECT_EQ(exec_argument("/100%").value(), "/100%%");
  EXPECT_EQ(exec_argument("").value(), "\"\"");
}

TEST(AutostartEntry, AControlCharacterWithoutAnEscapeCannotBeWritten) {
  for (const char* path : {"/tmp/bell\a", "/tmp/esc\x1b[0m", "/tmp/del\x7f"}) {
    auto argument = exec_argument(path);
    ASSERT_FALSE(argument) << path;
    EXPECT_EQ(argument.error().text(), "the path holds a control character, which an autostart entry cannot carry");
    EXPECT_FALSE(desktop_entry_text("Tolvaran", login_item_arguments(path, std::nullopt)));
  }
}

TEST(AutostartEntry, ReadingTheExecLineBack) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::string>> args;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/bin/agent run\n", V{"/bin/agent", "run"}},
      {"[Desktop Entry]\r\nExec = /bin/agent  run \r\n", V{"/bin/agent", "run"}},
      // Field codes stand for nothing at login; "%%" is a percent sign.
      {"[Desktop Entry]\nExec=/bin/agent %U run 50%%\n", V{"/bin/agent", "run", "50%"}},
      {"[Desktop Entry]\nExec=\"/bin/a \\\\\\\\ \\\\\" b\" run\n", V{"/bin/a \\ \" b", "run"}},
      // The string escapes come first: an escaped space outside quotes still parts arguments.
      {"[Desktop Entry]\nExec=/a\\sb run\n", V{"/a", "b", "run"}},
      // Only the first Exec of the entry's own group counts.
      {"[Desktop Action x]\nExec=/other\n[Desktop Entry]\nExec=/bin/agent\nExec=/second\n", V{"/bin/agent"}},
      {"[Desktop Entry]\n#Exec=/commented\nExec[de]=/localised\n", std::nullopt},
      {"[Desktop Entry]\nExec=\"/bin/agent run\n", std::nullopt},
      {"[Other]\nExec=/bin/agent\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_arguments(c.text), c.args) << c.text;
}

TEST(AutostartEntry, PathsComeFromTheXdgFoldersOrTheHomeFolder) {
  ScopedEnv env;
  env.set("HOME", "/home/ann");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(autostart_entry_path("tolvaran"), fs::path("/home/ann/.config/autostart/works.ostrel.tolvaran.desktop"));
  EXPECT_EQ(autostart_log_path("Tolvaran"), fs::path("/home/ann/.local/state/Tolvaran/autostart.log"));
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_STATE_HOME", "relative/ignored");
  EXPECT_EQ(autostart_entry_path("acme"), fs::path("/cfg/autostart/works.ostrel.acme.desktop"));
  EXPECT_EQ(autostart_log_path("Acme"), fs::path("/home/ann/.local/state/Acme/autostart.log"));
}

TEST(JobDescription, TheBlocksAndTheUserId) {
  EXPECT_EQ(keepalive_always_block.size(), 32u);
  EXPECT_EQ(keepalive_failure_block.size(), 90u);
  EXPECT_EQ(background_type_block.size(), 54u);
  EXPECT_EQ(standard_type_block.size(), 52u);
  EXPECT_EQ(uid_text(), std::to_string(::getuid()));
}

TEST(JobDescription, TheWholeTextWithTheStateDirectoryAndEscapedValues) {
  EXPECT_EQ(login_item_plist("tolvaran", "/Apps/A&B <x>.app/Contents/MacOS/tolvaran-agent", "/s \"d\"",
                             "/Users/ann/Library/Logs/Tolvaran/launchd.log", std::nullopt),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "    <key>Label</key>\n"
            "    <string>works.ostrel.tolvaran</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "      <string>/Apps/A&amp;B &lt;x&gt;.app/Contents/MacOS/tolvaran-agent</string>\n"
            "      <string>--state-dir</string>\n"
            "      <string>/s &quot;d&quot;</string>\n"
            "      <string>run</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <dict>\n"
            "      <key>SuccessfulExit</key>\n"
            "      <false/>\n"
            "    </dict>\n"
            "    <key>ProcessType</key>\n"
            "    <string>Standard</string>\n"
            "    <key>AssociatedBundleIdentifiers</key>\n"
            "    <string>works.ostrel.tolvaran</string>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/Users/ann/Library/Logs/Tolvaran/launchd.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/Users/ann/Library/Logs/Tolvaran/launchd.log</string>\n"
            "  </dict>\n"
            "</plist>\n");
  const std::string plain = login_item_plist("acme", "/x", std::nullopt, "/l", "com.example.acme");
  EXPECT_EQ(plain.find("--state-dir"), std::string::npos);
  EXPECT_NE(plain.find("    <key>AssociatedBundleIdentifiers</key>\n    <string>com.example.acme</string>\n"),
            std::string::npos);
}

TEST(JobDescription, MendReplacesEveryOldBlockAndOtherwiseWritesNothing) {
  TempDir dir("tolvaran-mend");
  const fs::path job = dir.path() / "works.ostrel.tolvaran.plist";
  EXPECT_EQ(mend_plist(job, keepalive_always_block, keepalive_failure_block).value(), false);
  EXPECT_FALSE(fs::exists(job));

  const std::string old_text = "a\n    " + std::string(keepalive_always_block) + "\nb\n    " +
                               std::string(keepalive_always_block) + "\n";
  put_file(job, old_text);
  EXPECT_EQ(mend_plist(job, keepalive_always_block, keepalive_failure_block).value(), true);
  EXPECT_EQ(slurp(job), "a\n    " + std::string(keepalive_failure_block) + "\nb\n    " +
                            std::string(keepalive_failure_block) + "\n");
  struct stat before {};
  ASSERT_EQ(::stat(job.c_str(), &before), 0);
  EXPECT_EQ(mend_plist(job, keepalive_always_block, keepalive_failure_block).value(), false);
  struct stat after {};
  ASSERT_EQ(::stat(job.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Not UTF-8, or longer than 64 KiB: left as it is.
  for (const std::string& text :
       {std::string("\xff") + std::string(keepalive_always_block),
        std::string(keepalive_always_block) + std::string(65536, ' ')}) {
    put_file(job, text);
    EXPECT_EQ(mend_plist(job, keepalive_always_block, keepalive_failure_block).value(), false);
    EXPECT_EQ(slurp(job), text);
  }
}

}  // namespace
}  // namespace tolvaran::loginitem
