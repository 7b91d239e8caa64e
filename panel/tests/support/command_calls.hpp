// The page's commands called through the command handler as the shell calls them, on a state
// folder, a clock, a window and a launcher of the test's own, with every shared object the panel
// registers and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_window.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"
#include "tolvaran/base/testing/manual_source.hpp"
#include "tolvaran/core/platform/vpn_server.hpp"
#include "tolvaran/core/testing/fake_host.hpp"
#include "tolvaran/core/testing/fake_opener.hpp"
#include "tolvaran/panel/commands/dispatch.hpp"
#include "tolvaran/panel/state.hpp"
#include "tolvaran/panel/window/dismiss.hpp"
#include "tolvaran/panel/window/placement.hpp"

namespace tolvaran::panel::fakes {

// The failure's sentence; empty on success.
template <class T>
std::string failure(const T& result) {
  return result ? std::string() : std::string(result.error());
}

// No tunnel server to name.
class NoVpnServer final : public platform::VpnServer {
 public:
  std::optional<platform::IpAddr> server() override { return std::nullopt; }
};

class CommandCalls : public ::testing::Test {
 protected:
  CommandCalls() : clock_(source_) {
    shared_.manage(std::make_shared<Paths>(Paths{StateDir(dir_.path()), "Tolvaran"}));
    shared_.manage(std::make_shared<SupportState>());
    shared_.manage(std::make_shared<LeaveState>());
    shared_.manage(std::make_shared<ConnectState>());
    shared_.manage(std::make_shared<dismiss::Gate>(clock_));
    shared_.manage(std::make_shared<anchor::Placement>());
  }

  Paths& paths() { return *shared_.get<Paths>(); }
  std::filesystem::path dir() const { return dir_.path(); }

  commands::Outside outside() {
    return commands::Outside{opener_, source_, view::System{vpn_, host_}, folders_, send_};
  }

  CommandResult call(std::string_view name, std::string_view args_text) {
    auto args = json::parse(args_text);
    EXPECT_TRUE(args) << args_text;
    return commands::handler(outside())(name, *args, window_, shared_);
  }

  // Whether the gate heard of activity since the panel was shown: a panel that never had the
  // focus closes a minute after its last activity, so a call 59 s in keeps it open at 61 s.
  bool activity_recorded_after(std::string_view name, std::string_view args_text) {
    shared_.get<dismiss::Gate>()->event(dismiss::GateEvent::Shown);
    source_.advance(std::chrono::seconds(59));
    (void)call(name, args_text);
    source_.advance(std::chrono::seconds(2));
    return !shared_.get<dismiss::Gate>()->should_close(clock_.since_start());
  }

  test_support::TempDir dir_{"panel-commands"};
  clock::ManualSource source_{1.7e9, 0};
  PanelClock clock_;
  SharedObjects shared_;
  FakeWindow window_;
  platform::FakeOpener opener_;
  NoVpnServer vpn_;
  platform::FakeHost host_;
  // No home folder: neither Downloads nor the agent's logs are found unless a test says so.
  commands::Folders folders_{[] { return std::optional<std::filesystem::path>(); },
                             [](std::string_view) { return std::optional<std::filesystem::path>(); }};
  support::SendOptions send_;
  log::Capture log_;
};

}  // namespace tolvaran::panel::fakes
