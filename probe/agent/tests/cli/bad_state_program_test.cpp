// The built program on a state folder it cannot use: an empty --state-dir, a history.db that is no
// database, an identity.json that is no JSON. Every command that stops on one says so in a line
// that names what to mend, ends with its status and leaves the bad file as it was. Each command
// runs in a network namespace of its own with nothing up in it, so that `run` and `enrol` reach
// nothing even if they went on.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/child_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/wire/identity.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

constexpr int no_namespace = 77;

struct Ran {
  int status = -1;  // -1: it did not end by itself within the limit, or it could not start
  std::string out, err;
};

// Runs the agent with `args` in a new network namespace, in the folder `cwd`, with HOME set to
// `home`, standard input empty and its output kept in files of `files`.
Ran agent(std::vector<std::string> args, const fs::path& home, const fs::path& cwd, const fs::path& files) {
  args.insert(args.begin(), TOLVARAN_AGENT_PROGRAM);
  test_support::CStrings argp(std::move(args));
  test_support::CStrings envp = test_support::child_environment(home, {"XDG_", "DISPLAY=", "WAYLAND_DISPLAY="});
  const fs::path out = files / "stdout";
  const fs::path err = files / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(no_namespace);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argp.data()[0], argp.data(), envp.data());
    ::_exit(127);
  }
  Ran ran;
  if (pid < 0) return ran;
  ran.status = test_support::wait_exit(pid, std::chrono::seconds(60));
  ran.out = slurp(out);
  ran.err = slurp(err);
  return ran;
}

enum class Fault { empty_folder, history, identity };

struct Row {
  std::vector<std::string> args;
  Fault fault;
  int status;
  // The line's sentence; the bad file's path follows it after ": ".
  std::string sentence;
};

class BadStateProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(crypto::init().has_value()); }

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(cwd);
  }

  // A state folder with an enrolled identity, so that `unenrol` reaches the history.
  void make_state() {
    fs::remove_all(state);
    fs::create_directories(state);
    identity::SecretKey secret{};
    secret.fill(7);
    identity::Salt salt{};
    salt.fill(9);
    const auto id = identity::Identity::from_parts(StateDir(state), secret, salt, "d_TEST", "https://127.0.0.1:9");
    put_file(state / "identity.key", std::string(secret.begin(), secret.end()));
    put_file(state / "identity.json", id.meta().to_json());
  }

  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path cwd = dir.path() / "cwd";
  fs::path state = dir.path() / "state";
  fs::path saved_report = dir.path() / "report.json";
};

TEST_F(BadStateProgram, EachCommandNamesWhatToMendAndEndsWithItsStatus) {
  // A support report of this computer, for `support send` to refuse before it sends.
  make_state();
  const Ran collected = agent({"support", "collect", "--description", "the line drops at night", "--output",
                               saved_report.string(), "--state-dir", state.string()},
                              home, cwd, dir.path());
  if (collected.status == no_namespace) GTEST_SKIP() << "no network namespace for this test (needs root)";
  ASSERT_EQ(collected.status, 0) << collected.err;

  const std::string empty(cli::empty_state_dir_text);
  const std::string not_a_database = "sqlite: file is not a database";
  const std::string not_json = "expected ident at line 1 column 1";
  // `uninstall` is left to the dispatch's own test: it would take a program away if it went on.
  const Row rows[] = {
      {{"run", "--headless"}, Fault::empty_folder, 2, empty},
      {{"status"}, Fault::empty_folder, 2, empty},
      {{"enrolled"}, Fault::empty_folder, 2, empty},
      {{"live"}, Fault::empty_folder, 2, empty},
      {{"doctor"}, Fault::empty_folder, 2, empty},
      {{"report"}, Fault::empty_folder, 2, empty},
      {{"report", "--text"}, Fault::empty_folder, 2, empty},
      {{"support", "collect", "--description", "the line drops at night"}, Fault::empty_folder, 2, empty},
      {{"support", "send", "--file", saved_report.string(), "--consent"}, Fault::empty_folder, 2, empty},
      {{"mcp"}, Fault::empty_folder, 2, empty},
      {{"enrol", "--code", "ACDE-FHJK", "--sink", "https://127.0.0.1:9"}, Fault::empty_folder, 2, empty},
      {{"unenrol", "--yes"}, Fault::empty_folder, 2, empty},
      {{"skill", "status"}, Fault::empty_folder, 2, empty},
      {{"autostart", "status"}, Fault::empty_folder, 2, empty},
      {{"update"}, Fault::empty_folder, 2, empty},
      {{"updates", "status"}, Fault::empty_folder, 2, empty},
      {{"brand"}, Fault::empty_folder, 2, empty},
      {{"bundle", "--info-plist"}, Fault::empty_folder, 2, empty},

      {{"run", "--headless"}, Fault::history, 1, "cannot start: " + not_a_database},
      {{"status"}, Fault::history, 1, "store: " + not_a_database},
      {{"report"}, Fault::history, 1, "Cannot read the local history"},
      {{"report", "--text"}, Fault::history, 1, "cannot read the local history: " + not_a_database},
      {{"unenrol", "--yes"}, Fault::history, 1, "could not leave: store: " + not_a_database},
      {{"updates", "status"}, Fault::history, 1, "updates: " + not_a_database},

      {{"run", "--headless"}, Fault::identity, 1, "cannot start: " + not_json},
      {{"status"}, Fault::identity, 1, "identity: " + not_json},
      {{"enrolled"}, Fault::identity, 1, "identity: " + not_json},
      {{"report", "--text"}, Fault::identity, 1, "identity: " + not_json},
      {{"unenrol", "--yes"}, Fault::identity, 1, "identity: " + not_json},
      {{"enrol", "--code", "ACDE-FHJK", "--sink", "https://127.0.0.1:9"}, Fault::identity, 1,
       "enrolment failed: identity: " + not_json},
      {{"support", "send", "--file", saved_report.string(), "--consent"}, Fault::identity, 1,
       "Cannot read this device's enrollment: " + not_json},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    std::string trace = row.fault == Fault::empty_folder ? "empty folder:"
                        : row.fault == Fault::history    ? "history.db:"
                                                         : "identity.json:";
    for (const std::string& a : args) trace += " " + a;
    SCOPED_TRACE(trace);

    make_state();
    fs::path bad;
    if (row.fault == Fault::history) {
      bad = state / "history.db";
      put_file(bad, "these bytes are no database: no header, no pages, only a line of text that is long enough");
    } else if (row.fault == Fault::identity) {
      bad = state / "identity.json";
      put_file(bad, "garbage{");
    }
    const std::string before = bad.empty() ? "" : slurp(bad);
    args.insert(args.end(), {"--state-dir", row.fault == Fault::empty_folder ? "" : state.string()});

    const Ran ran = agent(args, home, cwd, dir.path());
    EXPECT_EQ(ran.status, row.status) << ran.err;
    if (row.fault == Fault::empty_folder) {
      EXPECT_EQ(ran.err, row.sentence + "\n");
      EXPECT_EQ(ran.out, "");
      // Nothing was read from or written into the folder it started in.
      EXPECT_TRUE(fs::is_empty(cwd));
    } else {
      // The last line: `run` logs it after its earlier lines, the others print it alone.
      EXPECT_THAT(ran.err, EndsWith(row.sentence + ": " + bad.string() + "\n"));
      EXPECT_EQ(slurp(bad), before);
    }
    fs::remove_all(cwd);
    fs::create_directories(cwd);
  }
}

}  // namespace
}  // namespace tolvaran
