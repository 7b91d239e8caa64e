/*
 * Offers to move an app bundle that runs from a translocated folder or a read-only disk image into
 * an Applications folder, and then arranges for the moved copy to open. move_to_applications works
 * out where the bundle runs, asks the user, lets put_in_place copy and swap it, and starts the
 * shell command that relaunch_command builds. Files change only after the user agrees. The new
 * bundle is copied under a temporary name first and reaches its final name by a rename, so a
 * failed copy leaves the destination untouched. MoveSetup carries the paths, the process runner
 * and the other outside calls.
 */
#include "tolvaran/agent/tray/platform/move_to_applications.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>
#include <variant>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/agent/tray/platform/mac_dialog.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/core/platform/host.hpp"

namespace tolvaran::tray {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "tolvaran_agent::tray::platform";
constexpr std::size_t copy_output_cap = 4096;

// What sits at the destination: nothing, a bundle with this app's identifier, or anything else.
// Only the first two may be chosen, so Candidate starts out as other.
enum class Occupancy : unsigned char { free, ours, other };

struct Candidate {
  fs::path dest;
  bool writable = false;
  Occupancy occupancy = Occupancy::other;
};

// A folder that does not exist yet is judged by its parent, because put_in_place would have to
// create it there: for a missing Applications folder in the home folder, the home folder itself
// must be writable.
bool writable_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path probe = fs::exists(folder, ec) ? folder : folder.parent_path();
  return !probe.empty() && ::access(probe.c_str(), W_OK) == 0;
}

Occupancy occupancy_of(const fs::path& dest, const appbundle::AppBundle& running) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as something in the
  // way and not as a free name.
  if (!fs::exists(fs::symlink_status(dest, ec))) return Occupancy::free;
  // The lookup goes through the path where this app's executable would sit. A bundle there without
  // a matching identifier, or one own_bundle does not recognise, is other and is left alone.
  const auto there = appbundle::own_bundle(dest / "Contents" / "MacOS" / running.executable.filename());
  return there && there->identifier == running.identifier ? Occupancy::ours : Occupancy::other;
}

Candidate candidate(const fs::path& folder, const fs::path& name, const appbundle::AppBundle& running) {
  const fs::path dest = folder / name;
  return Candidate{dest, writable_folder(folder), occupancy_of(dest, running)};
}

std::string io_text(const std::error_code& ec) { return os_error(ec.value()); }

// Errors are dropped: this is cleanup, and a leftover must not replace the result or failure that
// the caller reports.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The copy and the swap; the failure text when one step failed.
std::expected<fs::path, std::string> put_in_place(const MoveSetup& s, const appbundle::AppBundle& running) {
  // A path that ends in a slash has an empty file name. Going on would make the Applications
  // folder itself the destination of the renames.
  const fs::path name = running.path.filename();
  if (name.empty()) return std::unexpected(std::string("the app has no name"));

  // The order is the preference: the system folder wins when both can take the app, and the home
  // folder is tried only when it is known.
  std::vector<Candidate> candidates{candidate(s.system_applications, name, running)};
  if (s.home) candidates.push_back(candidate(*s.home / "Applications", name, running));
  // Points into candidates, so that vector must not grow or change from here on.
  const Candidate* chosen = nullptr;
  for (const Candidate& c : candidates) {
    if (c.writable && c.occupancy != Occupancy::other) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) {
    return std::unexpected(std::string(
        "Neither Applications folder can take it. Move the app to your Applications folder in the file manager."));
  }

  const fs::path folder = chosen->dest.parent_path();
  if (folder.empty()) return std::unexpected(std::string("no Applications folder"));
  std::error_code ec;
  // An existing folder is no error here; the call matters when the chosen folder was accepted
  // because of its writable parent.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), io_text(ec)));

  // The file name may hold bytes that are not UTF-8. The lossy form goes into the temporary names
  // only; the destination keeps the real name.
  const std::string shown_name = utf8::lossy(name.string());
  // Temporary names live in the destination folder, so the renames below stay inside one folder
  // and need no second copy. With pid 4711, Foo.app becomes ".Foo.app.moving-4711".
  const auto sibling = [&](std::string_view word) {
    return folder / fmt::format(".{}.{}-{}", shown_name, word, s.pid);
  };
  const fs::path moving = sibling("moving");
  auto copied = s.runner.run({"/usr/bin/cp", "-a", running.path.string(), moving.string()},
                             move_copy_deadline, copy_output_cap);
  // When cp did not even start there is no partial copy to remove. Every other failure, a bad exit
  // included, may have left one, so the next branch cleans up.
  if (!copied && copied.error().kind == RunError::Kind::start) {
    return std::unexpected(fmt::format("cp: {}", copied.error().text()));
  }
  if (!copied || !copied->success) {
    remove_quietly(moving);
    return std::unexpected(fmt::format("Copying the app to {} failed.", folder.string()));
  }

  const fs::path& dest = chosen->dest;
  if (chosen->occupancy == Occupancy::free) {
    fs::rename(moving, dest, ec);
    if (ec) {
      remove_quietly(moving);
      return std::unexpected(fmt::format("{}: {}", dest.string(), io_text(ec)));
    }
    return dest;
  }
  // An older copy of this app: set aside until the new one is in place.
  const fs::path old = sibling("old");
  // A rename cannot replace a directory that has contents, so the older bundle has to leave its
  // name first. Between this rename and the next, nothing is at the destination.
  fs::rename(dest, old, ec);
  if (ec) {
    remove_quietly(moving);
    return std::unexpected(fmt::format("{}: {}", dest.string(), io_text(ec)));
  }
  fs::rename(moving, dest, ec);
  if (ec) {
    std::error_code ignored;
    // Tries to put the older bundle back under its name. Its error goes into a separate variable
    // so that the message below still tells why the new one could not be placed.
    fs::rename(old, dest, ignored);
    remove_quietly(moving);
    return std::unexpected(fmt::format("{}: {}", dest.string(), io_text(ec)));
  }
  // Deleted last, once the new bundle has its final name; until then it is what the step above
  // would restore.
  remove_quietly(old);
  return dest;
}

}  // namespace

// The "sh" after the script fills $0, so the script sees the pid as $1, the new bundle as $2 and,
// when there is one, the mount as $3. The paths travel as arguments and are not spliced into the
// script text.
std::vector<std::string> relaunch_command(int pid, const fs::path& dest, const std::optional<fs::path>& mount) {
  std::vector<std::string> argv{"/bin/sh", "-c", std::string(relaunch_script), "sh", std::to_string(pid),
                                dest.string()};
  if (mount) argv.push_back(mount->string());
  return argv;
}

MoveSetup system_move(mac_dialog::DialogHost& host, std::string brand_name) {
  return MoveSetup{
      .host = host,
      .brand_name = std::move(brand_name),
      .executable = appbundle::own_executable(),
      .home = platform::home_folder(),
      .system_applications = std::filesystem::path(appbundle::system_applications_folder),
      .runner = system_runner(),
      .start = [](const std::vector<std::string>& argv) { return start_detached(argv, {}); },
      .read_only_mount =
          [](const fs::path& mount) {
            // A failed statvfs counts as not read-only, in which case move_to_applications makes
            // no offer.
            struct statvfs st {};
            return ::statvfs(mount.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
          },
      .pid = static_cast<int>(::getpid()),
  };
}

// True means the app was moved and the relaunch command started. That command is given this
// process's pid, and the new copy opens once this one has quit. Every other way out returns false,
// including a move whose relaunch failed.
bool move_to_applications(const MoveSetup& s) {
  if (!s.executable) return false;
  const auto running = appbundle::own_bundle(*s.executable);
  if (!running) return false;

  std::string where;
  std::optional<fs::path> mount;
  const appbundle::AppLocation location = appbundle::app_location(running->path, s.home);
  // There is no disk image in this case, so mount stays empty and the relaunch command gets no
  // third argument.
  if (std::holds_alternative<appbundle::Translocated>(location)) {
    where = "the folder it was downloaded to";
  } else if (const auto* volume = std::get_if<appbundle::OnVolume>(&location)) {
    // An app on a writable volume is left where it is, without a question.
    if (!s.read_only_mount(volume->mount)) return false;
    where = "its disk image";
    mount = volume->mount;
  } else {
    return false;
  }

  const auto answer = mac_dialog::confirm(
      s.host, fmt::format("Move {} to Applications?", s.brand_name),
      fmt::format("{} is running from {}, so it cannot update itself or start when you log in. Move it to your "
                  "Applications folder? It keeps its connection and history.",
                  s.brand_name, where),
      "Move to Applications", "Not now");
  // Anything but the first button counts as a refusal, and nothing has been touched up to this
  // point.
  if (answer != mac_dialog::Answer::first) {
    log::get(log_target)->info("move to Applications: not now");
    return false;
  }

  auto dest = put_in_place(s, *running);
  if (!dest) {
    mac_dialog::alert_ok(s.host, fmt::format("{} could not be moved", s.brand_name), dest.error());
    return false;
  }
  auto started = s.start(relaunch_command(s.pid, *dest, mount));
  if (!started) {
    // The move stands although the launch failed, so the message names the place to open the app
    // from.
    mac_dialog::alert_ok(s.host, fmt::format("{} was moved", s.brand_name),
                         fmt::format("Open it from {}. ({})", dest->string(), started.error().text()));
    return false;
  }
  log::get(log_target)->info("moved to {}; it opens once this copy has quit", dest->string());
  return true;
}

}  // namespace tolvaran::tray
