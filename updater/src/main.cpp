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

// The release public key: the Base64 of a minisign public key file, a build setting. An empty
// key makes --ready fail, so the agent offers no self-update.
#ifndef TOLVARAN_UPDATE_KEY
#define TOLVARAN_UPDATE_KEY ""
#endif

namespace {

int headless_run(tolvaran::updater::Invocation inv) {
  return tolvaran::updater::run_unattended(std::move(inv), tolvaran::updater::UpdateSystem{.key = TOLVARAN_UPDATE_KEY});
}

// The update window comes with its own page; until it is built in, it says so and fails.
int no_window(tolvaran::updater::Outcome<tolvaran::updater::Invocation> launched) {
  if (!launched) std::fprintf(stderr, "%s\n", launched.error().full_text().c_str());
  std::fputs("The update window is not part of this build.\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Standard error carries only the updater's own lines.
  tolvaran::log::set_sinks({});
  if (auto started = tolvaran::crypto::init(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  const std::vector<std::string> args(argv, argv + argc);
  tolvaran::updater::CliSetup setup;
  setup.key = TOLVARAN_UPDATE_KEY;
  setup.system = &tolvaran::updater::system_launch();
  setup.modes.headless = headless_run;
  setup.modes.window = no_window;
  return tolvaran::updater::run_cli(args, setup);
}
