// The paired router-and-anchor probe: at the probe's interval, one ICMP echo request to the
// router and one to an internet anchor, back to back, booked together. When both answer, the
// anchor's reply time less the router's goes into the pair series (the control's); when the
// router does not answer, the anchor's own outcome goes into a second series, the router-lost
// series. The echo packet, reply parsing and telling our messages apart are the ICMP probe's;
// the schedule is the stream schedule.
//
// The loop works through a small transport, `PairTransport`, which holds the two sockets: the
// real one is two of the platform's ICMP sockets (`open_pair_transport`); tests hand the loop a
// scripted one and a ManualSource.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/core/probe/icmp.hpp"

namespace tolvaran::probe {

namespace pair {

enum class Side : std::uint8_t { router, anchor };

}  // namespace pair

// What the paired loop needs of its two sockets, one to the router and one to the anchor.
class PairTransport {
 public:
  virtual ~PairTransport() = default;
  // The identifier the requests of `side` carry on the wire.
  virtual std::uint16_t identifier(pair::Side side) const = 0;
  // Sends one echo request to the side's address. An error means it did not leave this machine.
  virtual std::expected<void, ProbeError> send(pair::Side side, std::span<const std::uint8_t> packet) = 0;
  // Waits at most `wait` until either socket has something to read; false when nothing came
  // (a failed wait counts as nothing).
  virtual bool wait(std::chrono::nanoseconds wait) = 0;
  // One message of `side`, without waiting; empty when it has nothing more. An error is a failed
  // read, which the loop only logs.
  virtual std::expected<std::optional<Received>, ProbeError> receive(pair::Side side) = 0;
};

// Opens the two sockets: the router's pinned to `iface` when given, the anchor's following the
// routing table.
using PairOpener = std::function<std::expected<std::unique_ptr<PairTransport>, ProbeError>(
    const platform::IpAddr& router, const platform::IpAddr& anchor, const std::optional<Interface>& iface)>;

// Two of the platform's ICMP sockets (with the ICMP probe's raw fallback). Defined with the
// platform's socket code.
std::expected<std::unique_ptr<PairTransport>, ProbeError> open_pair_transport(const platform::IpAddr& router,
                                                                              const platform::IpAddr& anchor,
                                                                              const std::optional<Interface>& iface);

namespace pair {

enum class SideState : std::uint8_t { waiting, missed, answered };

// One booked pair.
struct Open {
  SideState router = SideState::waiting;
  double router_ms = 0.0;  // when answered
  SideState anchor = SideState::waiting;
  double anchor_ms = 0.0;  // when answered
  SendStamp router_sent;   // the router request's send readings
  SendStamp anchor_sent;
  double wall = 0.0;       // wall time of the sending turn: the time of the pair's samples
  std::uint16_t id = 0;    // the sequence number both requests carried
};

// A sample for one of the two series: its time and reply time (empty: lost).
struct Booked {
  double at = 0.0;
  std::optional<double> rtt;
  friend bool operator==(const Booked&, const Booked&) = default;
};

// What `Book::finished` settled, in booking order.
struct Settled {
  std::vector<Booked> pair;         // anchor less router, or lost when the anchor was
  std::vector<Booked> router_lost;  // the anchor's outcome of pairs whose router was lost
  friend bool operator==(const Settled&, const Settled&) = default;
};

// The open pairs, in send order.
class Book {
 public:
  // Books a pair with both sides waiting.
  void sent(std::uint16_t id, SendStamp router, SendStamp anchor, double wall);
  // The side's answer in the earliest pair with this id, when that side still waits: its reply
  // time in ms (`echo_round_trip_ms`, not rounded). True when a side was answered.
  bool answered(Side side, std::uint16_t id, const ReplyStamp& reply);
  // An error message quoted the side's request: in the earliest pair with this id, the side is
  // missed when it still waits. True when a side was missed.
  bool missed(Side side, std::uint16_t id);
  // The earliest router send + limit (seconds; negative or not a number counts as 0); empty
  // for an empty book.
  std::optional<Instant> next_expiry(double limit_s) const;
  // Sides still waiting in pairs older than the limit are missed; pairs with no side waiting
  // are settled into samples at their wall time and removed, the others stay in order:
  //   router answered, anchor answered: pair series gets anchor − router, 3 decimals;
  //   router answered, anchor missed:   pair series gets a loss;
  //   router missed, anchor answered:   router-lost series gets the anchor's time as measured;
  //   router missed, anchor missed:     router-lost series gets a loss.
  Settled finished(Instant now, double limit_s);
  // Forgets every pair without a sample (a stall, or the stop).
  void clear() { opens_.clear(); }

  bool empty() const { return opens_.empty(); }
  std::size_t size() const { return opens_.size(); }
  const std::deque<Open>& opens() const { return opens_; }

 private:
  Open* earliest(std::uint16_t id);
  std::deque<Open> opens_;
};

}  // namespace pair

namespace pair::unix {

// The two sides of a paired probe: the open sockets, and each side's address and token.
struct Sides {
  platform::IpAddr router;
  platform::IpAddr anchor;
  std::uint64_t router_token = 0;
  std::uint64_t anchor_token = 0;
  std::unique_ptr<PairTransport> transport;
};

// Opens the sockets and draws each side's token. Fails with "the paired probe is IPv4 only"
// when either address is IPv6, before anything opens.
std::expected<Sides, ProbeError> open(const platform::IpAddr& router, const platform::IpAddr& anchor,
                                      const std::optional<Interface>& iface,
                                      const PairOpener& opener = open_pair_transport);

// The probe loop, on the control's clocks, until the probe is stopped. Pair 1 is sent anchor
// first, pair 2 router first, and so on. Pairs still open at the stop are dropped without
// samples.
void run(Sides& sides, const ProbeControl& control, const SeriesRef& router_lost);

}  // namespace pair::unix

// Starts a paired probe on a thread named pair-<key>, described as "<router> + <anchor>". The
// sockets are opened first and handed to the thread; their error is returned before any thread
// starts. `stop` on the handle waits for the thread.
std::expected<ProbeHandle, ProbeError> spawn_pair(std::string key, const platform::IpAddr& router,
                                                  const platform::IpAddr& anchor,
                                                  const std::optional<Interface>& iface, double interval,
                                                  SeriesRef pair_series, SeriesRef router_lost, LoadPhase phase);

}  // namespace tolvaran::probe
