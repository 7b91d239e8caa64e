// `update` against a fake running agent that holds agent.lock and answers update-request.json on
// its own thread, on a fake clock; and `updates` on meta `updates_allowed`.
#include "tolvaran/agent/cli/update_command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/fake_agent.hpp"
#include "support/test_files.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/core/wire/updateask.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;
using test_support::FakeAgent;
using State = updateask::State;

constexpr double start = 1'700'000'000.0;

// One answer without its request id and time, which `agent()` adds once a request has been taken.
struct Say {
  State state;
  std::optional<std::string> version;
  std::string message;
};

class UpdateCommand : public ::testing::Test {
 protected:
  // `ops` is read at the call, so a test with a running agent sets `ops.pause` first. The streams
  // gather text over several calls, so a test that calls this twice empties the one it compares.
  int update() { return update_command("Tolvaran", StateDir(dir.path()), out, err, ops); }
  bool request_file() const { return fs::exists(dir.path() / "update-request.json"); }

  // An agent that takes the request on its first turn, if `takes`, and then says one answer a turn.
  FakeAgent::Turn agent(bool takes, std::vector<Say> says) {
    // Holds its own copy of the answers and the turn count, hence `mutable`, but reaches the
    // fixture through `this`, so the fixture has to outlive the FakeAgent.
    return [this, takes, says, turn = std::size_t{0}](double now) mutable {
      if (turn++ == 0) {
        if (!takes) return;
        auto got = updateask::take(StateDir(dir.path()), static_cast<std::int64_t>(now));
        ASSERT_TRUE(got.request);
        taken.push_back(*got.request);
      }
      // `turn` was already raised above, so the first turn both takes the request and says
      // `says[0]`. With two answers, the second turn says `says[1]` and the third stops here,
      // leaving the last answer standing. An agent that does not take also ends here, as `taken`
      // stays empty.
      if (taken.empty() || turn > says.size()) return;
      const Say& say = says[turn - 1];
      // The id comes from the front of `taken`, so a test that runs several agents clears the list
      // in between; otherwise this would answer an earlier request.
      ASSERT_TRUE(updateask::write_answer(
          StateDir(dir.path()), {taken.front().id, static_cast<std::int64_t>(now), say.state, say.version, say.message}));
    };
  }

  test_support::TempDir dir;
  clock::ManualSource clocks{start, 100.0};
  // Built from `clocks`, so it has to be declared after it: members are initialised in order of
  // declaration.
  UpdateOps ops = UpdateOps::real(clocks);
  std::vector<updateask::Request> taken;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(UpdateCommand, WithNoAgentNothingIsAskedOrWritten) {
  const std::string said = "Tolvaran is not running, so nothing was updated. Start it and run this again.\n";
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(err.str(), said);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A lock file that nobody holds: granted, so no agent runs.
  { std::ofstream(dir.path() / "agent.lock") << "4242\n"; }
  err.str("");
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(err.str(), said);
  EXPECT_FALSE(request_file());
  EXPECT_EQ(out.str(), "");
}

TEST_F(UpdateCommand, EachFinalAnswerHasItsWords) {
  struct Case {
    std::vector<Say> says;
    int status;
    std::string out;
    std::string err;
  };
  const std::string asking = "Asking the running Tolvaran to update...\n";
  // The agent's message becomes a sentence of its own: "disk full" gets a capital and a full stop,
  // a closing "!" is kept as it is, and a message of blanks is dropped. Installing said twice
  // prints one line, and a missing version has its own wording.
  const Case cases[] = {
      {{{State::checking, {}, ""}, {State::failed, {}, "disk full"}}, 1, asking, "Tolvaran was not updated. Disk full.\n"},
      {{{State::failed, {}, " \t "}}, 1, asking, "Tolvaran was not updated.\n"},
      {{{State::failed, {}, "no answer from the sink!"}}, 1, asking,
       "Tolvaran was not updated. No answer from the sink!\n"},
      {{{State::current, {}, ""}}, 0, asking + "Tolvaran is up to date.\n", ""},
      {{{State::current, "0.1.81", ""}}, 0, asking + "Tolvaran 0.1.81 is the newest version.\n", ""},
      {{{State::installing, "0.2.0", ""}, {State::installing, "0.2.0", ""}, {State::installed, "0.2.0", ""}},
       0,
       asking + "Installing 0.2.0...\nUpdated to 0.2.0.\n",
       ""},
      {{{State::installing, {}, ""}, {State::installed, {}, ""}}, 0, asking + "Installing the update...\nUpdated.\n",
       ""},
  };
  for (const Case& c : cases) {
    out.str("");
    err.str("");
    taken.clear();
    FakeAgent running(dir.path(), clocks, agent(true, c.says));
    // Set again in each pass, because the pause of the pass before came from a FakeAgent that is
    // already gone.
    ops.pause = running.pause();
    EXPECT_EQ(update(), c.status) << c.out;
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].from, "cli");
  }
}

TEST_F(UpdateCommand, AnUntakenRequestIsWithdrawnAfter30s) {
  // A stale answer to some earlier request is not this request's.
  ASSERT_TRUE(updateask::write_answer(StateDir(dir.path()), {"00000000000000ff", 1, State::installed, "0.2.0", ""}));
  // The agent holds the lock, so the command does ask, but the request lies untaken until the
  // command removes it itself.
  FakeAgent running(dir.path(), clocks, agent(false, {}));
  ops.pause = running.pause();
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(err.str(), "The running Tolvaran did not take the request within 30 s; nothing was changed.\n");
  EXPECT_FALSE(request_file());
  EXPECT_GT(clocks.wall() - start, 30.0);
  EXPECT_LE(clocks.wall() - start, 30.5);
}

TEST_F(UpdateCommand, ATakenRequestWithoutAnAnswerEndsWithTheVersionHint) {
  // Takes on the first turn and, with no answers to say, is silent from then on. The 150 s run
  // from the look that finds the request taken, not from the asking.
  FakeAgent running(dir.path(), clocks, agent(true, {}));
  ops.pause = running.pause();
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(err.str(),
            "The running Tolvaran took the request and has not answered. `tolvaran-agent --version` says which "
            "version is installed.\n");
  // Seen taken at the first look after the agent's turn.
  EXPECT_GT(clocks.wall() - start, 150.25);
  EXPECT_LE(clocks.wall() - start, 150.75);
}

TEST_F(UpdateCommand, AnInstallWithoutAFinalAnswerIsGivenUpAfter420s) {
  struct Case {
    std::optional<std::string> version;
    std::string said;
  };
  const Case cases[] = {
      {"0.2.0", "Tolvaran has not said how installing 0.2.0 went. `tolvaran-agent --version` says which version is "
                "installed.\n"},
      {std::nullopt,
       "Tolvaran has not said how the install went. `tolvaran-agent --version` says which version is installed.\n"},
  };
  for (const Case& c : cases) {
    err.str("");
    taken.clear();
    // The clock runs on from one case to the next, so the wait is measured from here and not from
    // `start`.
    const double from = clocks.wall();
    FakeAgent running(dir.path(), clocks, agent(true, {{State::checking, {}, ""}, {State::installing, c.version, ""}}));
    ops.pause = running.pause();
    EXPECT_EQ(update(), 1);
    EXPECT_EQ(err.str(), c.said);
    // Installing first seen half a second in; the 150 s without an answer no longer apply.
    EXPECT_GT(clocks.wall() - from, 420.5);
    EXPECT_LE(clocks.wall() - from, 421.0);
  }
}

TEST(UpdatesCommand, TurnsUnattendedUpdatesOnAndOff) {
  test_support::TempDir dir;
  auto run = [&](std::string_view verb, std::string& said) {
    std::ostringstream out, err;
    const int status = updates_command(StateDir(dir.path()), verb, out, err);
    said = out.str() + err.str();
    return status;
  };
  const std::string on = "updates install automatically, and when your provider or household asks\n";
  const std::string off = "updates are turned off: nothing installs without you\n";
  std::string said;
  EXPECT_EQ(run("status", said), 0);
  EXPECT_EQ(said, on);
  // Verbs are matched exactly: capitals here and a leading blank at the end both give status 2.
  EXPECT_EQ(run("OFF", said), 2);
  EXPECT_EQ(said, "updates: on | off | status\n");
  EXPECT_EQ(run("off", said), 0);
  EXPECT_EQ(said, off);
  EXPECT_EQ(run("status", said), 0);
  EXPECT_EQ(said, off);
  {
    // Looks past the command at what is stored; the block ends this handle before `on` opens the
    // database again.
    auto store = store::Store::open(dir.path() / "history.db");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->meta_get(store::meta_key::updates_allowed).value(), std::optional<std::string>("off"));
  }
  EXPECT_EQ(run("on", said), 0);
  EXPECT_EQ(said, on);
  EXPECT_EQ(run(" on", said), 2);
}

}  // namespace
}  // namespace tolvaran::cli
