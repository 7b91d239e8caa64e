// The update window apart from any desktop: what it shows first, the three commands its page
// calls, the guard on its close button, and the task that runs the update routine beside it and
// records how the routine ended. The window itself (GTK and WebKitGTK) is window_gtk.hpp.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/updater/failure.hpp"
#include "tolvaran/updater/launch.hpp"
#include "tolvaran/updater/update.hpp"

namespace tolvaran::updater::window {

inline constexpr std::string_view checking_text = "Checking for an update\u2026";
inline constexpr std::string_view plain_title = "Software update";
inline constexpr std::string_view no_display_text = "the update window needs a display";

// The window's identity and its fixed settings.
inline constexpr std::string_view product_name = "Tolvaran Update";
inline constexpr std::string_view description = "User-initiated signed Linux updates for the Tolvaran desktop agent";
inline constexpr std::string_view app_id_suffix = "updater";
inline constexpr int width = 470;   // logical pixels
inline constexpr int height = 250;  // logical pixels

// What the window shows before the routine has said anything: "Update " and the bundle's name
// once the launch checks passed, else "Software update"; "Checking for an update…".
Progress initial_progress(const Outcome<Invocation>& launched);

// The window's state as one compact object: title, message, done, can_install.
std::string status_text(SharedProgress& progress);

// The person's approval: takes the routine's waiting sender and fires it, with `can_install`
// cleared first. Without a waiting offer nothing happens.
void install_update(SharedProgress& progress, ApprovalSlot& approval);

// Whether the window may close now: the routine has finished or waits for an approval.
bool may_close(SharedProgress& progress);

// The records the window and its task share.
struct Shared {
  SharedProgress progress;
  ApprovalSlot approval;
};

// One page command by name; its answer is compact JSON ("null" for the two acting ones) or the
// bridge's sentence for a name no command has. `close_update` calls `exit` with status 0 when
// the window may close, and does nothing otherwise.
std::expected<std::string, std::string> answer(std::string_view name, Shared& shared, const std::function<void(int)>& exit);

// The routine beside the window. On a launch failure it shows the failure's text as finished and
// records nothing; otherwise it runs the update routine in window mode and records its end with
// the mode "attended": an install as installed, a failure as failed with the offered version (or
// "unknown") and then shown as finished, an up-to-date check not at all. When `closing` is set
// before the routine returns (the window closed during the offer), nothing is recorded.
void run_task(Outcome<Invocation> launched, Shared& shared, const UpdateSystem& system, const std::atomic<bool>& closing,
              const clock::Source& clock = clock::system());

}  // namespace tolvaran::updater::window
