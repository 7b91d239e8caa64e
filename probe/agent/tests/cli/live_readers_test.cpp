// Every program part that reads the running agent's live.json (`status` and `live`, `doctor`, report
// gathering, the support report) takes it through the one reader, so a file that one of them
// refuses, each of them refuses: too large, a link, a named pipe.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/doctor_pieces.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/cli/status.hpp"
#include "tolvaran/agent/doctor/doctor.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/report/gather.hpp"
#include "tolvaran/core/support/collect.hpp"
#include "tolvaran/core/testing/fake_agent_service.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

constexpr std::int64_t now = 1700000000;
constexpr std::string_view unreadable = "The agent's live snapshot is there but cannot be read.";
constexpr std::string_view not_json = "The agent's live snapshot is there but is not valid JSON.";

enum class Fixture { missing, good, too_large, link, fifo, not_json };

void make(Fixture fixture, const fs::path& folder) {
  const StateDir state(folder);
  const fs::path path = state / StateDir::live;
  const std::string good = live::LiveFile::start(static_cast<double>(now)).to_json();
  switch (fixture) {
    case Fixture::missing: break;
    case Fixture::good: put_file(path, good); break;
    // A JSON document one byte longer than the cap.
    case Fixture::too_large: put_file(path, "\"" + std::string(StateDir::live.cap - 1, 'x') + "\""); break;
    case Fixture::link:
      put_file(folder / "elsewhere.json", good);
      fs::create_symlink(folder / "elsewhere.json", path);
      break;
    case Fixture::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Fixture::not_json: put_file(path, "{\"t\":"); break;
  }
}

// What each reader made of the file.
struct Seen {
  bool running = false;         // `status` and `doctor`
  int live_exit = 0;            // the `live` command
  bool doctor_blocked = false;  // the doctor took the blocked list
  std::string gathered;         // "value", "none" or the report's sentence
  std::string support;          // the support report's word for the file

  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{running " << s.running << ", live " << s.live_exit << ", blocked " << s.doctor_blocked << ", "
            << s.gathered << ", " << s.support << "}";
}

Seen seen(const fs::path& folder) {
  Seen s;
  std::ostringstream out, err;
  // An agent holds the lock, so what the snapshot's reader makes of the file decides.
  platform::FakeAgentService locked;
  locked.running_answer = true;
  EXPECT_EQ(cli::status_command("Tolvaran", StateDir(folder), out, err, locked), 0) << err.str();
  const std::string text = out.str();
  auto status = json::parse(std::string_view(text).substr(text.find('{')));
  EXPECT_TRUE(status.has_value()) << text;
  s.running = status && status->find("running") != nullptr && status->find("running")->as_bool();
  EXPECT_EQ(s.running, live::present(StateDir(folder)));

  std::ostringstream live_out, live_err;
  s.live_exit = cli::live_command(StateDir(folder), live_out, live_err);
  s.doctor_blocked = doctor::live_blocked(StateDir(folder)).has_value();

  auto gathered = reportfile::read_live(StateDir(folder));
  s.gathered = !gathered ? gathered.error().text() : *gathered ? "value" : "none";

  auto report = support::collect(StateDir(folder), folder / "logs", "0.1.81", "connection", "The line drops often.", 1, now);
  EXPECT_TRUE(report.has_value());
  if (report) {
    for (const support::FileStatus& f : report->agent->files) {
      if (f.name == "live") s.support = f.status.word();
    }
  }
  return s;
}

TEST(LiveReaders, EveryReaderRefusesTheSameFilesAlike) {
  ASSERT_TRUE(crypto::init().has_value());  // `status` makes the identity
  struct Case {
    Fixture fixture;
    Seen want;
  };
  const Case cases[] = {
      {Fixture::missing, {false, 1, false, "none", "missing"}},
      {Fixture::good, {true, 0, true, "value", "included"}},
      {Fixture::too_large, {true, 1, false, std::string(unreadable), "invalid"}},
      {Fixture::link, {true, 1, false, std::string(unreadable), "unreadable"}},
      {Fixture::fifo, {true, 1, false, std::string(unreadable), "invalid"}},
      {Fixture::not_json, {true, 0, false, std::string(not_json), "invalid"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make(c.fixture, dir.path());
    EXPECT_EQ(seen(dir.path()), c.want) << static_cast<int>(c.fixture);
  }
}

TEST(LiveReaders, TheOneReaderSaysWhyItTookNothing) {
  const std::pair<Fixture, std::optional<live::Unread>> cases[] = {
      {Fixture::missing, live::Unread::missing},     {Fixture::good, std::nullopt},
      {Fixture::too_large, live::Unread::too_large}, {Fixture::link, live::Unread::unreadable},
      {Fixture::fifo, live::Unread::not_regular},    {Fixture::not_json, live::Unread::not_json},
  };
  for (const auto& [fixture, want] : cases) {
    TempDir dir;
    make(fixture, dir.path());
    auto read = live::read_value(StateDir(dir.path()));
    EXPECT_EQ(read ? std::nullopt : std::optional(read.error()), want) << static_cast<int>(fixture);
  }
  // A snapshot of exactly the cap is taken whole.
  TempDir dir;
  put_file(StateDir(dir.path()) / StateDir::live, "\"" + std::string(StateDir::live.cap - 2, 'x') + "\"");
  EXPECT_TRUE(live::read_value(StateDir(dir.path())).has_value());
}

}  // namespace
}  // namespace tolvaran
