#include "tolvaran/agent/cli/uninstall.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <istream>
#include <ostream>
#include <system_error>
#include <vector>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/log/setup.hpp"
#include "tolvaran/agent/skill/skill.hpp"
#include "tolvaran/agent/startup/autostart.hpp"
#include "tolvaran/agent/startup/menu_entry.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/platform/host.hpp"

namespace tolvaran::cli {
namespace {

namespace fs = std::filesystem;

// The state directory as found at the start, its symbolic link not followed.
enum class History {
  absent,     // it cannot be examined
  deletable,  // a real directory at an absolute path, not named by --state-dir
  keep_only,  // anything else
};

History history_state(const StateDir& state_dir, bool named_by_option) {
  struct stat st {};
  if (::lstat(state_dir.folder().c_str(), &st) != 0) return History::absent;
  if (named_by_option || !state_dir.folder().is_absolute() || !S_ISDIR(st.st_mode)) return History::keep_only;
  return History::deletable;
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `inner` is `outer` or lies below it (component by component).
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The path with its links resolved as far as it exists, for comparing two folders.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  fs::path normal = (ec ? absolute : resolved).lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// The agent's own logs and the output file of the agent the autostart entry starts, under its
// name now and the one that earlier versions wrote ("launchd.log").
bool is_log_file_name(const std::string& name) {
  return StateDir::is_log_name(name) || name == "autostart.log" || name == "launchd.log";
}

// Deletes `folder` with everything in it, except the log folder when it lies inside (then the
// folders leading to it stay too) or the log files when the log folder is `folder` itself. Links
// are deleted, never followed.
std::error_code delete_keeping_log(const fs::path& folder, const fs::path& log_folder) {
  std::error_code ec;
  if (!within(log_folder, folder)) {
    fs::remove_all(folder, ec);
    return ec;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return ec;
  const bool is_log_folder = log_folder == folder;
  for (const fs::path& entry : entries) {
    if (is_log_folder) {
      if (is_log_file_name(entry.filename().string())) continue;
    } else if (within(log_folder, entry) && is_real_directory(entry)) {
      if (entry == log_folder) continue;
      if (auto failed = delete_keeping_log(entry, log_folder)) return failed;
      continue;
    }
    fs::remove_all(entry, ec);
    if (ec) return ec;
  }
  return {};
}

std::string error_text(const std::error_code& ec) { return os_error(ec.value()); }

// The first two lines of a text, each ending with a line feed.
std::string first_two_lines(std::string_view text) {
  std::string out;
  for (int n = 0; n < 2 && !text.empty(); ++n) {
    const auto end = text.find('\n');
    out.append(text.substr(0, end));
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

struct Target {
  fs::path path;
  bool folder = false;  // deleted with everything in it
};

struct Targets {
  std::vector<Target> list;
  bool program_kept = false;  // the program was not recognised as this product's
};

class Uninstall {
 public:
  Uninstall(const brand::BrandPack& brand, const UninstallRequest& request, const UninstallDeps& deps)
      : brand_(brand), request_(request), deps_(deps), out_(deps.terminal.output()), err_(deps.err) {}

  int run();

 private:
  int nothing_changed() {
    out_ << "Nothing was changed.\n" << std::flush;
    return 1;
  }
  void fail(const std::string& line) { err_ << line << '\n' << std::flush; }
  std::optional<int> leave(const std::string& service);
  std::optional<int> remove_login_item();
  std::optional<int> hold_agent_lock();
  Targets find_targets();
  bool delete_targets(const std::vector<Target>& targets);
  bool remove_skill_copies(const fs::path& home);
  bool remove_menu_entry();
  bool finish_history(History history, bool delete_history);

  const brand::BrandPack& brand_;
  const UninstallRequest& request_;
  const UninstallDeps& deps_;
  std::ostream& out_;
  std::ostream& err_;
  // The lock on agent.lock, held from the test that no agent runs until the deletions are done,
  // so that no agent starts from files being deleted. Closing the file lets it go.
  UniqueFd agent_lock_;
};

std::optional<int> Uninstall::leave(const std::string& service) {
  auto left = leave_from_cli(request_.state_dir, brand_.name, Console{out_, err_}, deps_.leave_ops);
  if (left) {
    out_ << first_two_lines(left->message) << std::flush;
    return std::nullopt;
  }
  // Not enrolled after all: there is nothing to leave.
  if (left.error() == 3) return std::nullopt;
  // Any other failure (also a lock that could not be tested) leaves this computer enrolled.
  fail(fmt::format("{} was not removed, so it can still leave {}: run this again.", brand_.name, service));
  return 1;
}

std::optional<int> Uninstall::remove_login_item() {
  autostart::Request login_item;
  login_item.verb = autostart::AutostartVerb::remove;
  login_item.name = brand_.name;
  login_item.slug = brand_.slug;
  login_item.executable = request_.executable;
  login_item.state_dir = request_.state_dir_option;
  login_item.lock_dir = request_.state_dir;
  const autostart::Answer answer = autostart::run(login_item, deps_.agent_service);
  std::ostream& to = answer.status == 0 ? out_ : err_;
  for (const std::string& line : answer.lines) to << line << '\n';
  to << std::flush;
  if (answer.status == 0) return std::nullopt;
  fail(fmt::format("{} was not stopped and unregistered, so nothing was deleted.", brand_.name));
  return 1;
}

std::optional<int> Uninstall::hold_agent_lock() {
  const fs::path lock_path = request_.state_dir / StateDir::agent_lock;
  // Never created here: a missing or unopenable lock file means no agent runs.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!lock) return std::nullopt;
  if (try_lock_exclusive(lock.get()) == 0) {
    agent_lock_ = std::move(lock);
    return std::nullopt;
  }
  std::optional<std::uint32_t> pid;
  if (::lseek(lock.get(), 0, SEEK_SET) == 0) {
    if (auto text = statefile::read_capped(lock.get(), 4096); text && !text->over) pid = platform::lock_pid(text->bytes);
  }
  fail(fmt::format("{} is still running{}, so nothing was deleted: quit it and run this again.", brand_.name,
                   pid ? fmt::format(" (pid {})", *pid) : std::string()));
  return 1;
}

Targets Uninstall::find_targets() {
  const fs::path& found = request_.executable;
  std::error_code ec;
  fs::path canonical = fs::canonical(found, ec);
  if (ec) canonical = found;

  Targets targets;
  const std::string wanted = brand::bundle_identifier(brand_);
  if (auto bundle = appbundle::own_bundle(canonical)) {
    if (bundle->identifier == wanted) {
      targets.list.push_back(Target{bundle->path, true});
      // An update interrupted between its two renames leaves the earlier app under its kept name
      // beside this one: it is this install's too, and nothing would ever start it again.
      if (const fs::path kept = keptapp::kept_path(bundle->path); is_real_directory(kept)) {
        targets.list.push_back(Target{kept, true});
      }
    } else {
      fail(fmt::format("Kept {}: its identifier is {}, not {}, so it is not deleted here.", bundle->path.string(),
                       bundle->identifier, wanted));
    }
  } else if (auto app = appbundle::app_of_executable(canonical)) {
    fail(fmt::format("Kept {}: its identifier could not be read, so it is not deleted here.", app->string()));
  } else if (appbundle::is_agent_file_name(canonical) && appbundle::is_plain_file(canonical)) {
    targets.list.push_back(Target{canonical, false});
  } else {
    fail(fmt::format("Kept {}: it is not a file named {}, so it is not deleted here.", canonical.string(),
                     appbundle::agent_file_name));
  }
  targets.program_kept = targets.list.empty();

  // The program was started through a link of its own name (one on the command path, say): once
  // the program is gone it would point at nothing, so it goes too. `found` leads to the running
  // program (see program_as_started), so the link is this install's.
  if (!targets.list.empty() && found.string() != canonical.string() && found != canonical && is_link(found) &&
      appbundle::is_agent_file_name(found)) {
    targets.list.push_back(Target{found, false});
  }
  return targets;
}

bool Uninstall::delete_targets(const std::vector<Target>& targets) {
  for (const Target& target : targets) {
    std::error_code ec;
    if (target.folder) {
      // Only the folder itself: a link put in its place is not followed.
      if (is_real_directory(target.path)) fs::remove_all(target.path, ec);
      else ec = std::error_code(ENOTDIR, std::generic_category());
    } else if (::unlink(target.path.c_str()) != 0) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      fail(fmt::format("Could not delete {}: {}{}", target.path.string(), error_text(ec),
                       target.folder ? "; drag it to the Trash instead" : ""));
      return false;
    }
    out_ << "Deleted " << target.path.string() << '\n' << std::flush;
    // The home folder's Applications goes too when this app was all it held: on this platform
    // the install made it for the app.
    if (const auto home = platform::home_folder(); target.folder && home && target.path.parent_path() == *home / "Applications") {
      (void)::rmdir(target.path.parent_path().c_str());
    }
  }
  return true;
}

bool Uninstall::remove_skill_copies(const fs::path& home) {
  const skill::Removal removal = skill::remove_skill_copies(home, request_.state_dir);
  std::ostream& to = removal.failed ? err_ : out_;
  for (const std::string& line : removal.lines) {
    if (removal.failed || line.starts_with("Removed")) to << line << '\n';
  }
  to << std::flush;
  return !removal.failed;
}

bool Uninstall::remove_menu_entry() {
  const auto data = platform::data_folder();
  if (!data) return true;
  const menuentry::Removal removal = menuentry::remove(*data, brand_);
  for (const fs::path& path : removal.deleted) out_ << "Deleted " << path.string() << '\n';
  out_ << std::flush;
  for (const std::string& line : removal.failures) fail(line);
  return removal.failures.empty();
}

bool Uninstall::finish_history(History history, bool delete_history) {
  const fs::path& dir = request_.state_dir.folder();
  if (history == History::absent) return true;
  if (history == History::keep_only || !delete_history) {
    out_ << "Kept: this computer's history in " << dir.string() << '\n' << std::flush;
    return true;
  }
  std::error_code ec;
  // Looked at again right before: only a real directory is deleted, never a link put in its place.
  if (is_real_directory(dir)) {
    ec = delete_keeping_log(comparable(dir), comparable(agent::logsetup::log_dir(brand_.name)));
  } else {
    ec = std::error_code(ENOTDIR, std::generic_category());
  }
  if (ec) {
    fail(fmt::format("Could not delete {}: {}", dir.string(), error_text(ec)));
    return false;
  }
  out_ << "Deleted this computer's history: " << dir.string() << '\n' << std::flush;
  return true;
}

int Uninstall::run() {
  agent::logsetup::init_logging(request_.log_level.value_or("warn"));
  const std::optional<fs::path> home = platform::home_folder();
  const bool terminal = deps_.terminal.input_is_terminal();

  if (deps_.terminal.runs_as_root()) {
    fail(fmt::format("Run this as your own user, not as root: {} is installed for one user, in that user's home.",
                     brand_.name));
    return 2;
  }

  std::optional<std::string> service;
  if (auto enrolment = read_enrolment(request_.state_dir); !enrolment) {
    fail(fmt::format("This computer's enrolment could not be read ({}), so no service is told.",
                     enrolment.error().text()));
  } else if (*enrolment) {
    service = (*enrolment)->service_name;
  }

  const History history = history_state(request_.state_dir, request_.state_dir_option.has_value());
  bool leave_service = service.has_value();
  bool delete_history = false;

  if (!request_.yes) {
    if (!terminal) {
      fail(fmt::format("refusing to remove {} without confirmation: standard input is not a terminal. Run this in a "
                       "terminal, or pass --yes.",
                       brand_.name));
      return 2;
    }
    if (ask_yes_no(deps_.terminal, fmt::format("Remove {} from this computer?", brand_.name), Answer::No) !=
        Answer::Yes) {
      return nothing_changed();
    }
    if (service) {
      const Answer answer = ask_yes_no(deps_.terminal, fmt::format("Also leave {}?", *service), Answer::Yes);
      if (answer == Answer::NoAnswer) return nothing_changed();
      leave_service = answer == Answer::Yes;
    }
    if (history == History::deletable) {
      const Answer answer =
          ask_yes_no(deps_.terminal, "Delete this computer's measurement history too?", Answer::No);
      if (answer == Answer::NoAnswer) return nothing_changed();
      delete_history = answer == Answer::Yes;
    }
    if (service && !leave_service) {
      out_ << fmt::format("Did not leave {}: its account still lists this computer until it is removed there.",
                          *service)
           << '\n'
           << std::flush;
    }
  }

  if (leave_service) {
    if (auto stopped = leave(*service)) return *stopped;
  }
  if (auto stopped = remove_login_item()) return *stopped;
  if (auto stopped = hold_agent_lock()) return *stopped;

  const Targets targets = find_targets();
  const bool program_deleted = delete_targets(targets.list) && !targets.program_kept;
  bool whole = program_deleted;
  // The app-menu entry and its icons open the program just deleted, so they go with it; a program
  // kept keeps them.
  if (program_deleted) whole = remove_menu_entry() && whole;
  if (home) whole = remove_skill_copies(*home) && whole;
  (void)::unlink((StateDir(request_.state_dir) / StateDir::login_item_written).c_str());
  const bool history_done = finish_history(history, delete_history);
  agent_lock_.reset();
  return whole && history_done ? 0 : 1;
}

}  // namespace

bool ProcessTerminal::input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool ProcessTerminal::runs_as_root() { return ::geteuid() == 0; }

Answer ask_yes_no(Terminal& terminal, std::string_view question, Answer default_answer) {
  const bool yes_by_default = default_answer == Answer::Yes;
  for (;;) {
    terminal.output() << question << ' ' << (yes_by_default ? "[Y/n]" : "[y/N]") << ' ' << std::flush;
    std::string line;
    if (!std::getline(terminal.input(), line)) {
      terminal.output() << '\n' << std::flush;
      return Answer::NoAnswer;
    }
    const std::string answer = plain_answer(line);
    if (answer.empty()) return yes_by_default ? Answer::Yes : Answer::No;
    if (answer == "y" || answer == "yes") return Answer::Yes;
    if (answer == "n" || answer == "no") return Answer::No;
    terminal.output() << "Please answer y or n.\n" << std::flush;
  }
}

int uninstall_command(const brand::BrandPack& brand, const UninstallRequest& request, const UninstallDeps& deps) {
  return Uninstall(brand, request, deps).run();
}

std::optional<fs::path> program_as_started(std::string_view argv0, std::optional<std::string_view> path_variable,
                                           const std::optional<fs::path>& running) {
  if (!running) return std::nullopt;
  struct stat own {};
  if (::stat(running->c_str(), &own) != 0) return running;
  const auto same_file = [&](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino;
  };
  std::error_code ec;
  if (argv0.find('/') != std::string_view::npos) {
    const fs::path path = fs::absolute(fs::path(argv0), ec);
    return !ec && same_file(path) ? path : running;
  }
  if (argv0.empty() || !path_variable) return running;
  // The folders in order, an empty entry meaning the working folder, as the shell looked.
  std::string_view rest = *path_variable;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = fs::absolute(fs::path(entry.empty() ? "." : entry) / argv0, ec);
    struct stat st {};
    if (!ec && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return same_file(candidate) ? candidate : running;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return running;
}

}  // namespace tolvaran::cli
