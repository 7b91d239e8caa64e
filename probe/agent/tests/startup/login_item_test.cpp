/*
 * Tests for the text of the autostart entry and the paths it is kept under. Arguments are escaped
 * into an Exec line, wrapped into a whole entry, read back, and put into an existing entry in
 * place of its old line. The rule that ties these together is the round trip: what the writer puts
 * into the Exec line, the reader must return unchanged, through both the quoting of arguments and
 * the escapes of the file format.
 */
#include "tolvaran/agent/startup/login_item.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/scoped_env.hpp"

namespace tolvaran::loginitem {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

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
    // The path serves as both program and state folder, so it is tried at the start of the line
    // and in the middle: path, --state-dir, path, run.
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
  // The dollar sign forces quotes and takes one backslash inside them, which the file format then
  // doubles, so two stand in the file.
  EXPECT_EQ(exec_argument("/a$b").value(), "\"/a\\\\$b\"");
  // A percent sign starts a field code, so it is doubled, but it needs no quotes.
  EXPECT_EQ(exec_argument("/100%").value(), "/100%%");
  // Without the quotes an empty argument would vanish from the line and the later ones would move
  // up.
  EXPECT_EQ(exec_argument("").value(), "\"\"");
}

TEST(AutostartEntry, AControlCharacterWithoutAnEscapeCannotBeWritten) {
  // Newline, tab and carriage return are control characters too, but they have escapes and pass
  // the round trip above; these three have none.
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
    // Empty when the text has no usable Exec line, which includes one whose quote is never closed.
    std::optional<std::vector<std::string>> args;
  };
  using V = std::vector<std::string>;
  // In the case with many backslashes the file holds four, a space, then two and a quote. The
  // string escapes halve them to two, a space, and one before the quote; the quoting then leaves
  // one backslash, a space and a bare quote.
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

// Only the entry's own first Exec line changes; every other byte stays, a carriage return too.
TEST(AutostartEntry, WithExecReplacesTheOneLineTheReaderReads) {
  const std::vector<std::string> args{"/bin/sh", "/a b/start-app.sh", "x"};
  const std::string exec = "Exec=/bin/sh \"/a b/start-app.sh\" x";
  struct Case {
    std::string text;
    // Empty where the entry's own group has no Exec line to replace, so with_exec must return an
    // error.
    std::optional<std::string> mended;
  };
  // The new line is written in the plain form, without the old one's leading space or the spaces
  // around "=". The line ending is kept as found: a carriage return stays, and a last line without
  // a newline gets none.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/old run\nHidden=true\n", "[Desktop Entry]\n" + exec + "\nHidden=true\n"},
      {"#c\r\n[Desktop Entry]\r\n Exec = /old\r\nExec=/second\r\n",
       "#c\r\n[Desktop Entry]\r\n" + exec + "\r\nExec=/second\r\n"},
      {"[Desktop Action a]\nExec=/a\n[Desktop Entry]\nExec=/old", "[Desktop Action a]\nExec=/a\n[Desktop Entry]\n" + exec},
      {"[Desktop Entry]\nName=x\n", std::nullopt},
      {"[Other]\nExec=/old\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto mended = with_exec(c.text, args);
    EXPECT_EQ(mended ? std::optional<std::string>(*mended) : std::nullopt, c.mended) << c.text;
    if (mended) {
      EXPECT_EQ(desktop_exec_arguments(*mended), args);
    }
  }
  EXPECT_EQ(with_exec("[Desktop Entry]\nName=x\n", args).error().text(), "the entry has no Exec key");
}

TEST(AutostartEntry, PathsComeFromTheXdgFoldersOrTheHomeFolder) {
  ScopedEnv env;
  env.set("HOME", "/home/ann");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(autostart_entry_path("tolvaran"), fs::path("/home/ann/.config/autostart/works.ostrel.tolvaran.desktop"));
  EXPECT_EQ(autostart_log_path("Tolvaran"), fs::path("/home/ann/.local/state/Tolvaran/autostart.log"));
  env.set("XDG_CONFIG_HOME", "/cfg");
  // A relative path in an XDG variable is ignored, so the log stays under the home folder even
  // though the variable is set.
  env.set("XDG_STATE_HOME", "relative/ignored");
  EXPECT_EQ(autostart_entry_path("acme"), fs::path("/cfg/autostart/works.ostrel.acme.desktop"));
  EXPECT_EQ(autostart_log_path("Acme"), fs::path("/home/ann/.local/state/Acme/autostart.log"));
}

}  // namespace
}  // namespace tolvaran::loginitem
