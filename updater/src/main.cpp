// tolvaran-updater: installs a newer signed version of the application bundle for the agent
// that started it.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/updater/cli.hpp"
#include "tolvaran/updater/headless.hpp"
#include "tolvaran/updater/window_gtk.hpp"

// The release public key: the Base64 of a minisign public key file, a build setting. An empty
// key makes --ready fail, so the agent offers no self-update.
#ifndef TOLVARAN_UPDATE_KEY
#define TOLVARAN_UPDATE_KEY ""
#endif

namespace {

int headless_run(tolvaran::updater::Invocation inv) {
  return tolvaran::updater::run_unattended(std::move(inv), tolvaran::updater::UpdateSystem{.key = TOLVARAN_UPDATE_KEY});
}

// The update window: the person approves the install.
int window_run(tolvaran::updater::Outcome<tolvaran::updater::Invocation> launched) {
  return tolvaran::updater::window::run_window(std::move(launched), {.system = {.key = TOLVARAN_UPDATE_KEY}});
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Standard error carries only the updater's own lines.
  tolvaran::log::set_sinks({});
  tolvaran::updater::window::exit_on_context_panic();
  if (auto started = tolvaran::crypto::init(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  const std::vector<std::string> args(argv, argv + argc);
  tolvaran::updater::CliSetup setup;
  setup.key = TOLVARAN_UPDATE_KEY;
  setup.system = &tolvaran::updater::system_launch();
  setup.modes.headless = headless_run;
  setup.modes.window = window_run;
  return tolvaran::updater::run_cli(args, setup);
}
