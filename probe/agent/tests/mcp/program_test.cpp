// `tolvaran-agent mcp` as an assistant starts it: answers on standard output, a status at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_env.hpp"
#include "support/test_files.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::slurp;
using test_support::TempDir;

struct Ran {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
};

// Runs `tolvaran-agent mcp --state-dir STATE` with `input` as its standard input; when
// `close_reader`, the reading end of its output is closed before it starts.
Ran run_mcp(const fs::path& dir, const fs::path& state, const std::string& input, bool close_reader) {
  const fs::path in = dir / "stdin", err = dir / "stderr";
  put_file(in, input);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  test_support::CStrings envp = test_support::child_environment(dir / "home", {"XDG_DATA_HOME="});
  test_support::CStrings argv({TOLVARAN_AGENT_PROGRAM, "mcp", "--state-dir", state.string()});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (close_reader) ::close(out[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv.data()[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Ran ran;
  if (!close_reader) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) ran.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  if (rc != 0) return ran;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return ran;
}

TEST(McpProgram, AnswersAPingAndLeavesAMissingStateFolderUncreated) {
  TempDir dir{"mcp-program"};
  const fs::path state = dir.path() / "state";
  const Ran ran = run_mcp(dir.path(), state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", false);
  EXPECT_EQ(ran.status, 0) << slurp(dir.path() / "stderr");
  EXPECT_EQ(ran.out, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
  EXPECT_FALSE(fs::exists(state));
  // A tool that reads the history finds none there and creates nothing either.
  const Ran call = run_mcp(dir.path(), state,
                           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"history"}})" "\n", false);
  EXPECT_EQ(call.status, 0);
  EXPECT_FALSE(fs::exists(state));
}

TEST(McpProgram, AClosedOutputEndsItWithStatusOneNotASignal) {
  TempDir dir{"mcp-program"};
  const Ran ran = run_mcp(dir.path(), dir.path(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", true);
  EXPECT_EQ(ran.status, 1) << slurp(dir.path() / "stderr");
}

}  // namespace
}  // namespace tolvaran
