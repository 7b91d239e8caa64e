// Host facts: the name, time-zone and state-directory rules, and the Linux host over fixtures.
#include "tolvaran/core/platform/host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "support/test_files.hpp"
#include "tolvaran/core/platform/linux/host.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::platform {
namespace {

using test_support::put_file;
using test_support::TempDir;

TEST(HostName, ComputerNameRule) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The name is cut at the first NUL and at the first dot, and `localhost` in any case counts as
  // no name. So `localhost.localdomain` first becomes `localhost` and then nothing. The row with
  // the NUL gives its length, 7, because a string built from the bare literal would stop at `pi`.
  // The byte FF is not UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"MacBook-Pro.local", "MacBook-Pro"},
      {"LOCALHOST", ""},
      {"localhost.localdomain", ""},
      {"  build-box  ", "build-box"},
      {std::string("pi\0junk", 7), "pi"},
      {"caf\xC3\xA9-\xFF.lan", "caf\xC3\xA9-\xEF\xBF\xBD"},
      {std::string(100, 'h'), std::string(64, 'h')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_name_of(c.raw), c.want) << c.raw;
  // All 256 bytes count when there is no NUL among them.
  EXPECT_EQ(computer_name_of(std::string(256, 'x')), std::string(64, 'x'));
}

TEST(HostName, ShortHostDropsControlCharactersAndCountsCharacters) {
  // The literals are split because a hex escape takes in every hex digit that follows: `\x7fc`
  // would be a single escape. C2 85 is one control character of two bytes, and both must go.
  EXPECT_EQ(short_host("a\tb\x7f" "c\xC2\x85" "d", 10), "abcd");
  // The limit counts characters: three of two bytes each, cut to 2, leave four bytes.
  EXPECT_EQ(short_host("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(short_host("abc", 0), "");
}

// Sets TZ for one test and puts the earlier value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // empty `old_` means TZ was not set at all, which is not the same as set to an empty text.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  // An unset TZ is unset again, not set to empty, and tzset makes the C library take up the
  // restored zone. The constructor makes no such call, so the code under test has to notice a
  // changed TZ by itself.
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(HostTimeZone, OffsetsEastOfUtc) {
  struct Case {
    const char* tz;
    std::int32_t want;
  };
  // In a POSIX TZ text the sign counts west of UTC, the reverse of the result. `IST-5:30` is thus
  // 5 * 3600 + 30 * 60 = 19800 seconds east, and `PST8` is -8 * 3600 = -28800.
  for (const Case& c : {Case{"IST-5:30", 19800}, Case{"PST8", -28800}, Case{"UTC0", 0}}) {
    ScopedTz scope(c.tz);
    EXPECT_EQ(tz_offset_at(1.7e9), c.want) << c.tz;
  }
  ScopedTz scope("PST8");
  // These test for no answer, not for an offset of 0, which UTC gives as a real value. A time of
  // 1e300 is beyond any 64-bit integer, and converting such a double is undefined behaviour in
  // C++, so the range has to be checked first.
  EXPECT_FALSE(tz_offset_at(-1));
  EXPECT_FALSE(tz_offset_at(1e300));
}

TEST(HostTimeZone, TheLinuxHostReadsItsClockAndAChangedZone) {
  clock::ManualSource clock(1.7e9, 1000);
  LinuxHost::Options options;
  // The host gets a pointer, so the clock must outlive it, and the later set_wall is seen by the
  // same host.
  options.clock = &clock;
  LinuxHost host(options);
  {
    // This scope closes before the next one opens, so the second saves the original TZ and not
    // `PST8`. One host answers for both zones, which rules out an offset kept from the first call.
    ScopedTz scope("PST8");
    EXPECT_EQ(host.tz_offset_s(), -28800);
  }
  ScopedTz scope("IST-5:30");
  EXPECT_EQ(host.tz_offset_s(), 19800);
  clock.set_wall(-5);
  EXPECT_FALSE(host.tz_offset_s());
}

TEST(HostOsRelease, VersionIdValues) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The value may be bare or in single or double quotes, and a backslash inside double quotes
  // escapes a quote or another backslash. The key must match whole, so `VERSION_IDS` does not
  // count, and of two assignments the last wins.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='3.19'\n", "3.19"},
      {"VERSION_ID=\"a \\\"b\\\" \\\\c\"\n", "a \"b\" \\c"},
      {"ID=arch\nBUILD_ID=rolling\n", ""},
      {"# VERSION_ID=1\nVERSION_IDS=2\n", ""},
      {"VERSION_ID=1\nVERSION_ID=2\n", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_release_value(c.text, "VERSION_ID"), c.want) << c.text;
}

TEST(HostOsRelease, TheFirstReadableFileAnswers) {
  TempDir dir;
  const auto etc = dir.path() / "etc-os-release";
  const auto lib = dir.path() / "lib-os-release";
  LinuxHost::Options options;
  options.os_release = {etc, lib};
  LinuxHost host(options);
  // With neither file there the answer is empty, not an error. The same host finds the files
  // written later, so the answer cannot be fixed when the host is built.
  EXPECT_EQ(host.os_version(), "");
  put_file(lib, "VERSION_ID=\"12\"\n");
  EXPECT_EQ(host.os_version(), "12");
  // /etc's file is usually a link into /usr/lib.
  std::filesystem::create_symlink(lib, etc);
  EXPECT_EQ(host.os_version(), "12");
  // This removes the link and leaves its target. An ordinary write through the link would change
  // the second file instead of creating the first.
  std::filesystem::remove(etc);
  // A readable file without the key answers empty; the next file is not asked.
  put_file(etc, "ID=debian\n");
  EXPECT_EQ(host.os_version(), "");
}

// Both lambdas hold copies, so the HomeEnv stays valid after the arguments are gone. A variable
// set to an empty text is returned as such, and only a missing one gives nullopt; the tables below
// need both.
HomeEnv env_of(std::map<std::string, std::string> vars, std::optional<std::string> passwd) {
  return HomeEnv{[vars](const char* name) -> std::optional<std::string> {
                   auto it = vars.find(name);
                   if (it == vars.end()) return std::nullopt;
                   return it->second;
                 },
                 [passwd] { return passwd; }};
}

TEST(HostStateDir, XdgDataHomeThenHomeThenThePasswordDatabase) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> passwd;
    std::optional<std::string> want;
  };
  // XDG_DATA_HOME counts only when it is absolute; empty or relative, it is passed over as if
  // unset. It is enough without any home folder. An empty HOME leads on to the password database,
  // and an empty answer from there counts as no home either.
  const Case cases[] = {
      {{{"HOME", "/home/h"}}, "/home/pw", "/home/h/.local/share/Tolvaran"},
      {{{"HOME", "/home/h"}, {"XDG_DATA_HOME", "/data/x"}}, std::nullopt, "/data/x/Tolvaran"},
      {{{"HOME", "/home/h"}, {"XDG_DATA_HOME", "rel/x"}}, std::nullopt, "/home/h/.local/share/Tolvaran"},
      {{{"HOME", "/home/h"}, {"XDG_DATA_HOME", ""}}, std::nullopt, "/home/h/.local/share/Tolvaran"},
      {{{"HOME", ""}}, "/home/pw", "/home/pw/.local/share/Tolvaran"},
      {{}, "/home/pw", "/home/pw/.local/share/Tolvaran"},
      {{{"XDG_DATA_HOME", "/data/x"}}, std::nullopt, "/data/x/Tolvaran"},
      {{}, std::nullopt, std::nullopt},
      {{{"HOME", ""}, {"XDG_DATA_HOME", "relative"}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = state_dir_for("Tolvaran", env_of(c.vars, c.passwd));
    if (c.want) {
      ASSERT_TRUE(dir) << *c.want;
      EXPECT_EQ(dir->string(), *c.want);
    } else {
      // The streamed text is evaluated only when the assertion fails, that is when `dir` does hold
      // a path.
      ASSERT_FALSE(dir) << dir->string();
      EXPECT_EQ(dir.error().text(),
                "no home folder is known for this user, so there is no default state directory: name one with "
                "--state-dir");
    }
  }
}

TEST(HostFolders, HomeThenThePasswordDatabaseAndTheXdgFoldersWhenAbsolute) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> passwd;
    std::optional<std::string> home, config, state, data;
  };
  // Each XDG folder is settled on its own: with `/c` for the configuration and no home known, that
  // folder is found and the other three are not.
  const Case cases[] = {
      {{{"HOME", "/home/h"}}, "/home/pw", "/home/h", "/home/h/.config", "/home/h/.local/state", "/home/h/.local/share"},
      {{{"HOME", ""}}, "/home/pw", "/home/pw", "/home/pw/.config", "/home/pw/.local/state", "/home/pw/.local/share"},
      {{{"HOME", "/home/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "/d"}},
       std::nullopt, "/home/h", "/c", "/s", "/d"},
      {{{"HOME", "/home/h"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", "d"}}, std::nullopt,
       "/home/h", "/home/h/.config", "/home/h/.local/state", "/home/h/.local/share"},
      {{{"XDG_CONFIG_HOME", "/c"}}, std::nullopt, std::nullopt, "/c", std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Paths compare part by part, so `/a//b` equals `/a/b`; comparing them as text also catches a
  // doubled slash.
  auto text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return p->string();
  };
  for (const auto& c : cases) {
    const HomeEnv env = env_of(c.vars, c.passwd);
    EXPECT_EQ(text(home_folder_in(env)), c.home);
    EXPECT_EQ(text(config_folder_in(env)), c.config);
    EXPECT_EQ(text(state_folder_in(env)), c.state);
    EXPECT_EQ(text(data_folder_in(env)), c.data);
  }
}

TEST(HostDownloads, UserDirsValueForms) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The value must be in double quotes and begin with a slash or with `$HOME` as a whole name, so
  // `$HOMEX` is refused. The double slash matters because joining a path with an absolute one
  // drops the left side: `/home/h` joined with `/x` would be `/x`. The last assignment wins here
  // too.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/h/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", "/home/h/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "/home/h/a\"b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME//x\"\n", "/home/h/x"},  // never an absolute path by accident
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/h"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/h/b"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = user_dirs_value(c.text, "XDG_DOWNLOAD_DIR", "/home/h");
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want) << c.text;
  }
}

TEST(HostDownloads, TheUserDirsFileThenHomeDownloads) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto config = dir.path() / "config";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(config);
  // The configuration folder lies outside the home folder, so user-dirs.dirs is found only if
  // XDG_CONFIG_HOME is followed.
  const HomeEnv env = env_of({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}}, std::nullopt);
  // No file: the home folder's Downloads, whether it exists or not.
  EXPECT_EQ(downloads_folder_in(env), home / "Downloads");
  put_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  EXPECT_EQ(downloads_folder_in(env), home / "Incoming");
  // A file that names no download folder, or one too large to be a settings file, is passed over.
  put_file(config / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(downloads_folder_in(env), home / "Downloads");
  put_file(config / "user-dirs.dirs", std::string(70000, '#'));
  EXPECT_EQ(downloads_folder_in(env), home / "Downloads");
  // With no home folder there is nothing to fall back to, so the answer is nullopt and not a
  // relative `Downloads`.
  EXPECT_EQ(downloads_folder_in(env_of({}, std::nullopt)), std::nullopt);
}

TEST(HostStateDir, TheLinuxHostUsesItsEnvironment) {
  LinuxHost::Options options;
  // The given environment replaces that of the process, so the result does not depend on who runs
  // the test.
  options.env = env_of({{"HOME", "/home/h"}}, std::nullopt);
  LinuxHost host(options);
  EXPECT_EQ(host.default_state_dir("Tolvaran").value(), std::filesystem::path("/home/h/.local/share/Tolvaran"));
}

}  // namespace
}  // namespace tolvaran::platform
