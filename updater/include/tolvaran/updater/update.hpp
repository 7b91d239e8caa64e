// One complete update pass: the update lock, the enrolled sink's offer, the download, the
// signature and unpacking checks, the bundle's architecture and signing team, and the swap. The
// same routine serves the update window, which shows each step and waits for a person's approval,
// and the headless run, which writes each step to standard error and goes on at once.
#pragma once

#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolvaran/updater/command.hpp"
#include "tolvaran/updater/download.hpp"
#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/launch.hpp"
#include "tolvaran/updater/swap.hpp"

namespace tolvaran::updater {

inline constexpr std::string_view staging_prefix = ".tolvaran-update-";
inline constexpr std::string_view enrolment_changed_text = "Enrolment changed; check for updates again.";
inline constexpr std::string_view other_team_text = "The update was signed by a different developer.";
inline constexpr std::string_view up_to_date_text =
    "You\u2019re up to date. Your provider has no newer Linux update available.";

// What the update window shows, shared with the routine behind one lock.
struct Progress {
  std::string title;
  std::string message;
  std::optional<std::string> version;  // the offered version, once there is one
  bool done = false;
  bool can_install = false;
};

struct SharedProgress {
  std::mutex lock;
  Progress value;
};

// The window's approval: an optional one-shot sender, taken out and fired by the install
// command. A sender dropped without a signal cancels the update.
class ApprovalSlot {
 public:
  // Puts `sender` in, dropping any sender that was there.
  void put(std::promise<void> sender);
  // Takes the sender out; none when there is none.
  std::optional<std::promise<void>> take();
  // Takes the sender out and fires it, calling `first` just before, all under the slot's lock;
  // false (and `first` not called) when there was no sender.
  bool approve(const std::function<void()>& first);

 private:
  std::mutex lock_;
  std::optional<std::promise<void>> sender_;
};

// The offered version, shared between the headless run and the routine: empty until the offer.
class VersionSlot {
 public:
  void put(std::string version);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> version_;
};

struct WindowMode {
  SharedProgress& progress;
  ApprovalSlot& approval;
};
struct HeadlessMode {
  VersionSlot& version;
};
using UpdateMode = std::variant<WindowMode, HeadlessMode>;

// How a pass ended when it did not fail.
struct UpdateOutcome {
  enum class Kind { installed, current };
  Kind kind = Kind::current;
  std::string version;                 // installed: the installed version
  std::optional<std::string> message;  // installed: the still-starting text, or none

  static UpdateOutcome installed(std::string version, std::optional<std::string> message = std::nullopt) {
    return UpdateOutcome{Kind::installed, std::move(version), std::move(message)};
  }
  static UpdateOutcome current() { return UpdateOutcome{}; }
  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

// What the routine takes from the program around it. Left at their defaults, each is the real one.
struct UpdateSystem {
  // The built-in minisign public key, Base64.
  std::string_view key;
  CodeSigning* signing = nullptr;   // none: `system_code_signing()`
  ClientOptions client = {};        // tests pass the authority they made
  SwapSeams swap = {};
  std::FILE* err = stderr;          // the headless run's progress lines
  // The six letters or digits of a staging folder's name; empty: drawn at random.
  std::function<std::string()> staging_suffix = {};
};

// Writes `text` and a line end to `stream` at once: no time, level or prefix.
void log_line(std::FILE* stream, std::string_view text);

// One update pass for the bundle of `inv`. Needs `crypto::init()`.
Outcome<UpdateOutcome> run_update(Invocation& inv, const UpdateMode& mode, const UpdateSystem& system = {});


}  // namespace tolvaran::updater
