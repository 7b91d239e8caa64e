/*
 * Takes one update from a fetched manifest to a swapped app bundle, with a lock on the state
 * folder held for the whole pass. run_update offers the version, downloads and verifies the
 * archive in memory, unpacks it into a staging folder beside the app, checks the result and hands
 * it to replace_app. In window mode the pass blocks on a promise kept in ApprovalSlot until
 * another thread fires or drops it; a headless run does not wait. Any failure before the swap
 * returns early, and the Staging destructor then clears the folder.
 */
#include "tolvaran/updater/update.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/updater/bundle.hpp"
#include "tolvaran/updater/feed.hpp"
#include "tolvaran/updater/semver.hpp"
#include "tolvaran/updater/signature.hpp"
#include "tolvaran/updater/unpack.hpp"

namespace tolvaran::updater {
namespace fs = std::filesystem;

void ApprovalSlot::put(std::promise<void> sender) {
  // Declared outside the locked block, so a replaced promise is destroyed after the lock is
  // released. Its destruction wakes the waiter on its future with an error.
  std::optional<std::promise<void>> dropped;
  {
    std::lock_guard hold(lock_);
    dropped = std::exchange(sender_, std::move(sender));
  }
}

// Empties the slot without firing. If the caller lets the returned promise die, the waiting offer
// ends as cancelled.
std::optional<std::promise<void>> ApprovalSlot::take() {
  std::lock_guard hold(lock_);
  return std::exchange(sender_, std::nullopt);
}

// Fires a waiting offer at most once and gives false when there is none. `first` runs under the
// lock and before the value is set, so its effects are in place when the update pass resumes. If
// it throws, the promise dies unfired and the offer counts as cancelled.
bool ApprovalSlot::approve(const std::function<void()>& first) {
  std::lock_guard hold(lock_);
  if (!sender_) return false;
  std::promise<void> sender = std::move(*sender_);
  sender_.reset();
  first();
  sender.set_value();
  return true;
}

void VersionSlot::put(std::string version) {
  std::lock_guard hold(lock_);
  version_ = std::move(version);
}

// Gives a copy made under the lock, so the caller's string stays valid when a later put replaces
// the version.
std::optional<std::string> VersionSlot::get() const {
  std::lock_guard hold(lock_);
  return version_;
}

void log_line(std::FILE* stream, std::string_view text) {
  // The line end joins the text before the single write, so another thread's output cannot fall
  // between them.
  const std::string with_end = std::string(text) + "\n";
  std::fwrite(with_end.data(), 1, with_end.size(), stream);
  std::fflush(stream);
}

namespace {

constexpr std::string_view name_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_suffix() {
  std::string suffix(6, 'A');
  // randombytes_uniform gives an index below the count of characters, without the bias a plain
  // remainder would bring.
  for (char& c : suffix) c = name_characters[randombytes_uniform(static_cast<std::uint32_t>(name_characters.size()))];
  return suffix;
}

// The staging folder beside the installed app, removed with everything in it when dropped
// unless it is kept. Removal failures are ignored: the agent removes leftovers later.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    // Unarmed means that no folder was made or that keep() was called, so nothing may be deleted.
    if (!armed_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

  // Makes a new folder named by the prefix and six letters or digits in `parent`; a name that
  // is taken is never used. Gives the system's error number, or 0.
  int make(const fs::path& parent, const std::function<std::string()>& suffix) {
    for (;;) {
      const fs::path candidate = parent / (std::string(staging_prefix) + (suffix ? suffix() : random_suffix()));
      // mkdir tests and claims the name in one step, so two processes cannot both get it. Only a
      // taken name leads to another try; any other error ends the loop.
      if (::mkdir(candidate.c_str(), 0777) == 0) {
        path_ = candidate;
        armed_ = true;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
  }
  const fs::path& path() const { return path_; }
  // From here on the folder stays whatever happens.
  void keep() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = false;
};

// How each mode shows a step.
class Reporter {
 public:
  Reporter(const UpdateMode& mode, std::FILE* err) : mode_(mode), err_(err) {}

  void report(std::string_view text, bool done) const {
    if (const auto* window = std::get_if<WindowMode>(&mode_)) {
      std::lock_guard hold(window->progress.lock);
      window->progress.value.message = std::string(text);
      window->progress.value.done = done;
      // Each reported step withdraws the install choice, which only offer() turns on.
      window->progress.value.can_install = false;
      return;
    }
    log_line(err_, text);
  }

  // The offer: the window publishes it and waits for the approval; the headless run notes the
  // version and goes on.
  Outcome<void> offer(const std::string& version) const {
    if (const auto* headless = std::get_if<HeadlessMode>(&mode_)) {
      headless->version.put(version);
      return {};
    }
    const auto& window = std::get<WindowMode>(mode_);
    std::promise<void> sender;
    std::future<void> signal = sender.get_future();
    // The promise must be in the slot before can_install is published; otherwise a quick approval
    // would find the slot empty and be lost.
    window.approval.put(std::move(sender));
    {
      // This lock ends with its block, before the wait below; held any longer, it would stop the
      // window from reading the progress.
      std::lock_guard hold(window.progress.lock);
      window.progress.value.message =
          fmt::format("Version {} is available. Measurement will pause briefly while the app restarts.", version);
      window.progress.value.can_install = true;
      window.progress.value.version = version;
    }
    try {
      signal.get();
    } catch (const std::future_error&) {
      // The sender went away unfired: the window closed or was told to cancel.
      return std::unexpected(update_cancelled());
    }
    return {};
  }

 private:
  // Held by reference, so the mode must outlive the reporter.
  const UpdateMode& mode_;
  std::FILE* err_;
};

// Reads the enrolled sink again and fails if it differs from the one the feed URL was built from.
Outcome<void> same_enrolment(const StateDir& state_dir, const std::string& first) {
  const std::string now = TOLVARAN_TRY(enrolled_sink(state_dir));
  if (now != first) return std::unexpected(Failure(std::string(enrolment_changed_text)));
  return {};
}

Failure lock_failure(const fs::path& path, Failure cause) { return std::move(cause).context("lock " + path.string()); }

}  // namespace

Outcome<UpdateOutcome> run_update(Invocation& inv, const UpdateMode& mode, const UpdateSystem& system) {
  CodeSigning& signing = system.signing != nullptr ? *system.signing : system_code_signing();
  const Reporter reporter(mode, system.err);

  // One pass per state folder. Only a lock another process holds means another update runs; a
  // lock file that cannot be opened or locked at all is a failure like any other.
  const fs::path lock_path = inv.state_dir / StateDir::update_lock;
  auto opened = open_lock(lock_path);
  if (!opened) return std::unexpected(lock_failure(lock_path, std::move(opened.error())));
  // Held until run_update returns, the wait for approval included, so a second pass meanwhile gets
  // already_running.
  const UniqueFd lock = std::move(*opened);
  if (const int rc = try_lock_exclusive(lock.get()); rc != 0) {
    if (rc == EWOULDBLOCK) return std::unexpected(Failure::already_running());
    return std::unexpected(lock_failure(lock_path, Failure(os_error(rc))));
  }

  clear_finder_info(inv.app);
  const std::string team = TOLVARAN_TRY(signing.team_identifier(inv.app));
  const std::string sink = TOLVARAN_TRY(enrolled_sink(inv.state_dir));
  const std::string brand = TOLVARAN_TRY(BundleInfo::brand(inv.info));
  const Url feed = TOLVARAN_TRY(feed_url(sink, brand, build::arch));
  const std::shared_ptr<HttpClient> client = TOLVARAN_TRY(http_client(system.client));
  const std::optional<std::string> body = TOLVARAN_TRY(fetch_bounded(*client, feed.href(), manifest_limit));
  std::optional<UpdateManifest> manifest;
  // A missing body leaves the manifest empty, which counts as up to date below and not as a
  // failure.
  if (body) manifest = TOLVARAN_TRY(UpdateManifest::parse(*body));
  auto installed = SemVer::parse(inv.info.CFBundleShortVersionString);
  if (!installed) return std::unexpected(Failure(installed.error()));

  auto up_to_date = [&] {
    reporter.report(up_to_date_text, true);
    return UpdateOutcome::current();
  };
  if (!manifest) return up_to_date();
  // A reference into the manifest, which therefore has to stay unchanged for the rest of the pass.
  const std::string& v = manifest->version;
  // An offered version that does not parse counts as no update, while an unreadable installed
  // version has already failed above. With 1.4.0 installed, an offer of 1.4.0 or 1.3.9 ends here.
  if (auto offered = SemVer::parse(v); !offered || !(*offered > *installed)) return up_to_date();

  auto archive_url = Url::parse(manifest->url);
  if (!archive_url) return std::unexpected(Failure(archive_url.error()));
  // Checked before the offer, so nobody is asked to approve a download that would then be refused.
  TOLVARAN_TRY(check_download_url(feed, *archive_url));
  TOLVARAN_TRY(reporter.offer(v));
  // The approval may have taken any length of time, so the enrolment is compared again before
  // anything is made on disk.
  TOLVARAN_TRY(same_enrolment(inv.state_dir, sink));

  // Declared after the lock, so that on every path the folder goes before the lock is released.
  Staging staging;
  const fs::path parent = inv.app.parent_path();
  if (parent.empty()) return std::unexpected(Failure("missing application directory"));
  if (const int err = staging.make(parent, system.staging_suffix); err != 0) {
    const std::string words = not_writable_words(inv.app);
    // Only for an app in OtherPlace does the message carry the system's error as well; elsewhere
    // the words stand alone.
    if (std::holds_alternative<OtherPlace>(bundle_place(inv.app))) {
      return std::unexpected(Failure(os_error(err)).context(words));
    }
    return std::unexpected(Failure(words));
  }

  reporter.report(fmt::format("Downloading version {}\u2026", v), false);
  const std::optional<std::string> archive = TOLVARAN_TRY(fetch_bounded(*client, archive_url->href(), archive_limit));
  if (!archive) return std::unexpected(no_longer_available());
  // Nothing of the download reaches the disk before its signature holds.
  TOLVARAN_TRY(verify_signature(*archive, manifest->signature, system.key));
  // Passing `v` ties the archive to the offer: a bundle that states another version is refused
  // even though its signature holds.
  const fs::path new_app = TOLVARAN_TRY(unpack_checked(*archive, staging.path(), inv.info, v));
  TOLVARAN_TRY(check_bundle_arch(new_app, build::arch));
  const std::string new_team = TOLVARAN_TRY(signing.team_identifier(new_app));
  // The new bundle must come from the same signing team as the installed one, whose team was read
  // before the download.
  if (new_team != team) return std::unexpected(Failure(std::string(other_team_text)));
  TOLVARAN_TRY(signing.assess(new_app));
  TOLVARAN_TRY(same_enrolment(inv.state_dir, sink));

  const fs::path previous = staging.path() / "previous.app";
  // replace_app is given a place for the old app inside this folder, so from here a failure must
  // not delete it. Removal becomes an explicit step after success.
  staging.keep();
  reporter.report("Installing the verified update. Measurement will restart shortly\u2026", false);
  auto swapped = replace_app(inv, new_app, previous, v, system.swap);
  if (swapped) {
    std::error_code ec;
    fs::remove_all(staging.path(), ec);
    // The new version is already in place, so a leftover folder is logged and does not fail the
    // update.
    if (ec) {
      log_line(system.err,
               fmt::format("Update installed; could not remove {}: {}", staging.path().string(), os_error(ec.value())));
    }
    reporter.report(fmt::format("Version {} is installed. Measurement is running again.", v), true);
    return UpdateOutcome::installed(v);
  }
  // This error still counts as installed: its message travels in the outcome, and the staging
  // folder stays.
  if (const Failure* starting = find_still_starting(swapped.error())) {
    reporter.report(
        fmt::format("Version {} is installed. Measurement is still starting; the tray icon appears when it is ready.", v),
        true);
    return UpdateOutcome::installed(v, starting->message());
  }
  // The error names the staging folder, which was kept, so that its files can be found for
  // recovery.
  return std::unexpected(with_recovery_files(std::move(swapped), staging.path().string()).error());
}

}  // namespace tolvaran::updater
