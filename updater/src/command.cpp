/*
 * Runs outside programs within a time and size limit, opens a lock file, and answers questions
 * about code signing. run_command turns each way a run can end badly into a Failure and otherwise
 * returns the collected output. system_code_signing hands out one shared object that answers from
 * a build constant and does not look at the path it is given.
 */
#include "tolvaran/updater/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::updater {

Outcome<std::string> run_command(const std::string& program, const std::vector<std::string>& args,
                                 const CommandLimits& limits) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_bounded(argv, limits.deadline, limits.cap, RunOptions{.with_stderr = true, .raw = true});
  if (!run) {
    switch (run.error().kind) {
      case RunError::Kind::start: return std::unexpected(Failure(run.error().detail));
      case RunError::Kind::deadline: return std::unexpected(Failure(program + " timed out"));
      case RunError::Kind::over_cap:
        return std::unexpected(Failure(program + " output exceeded its size limit"));
      case RunError::Kind::never_closed:
        return std::unexpected(Failure(program + " left its output open after it ended"));
    }
  }
  // Checked before the exit status, so a program that fails with undecodable output is reported by
  // this text and not by its own message.
  if (!utf8::valid(run->text)) return std::unexpected(Failure("stream did not contain valid UTF-8"));
  if (!run->success) return std::unexpected(Failure(program + " failed: " + std::string(utf8::trim(run->text))));
  return std::move(run->text);
}

// Only opens or creates the file; no lock is taken here. O_NOFOLLOW refuses a symbolic link as the
// last component, and the type is checked on the open descriptor, so the check concerns the very
// file the caller receives.
Outcome<UniqueFd> open_lock(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(Failure(os_error(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Failure(os_error(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure("lock must be an ordinary file"));
  return fd;
}

bool valid_team_identifier(std::string_view team) {
  return team.size() == 10 && std::all_of(team.begin(), team.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

namespace {

class SystemCodeSigning final : public CodeSigning {
 public:
  Outcome<std::string> team_identifier(const std::filesystem::path&) override {
    if (!valid_team_identifier(TOLVARAN_TEAM_ID)) return std::unexpected(Failure("The app was built without its maker's signing identity."));
    return std::string(TOLVARAN_TEAM_ID);
  }
  Outcome<void> assess(const std::filesystem::path&) override { return {}; }
};

}  // namespace

CodeSigning& system_code_signing() {
  static SystemCodeSigning signing;
  return signing;
}

void clear_finder_info(const std::filesystem::path&) {}

}  // namespace tolvaran::updater
