// The VPN server from NetworkManager's tool: the terse lines it reads, and the one budget of
// time and output both runs share.
#include "tolvaran/core/platform/linux/vpn_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tolvaran/base/testing/fake_runner.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::platform {
namespace {

using namespace std::chrono_literals;

// Answers from a script, keeps the deadline and cap of every run, and lets each run take time.
class TimedRunner final : public Runner {
 public:
  // The clock must be the same one the lookup under test reads, and it must outlive this runner,
  // which keeps only a reference.
  explicit TimedRunner(clock::ManualSource& clocks) : clocks_(clocks) {}
  FakeRunner script;
  std::chrono::nanoseconds takes{0};
  std::vector<std::pair<std::chrono::nanoseconds, std::size_t>> asked;

  std::expected<RunOutput, RunError> run(const std::vector<std::string>& argv, std::chrono::nanoseconds deadline,
                                         std::size_t cap) override {
    // Noted before the clock moves, so each entry is what the lookup granted the run at its start.
    asked.emplace_back(deadline, cap);
    // A run costs time only on the manual clock, so the budget can be used up without any real
    // waiting.
    clocks_.advance(takes);
    return script.run(argv, deadline, cap);
  }

 private:
  clock::ManualSource& clocks_;
};

// Only the second and third lines are of type vpn, so the first match is ab12-office. The text is
// 26 + 16 + 14 = 56 bytes long, and that length counts in the budget test.
const std::string listed = "0f3e-wired:802-3-ethernet\nab12-office:vpn\ncd34-home:vpn\n";

TEST(NmcliVpnServer, TheFirstActiveVpnConnectionsGateway) {
  clock::ManualSource clocks(1700000000.0, 100.0);
  TimedRunner runner(clocks);
  runner.script.answer_text(listed);
  runner.script.answer_text("VPN.GATEWAY:203.0.113.7\n");
  NmcliVpnServer lookup(runner, clocks);
  auto server = lookup.server();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->text(), "203.0.113.7");
  const auto calls = runner.script.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/nmcli", "-t", "-f", "UUID,TYPE", "connection", "show",
                                                "--active"}));
  // The second run names the connection by the UUID taken from the first run's output, so the two
  // answers must be scripted in this order.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"/usr/bin/nmcli", "-t", "-f", "VPN.GATEWAY", "connection", "show",
                                                "--active", "uuid", "ab12-office"}));
}

TEST(NmcliVpnServer, BothRunsShareTwoSecondsAndTheOutputCap) {
  clock::ManualSource clocks(1700000000.0, 100.0);
  TimedRunner runner(clocks);
  runner.takes = 1500ms;
  runner.script.answer_text(listed);
  runner.script.answer_text("VPN.GATEWAY:203.0.113.7\n");
  NmcliVpnServer lookup(runner, clocks);
  EXPECT_TRUE(lookup.server());
  ASSERT_EQ(runner.asked.size(), 2u);
  EXPECT_EQ(runner.asked[0], std::make_pair(std::chrono::nanoseconds(2s), std::size_t{65536}));
  // The first run used 1.5 s of the 2 s and 56 bytes of output, which leaves 500 ms and 65536 - 56
  // = 65480 bytes.
  EXPECT_EQ(runner.asked[1], std::make_pair(std::chrono::nanoseconds(500ms), 65536 - listed.size()));

  // The first run took the whole budget: no second run.
  TimedRunner slow(clocks);
  slow.takes = 2s;
  slow.script.answer_text(listed);
  // The shared clock already stands 3 s further on, yet the first run still starts: the budget
  // counts from this lookup, not from the clock's start.
  EXPECT_FALSE(NmcliVpnServer(slow, clocks).server());
  EXPECT_EQ(slow.script.calls().size(), 1u);
}

TEST(NmcliVpnServer, NoServerWithoutAnAddressOrWhenARunFails) {
  struct Case {
    std::vector<std::expected<RunOutput, RunError>> answers;
    // Pins where the lookup gives up: 1 when the listing settles it, 2 when the gateway had to be
    // asked for.
    std::size_t runs;
  };
  const RunError deadline{RunError::Kind::deadline, ""};
  // The flag beside the text decides whether an output may be used: a good listing or a good
  // gateway line with false still gives no server. A wireguard type does not count as vpn, and a
  // host name, an address with an escaped port or an empty value is no address.
  const std::vector<Case> cases{
      {{std::unexpected(RunError{RunError::Kind::start, "No such file or directory"})}, 1},
      {{std::unexpected(deadline)}, 1},
      {{RunOutput{listed, false}}, 1},
      {{RunOutput{"0f3e-wired:802-3-ethernet\nef56-wg:wireguard\n", true}}, 1},
      {{RunOutput{listed, true}, std::unexpected(RunError{RunError::Kind::over_cap, ""})}, 2},
      {{RunOutput{listed, true}, RunOutput{"VPN.GATEWAY:vpn.example.net\n", true}}, 2},
      {{RunOutput{listed, true}, RunOutput{"VPN.GATEWAY:203.0.113.7\\:1194\n", true}}, 2},
      {{RunOutput{listed, true}, RunOutput{"VPN.GATEWAY:\n", true}}, 2},
      {{RunOutput{listed, true}, RunOutput{"VPN.GATEWAY:203.0.113.7\n", false}}, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clock::ManualSource clocks(1700000000.0, 100.0);
    FakeRunner runner;
    for (const auto& a : cases[i].answers) runner.answer(a);
    EXPECT_FALSE(NmcliVpnServer(runner, clocks).server()) << "case " << i;
    EXPECT_EQ(runner.calls().size(), cases[i].runs) << "case " << i;
  }
}

TEST(NmcliTerse, EscapedColonsStayInTheirField) {
  EXPECT_EQ(terse_fields("VPN.GATEWAY:2001\\:db8\\:\\:1"), (std::vector<std::string>{"VPN.GATEWAY", "2001:db8::1"}));
  // The text is a\\:b. The first backslash takes the second as a plain character, so the colon
  // after them separates again.
  EXPECT_EQ(terse_fields("a\\\\:b"), (std::vector<std::string>{"a\\", "b"}));
  // An empty line is one empty field, not an empty list.
  EXPECT_EQ(terse_fields(""), (std::vector<std::string>{""}));
  // The gateway is found behind another field's line, and the carriage return does not become part
  // of the address.
  EXPECT_EQ(gateway_of("VPN.TYPE:openvpn\r\nVPN.GATEWAY:2001\\:db8\\:\\:1\r\n")->text(), "2001:db8::1");
  EXPECT_EQ(first_vpn_uuid("my\\:vpn:vpn\n"), "my:vpn");
  // An empty UUID is refused although the type matches, since the second run would have nothing to
  // name.
  EXPECT_FALSE(first_vpn_uuid(":vpn\n"));
}

}  // namespace
}  // namespace tolvaran::platform
