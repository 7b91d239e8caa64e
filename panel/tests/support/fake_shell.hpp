// A desktop shell without a desktop: it keeps what start-up registers, builds or refuses to
// build as a test says, and "runs" by calling the setup step on its fake window once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_window.hpp"
#include "tolvaran/panel/shell.hpp"

namespace tolvaran::panel::fakes {

class FakeShell final : public Shell {
 public:
  // The error the build fails with, when set.
  std::optional<std::string> refuse_build;
  // The status the event loop ends with.
  int loop_status = 0;

  FakeWindow window;
  CommandHandler command;
  SetupStep setup;
  WindowEventHandler window_event;
  std::unique_ptr<AppContext> context;
  bool built = false;
  bool ran = false;
  std::optional<std::string> setup_error;

  void on_command(CommandHandler handler) override { command = std::move(handler); }
  void on_setup(SetupStep step) override { setup = std::move(step); }
  void on_window_event(WindowEventHandler handler) override { window_event = std::move(handler); }

  std::expected<void, std::string> build(std::unique_ptr<AppContext> made) override {
    if (refuse_build) return std::unexpected(*refuse_build);
    context = std::move(made);
    built = true;
    return {};
  }

  int run() override {
    ran = true;
    if (setup) {
      if (auto done = setup(window, shared()); !done) setup_error = done.error();
    }
    return loop_status;
  }
};

}  // namespace tolvaran::panel::fakes
