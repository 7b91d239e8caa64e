/*
 * Finds the updater program inside the agent's own app bundle, starts it as a separate process and
 * clears away the recovery folders left beside the bundle. The updater counts as found only after
 * it has answered a trial run, and updater_path keeps that answer for the life of the process. A
 * start reports only whether the child could be launched, while a background thread waits for its
 * end. The cleanup holds the update lock while it deletes, so it does not run alongside another
 * holder of that lock.
 */
#include "tolvaran/agent/update/autoupdate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/deps/worker.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/store/store.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

extern char** environ;

namespace tolvaran::autoupdate {

std::string cap_event_detail(std::string_view text) {
  if (text.size() <= event_detail_cap) return std::string(text);
  // "…" is 3 bytes; the cut falls at a byte that starts a character (not 10xxxxxx).
  std::size_t cut = event_detail_cap - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // text[cut] is the first byte left out. If the cut lands inside "é" (C3 A9), text[cut] is A9 and
  // A9 & C0 is 80, so the cut steps back to C3 and the whole character goes. With the three bytes
  // of the ellipsis the result stays within the cap.
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

// The words start with a space so that they can be appended straight to a sentence; any other mode
// adds nothing.
std::string_view update_mode_words(const json::OpenWord<Mode>& mode) {
  if (mode == Mode::attended) return " by hand";
  if (mode == Mode::unattended) return " unattended";
  return "";
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    // The cast matters where char is signed: byte E9 would otherwise widen to FFFFFFFFFFFFFFE9 and
    // flip the upper 56 bits, giving another hash for non-ASCII text. The multiplication wraps at
    // 64 bits by design of FNV-1a.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The same id gets the same delay every time, from 0 to 21600 inclusive, which spreads devices
// over six hours. An empty id gets a fixed value in that range.
std::uint64_t install_spread_s(std::string_view device_id) {
  if (device_id.empty()) return 21511;
  return fnv1a_64(device_id) % 21601;
}

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> update_log() { return log::get("tolvaran_agent::daemon"); }

constexpr std::string_view updater_file = "tolvaran-updater";
constexpr std::chrono::seconds ready_deadline{2};
constexpr std::size_t ready_cap = 1024;

}  // namespace

bool updates_allowed(store::Store& store) {
  auto got = store.meta_get(store::meta_key::updates_allowed);
  // Only a stored "off" forbids updates; a missing key or a failed read leaves them allowed.
  return !(got && *got && **got == "off");
}

std::optional<fs::path> find_updater(const std::optional<fs::path>& executable, Runner& runner) {
  if (!executable) return std::nullopt;
  auto bundle = appbundle::own_bundle(*executable);
  if (!bundle) return std::nullopt;
  fs::path updater = bundle->path / "Contents" / "MacOS" / updater_file;
  if (!utf8::valid(updater.native())) return std::nullopt;
  // The file being there is not enough: it has to run and report success within the deadline. A
  // missing, broken or slow updater all end as nullopt, with no reason given.
  auto ran = runner.run({updater.string(), "--ready"}, ready_deadline, ready_cap);
  if (!ran || !ran->success) return std::nullopt;
  return updater;
}

// The first caller runs the trial and other threads wait for it. A nullopt is remembered too, so
// an updater that appears later is not noticed until the agent restarts.
std::optional<fs::path> updater_path() {
  static std::once_flag once;
  static std::optional<fs::path>* found = nullptr;
  std::call_once(once, [] {
    // Never destroyed: read by the measuring thread until the process ends.
    found = new std::optional<fs::path>(find_updater(appbundle::own_executable(), system_runner()));
  });
  return *found;
}

std::vector<std::string> updater_arguments(const fs::path& updater, const StateDir& state_dir, long pid,
                                           std::string_view mode, std::span<const std::string> agent_args) {
  // The "--" separates the updater's own options from the agent's arguments, which may contain the
  // same option names.
  std::vector<std::string> argv{updater.string(), "--state-dir", state_dir.folder().string(), "--agent-pid",
                                std::to_string(pid), std::string(mode), "--"};
  argv.insert(argv.end(), agent_args.begin(), agent_args.end());
  return argv;
}

std::vector<std::string> updater_environment(char* const* environment) {
  std::vector<std::string> out;
  if (environment == nullptr) return out;
  for (char* const* e = environment; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Only the start of the entry is compared, so TOLVARAN_X=1 is dropped and MY_TOLVARAN_X=1 is
    // passed on.
    if (entry.starts_with("TOLVARAN_")) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::expected<void, std::string> start_updater(const std::optional<fs::path>& updater, const StateDir& state_dir,
                                               std::string_view mode, std::span<const std::string> agent_args) {
  if (!updater) return std::unexpected(std::string("No signed updater is installed."));
  const std::vector<std::string> argv = updater_arguments(*updater, state_dir, static_cast<long>(::getpid()), mode, agent_args);
  auto started = start_session_child(argv, updater_environment(environ));
  if (!started) return std::unexpected(fmt::format("Could not start the updater: {}", started.error().text()));
  const pid_t pid = *started;
  // The updater's verdict comes from its result file; the thread only reaps it. Without a thread
  // the child is left for the system to reap when this process ends.
  (void)agent::start_detached("updater-wait", [pid] { reap_child(pid); });
  return {};
}

namespace {

// An update.lock held by this process for the length of one cleanup; empty when the file cannot
// be opened, is not a regular file, or another process holds it.
UniqueFd lock_update_file(const StateDir& state_dir) {
  const fs::path path = StateDir(state_dir) / StateDir::update_lock;
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a special file at this
  // path from stalling it before fstat can turn it down. O_CLOEXEC matters because a flock is
  // shared with inherited descriptors: a child holding one would keep the lock alive.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (try_lock_exclusive(fd.get()) != 0) return {};
  return fd;
}

}  // namespace

std::size_t clean_recovery_dirs(const std::optional<fs::path>& executable, const StateDir& state_dir) {
  if (!executable) return 0;
  // Three steps up from /A/X.app/Contents/MacOS/tool give /A/X.app; the recovery folders are
  // looked for in /A.
  const fs::path bundle = executable->parent_path().parent_path().parent_path();
  std::error_code ec;
  if (bundle.extension() != ".app" || !fs::is_directory(bundle, ec)) return 0;
  const fs::path folder = bundle.parent_path();

  auto staging = [](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return name.size() >= 17 && utf8::valid(name) && name.starts_with(staging_prefix);
  };
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (staging(*it)) candidates.push_back(it->path());
  }
  // Leaving here, before the lock is taken, avoids creating the lock file when there is nothing to
  // clean.
  if (candidates.empty()) return 0;
  const std::optional<std::string> identifier = appbundle::bundle_identifier(bundle);
  if (!identifier) return 0;

  UniqueFd lock = lock_update_file(state_dir);
  if (!lock) return 0;  // an updater is running (or the lock cannot be had): nothing is touched
  std::size_t removed = 0;
  for (const fs::path& dir : candidates) {
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link with a matching name is skipped even if it
    // points to a folder.
    if (!fs::is_directory(fs::symlink_status(dir, kind_ec))) continue;
    bool holds_copy = false;
    std::error_code list_ec;
    for (fs::directory_iterator it(dir, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
      // The name prefix alone does not justify deletion: the folder must directly hold a bundle
      // with this app's identifier. The identifier is known to be present here, so an entry
      // without a readable one cannot match.
      if (appbundle::bundle_identifier(it->path()) == identifier) {
        holds_copy = true;
        break;
      }
    }
    if (!holds_copy) continue;
    std::error_code remove_ec;
    fs::remove_all(dir, remove_ec);
    // A folder that could not be removed completely is not counted and does not stop the others.
    if (!remove_ec) ++removed;
  }
  ::flock(lock.get(), LOCK_UN);
  lock.reset();
  if (removed > 0) update_log()->info("update: the helper's recovery directories removed: {}", removed);
  return removed;
}

}  // namespace tolvaran::autoupdate
