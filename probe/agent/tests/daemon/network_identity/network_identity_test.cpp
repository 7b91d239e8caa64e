// The network identity built alone on a fake view of the daemon: a candidate keeps the time it
// has waited across a wall-clock step, a forgotten enrolment leaves nothing salted behind, and
// the gateway's hardware address is read per route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon_test_peer.hpp"
#include "support/fake_deps.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/daemon/network_identity/network_identity.hpp"
#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::agent {
namespace {

// The daemon as the identity sees it: fingerprints are the hardware address itself, no tunnel,
// no captive portal.
class FakeView final : public IdentityView {
 public:
  explicit FakeView(const std::filesystem::path& dir) : store_(std::move(store::Store::open(dir / "history.db").value())) {}

  store::Store& store() override { return store_; }
  std::optional<std::string> fingerprint(const platform::Route& route,
                                         const std::optional<std::string>& mac) const override {
    if (!route.gateway) return std::nullopt;
    return "fp-" + mac.value_or("");
  }
  bool tunnel_hides_address() const override { return false; }
  bool captive_portal() const override { return false; }
  void ask_public_addr() override { ++asks; }
  void identity_taken(double) override { ++taken; }
  void network_changed(std::optional<platform::IfaceKind>, platform::IfaceKind, double) override { ++changes; }
  bool speed_check_running() const override { return false; }
  void check_speed_soon(double now) override { speed_checks.push_back(now); }

  int asks = 0;
  int taken = 0;
  int changes = 0;
  std::vector<double> speed_checks;

 private:
  store::Store store_;
};

wire::PublicAddr addr(std::string ip) { return wire::PublicAddr{std::move(ip), std::nullopt, std::nullopt}; }

class NetworkIdentityTest : public ::testing::Test {
 protected:
  // Reads the router's address `mac` on the route and runs the change step at `now`.
  void tick(const std::string& mac, double now) {
    machine.mac = mac;
    identity.read_mac(machine, route);
    identity.change(view, route, now);
  }
  // An identity taken on "aa", with its public address known.
  void settled_on_first_network() {
    tick("aa", t);
    identity.take_public_addr(view, addr("203.0.113.7"), t);
    ASSERT_EQ(identity.identity(), "fp-aa");
  }
  // Settled on "aa", the router then answers from "bb"; after the wait the fresh public address
  // read is `ip`.
  void router_moves_and_answers(const std::string& ip) {
    settled_on_first_network();
    tick("bb", t + 1.0);
    tick("bb", t + 11.0);
    identity.take_public_addr(view, addr(ip), t + 11.0);
    tick("bb", t + 11.5);
  }

  test_support::TempDir dir;
  FakeView view{dir.path()};
  testing::FakeMachine machine;
  NetworkIdentity identity;
  std::optional<platform::Route> route =
      platform::Route{"eth0", "eth0", 2, platform::IfaceKind::ethernet, platform::IpAddr::v4(192, 168, 1, 1)};
  double t = 1'700'000'000.0;
};

// A new fingerprint waits 10 s before a fresh public address is asked for; a clock step of an
// hour either way while it waits leaves it the time it had left.
TEST_F(NetworkIdentityTest, ACandidateKeepsItsWaitAcrossAClockStep) {
  for (const double step : {0.0, 3600.0, -3600.0}) {
    SCOPED_TRACE(step);
    NetworkIdentity fresh;
    identity = fresh;
    view.asks = 0;
    settled_on_first_network();
    tick("bb", t + 1.0);
    ASSERT_TRUE(identity.candidate());
    identity.shift_wall(WallShift{step});
    const double base = t + step;
    tick("bb", base + 10.5);
    EXPECT_FALSE(identity.candidate()->check_asked) << "still settling";
    EXPECT_EQ(view.asks, 0);
    tick("bb", base + 11.0);
    EXPECT_TRUE(identity.candidate()->check_asked) << "the 10 s are over";
    EXPECT_EQ(view.asks, 1);
  }
}

// The same public address joins the two fingerprints; forgetting the enrolment drops them, their
// stored copy and the identity, so the next identity taken is a first one and no change.
TEST_F(NetworkIdentityTest, ForgettingLeavesNoSaltedStateBehind) {
  router_moves_and_answers("203.0.113.7");
  ASSERT_EQ(peer(identity).same_network_pairs().size(), 1u);
  EXPECT_EQ(identity.resolve("fp-bb"), "fp-aa");
  ASSERT_TRUE(view.store().meta_get(store::meta_key::same_network).value());

  identity.forget(view.store());
  EXPECT_FALSE(identity.identity());
  EXPECT_FALSE(identity.candidate());
  EXPECT_TRUE(peer(identity).same_network_pairs().empty());
  EXPECT_EQ(identity.resolve("fp-bb"), "fp-bb");
  EXPECT_FALSE(view.store().meta_get(store::meta_key::same_network).value());

  const int changes = view.changes;
  tick("cc", t + 12.0);
  EXPECT_EQ(identity.identity(), "fp-cc");
  EXPECT_EQ(view.changes, changes) << "a first identity journals no network change";
}

// Another public address after the wait is a new network: taken with that address.
TEST_F(NetworkIdentityTest, AnotherPublicAddressIsANewNetwork) {
  router_moves_and_answers("198.51.100.9");
  EXPECT_EQ(identity.identity(), "fp-bb");
  EXPECT_EQ(view.changes, 1);
  EXPECT_EQ(view.asks, 1) << "the check already asked is not asked again";
  ASSERT_TRUE(identity.public_addr_of("fp-bb"));
  EXPECT_EQ(identity.public_addr_of("fp-bb")->ip, "198.51.100.9");
  EXPECT_TRUE(peer(identity).same_network_pairs().empty());
}

// This tick's reading is for this route only; the last usable one stays for the route while a
// later tick reads nothing usable.
TEST_F(NetworkIdentityTest, TheGatewayAddressIsReadPerRoute) {
  machine.mac = "00:11:22:33:44:55";
  identity.read_mac(machine, route);
  EXPECT_EQ(identity.gateway_mac(*route), "00:11:22:33:44:55");
  machine.mac = "00:00:00:00:00:00";
  identity.read_mac(machine, route);
  EXPECT_FALSE(identity.gateway_mac(*route)) << "an unusable address is no reading";
  EXPECT_EQ(identity.usable_mac(*route), "00:11:22:33:44:55");
  platform::Route other = *route;
  other.gateway = platform::IpAddr::v4(10, 0, 0, 1);
  EXPECT_FALSE(identity.gateway_mac(other));
  EXPECT_FALSE(identity.usable_mac(other));
}

}  // namespace
}  // namespace tolvaran::agent
