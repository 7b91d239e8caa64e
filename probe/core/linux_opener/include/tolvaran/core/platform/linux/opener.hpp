// The Linux openers of web pages.
//
// `gio_opener` asks GIO for the desktop's default application of the address's scheme
// (`g_app_info_launch_default_for_uri`, which reads the same mimeapps.list choices the desktop
// settings write). `command_opener` runs a launcher program such as /usr/bin/xdg-open with the
// address as its one argument: no shell, no search of PATH, standard input, output and error on
// the null device, in a session of its own so that a browser it starts outlives nothing of ours.
//
// Both run the launch on a thread of their own and wait for it only up to the deadline; a
// launcher still busy then is left to finish (and a launcher process is still reaped by that
// thread), and the caller gets `overran`. A launcher is never killed: it may be the browser.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "tolvaran/core/platform/opener.hpp"

namespace tolvaran::platform::linux_impl {

inline constexpr std::string_view xdg_open = "/usr/bin/xdg-open";

std::unique_ptr<Opener> command_opener(std::filesystem::path program,
                                       std::chrono::nanoseconds deadline = open_deadline);

// GIO's default handler; when GIO knows none for the scheme and `fallback` is an executable
// file, that launcher program is run instead.
std::unique_ptr<Opener> gio_opener(std::chrono::nanoseconds deadline = open_deadline,
                                   std::filesystem::path fallback = std::filesystem::path(xdg_open));

}  // namespace tolvaran::platform::linux_impl
