// A small DNS client that speaks plain DNS over UDP without the system's resolver, and the
// dns-common probe built on it: every round it asks one of this computer's resolvers directly
// for the next of ten popular host names (spec/dns-common.json) and records the answer time or a
// loss (10 s at the least between rounds). The DNS failure check asks resolvers with the same
// client.
//
// The client's rules (building the query, reading the answer against the question, the round's
// outcome, the probe loop with its rotation over the resolvers) work through a small transport,
// `DnsTransport`: one connected UDP socket to one resolver for one exchange. The real one is the
// platform's socket (`open_dns_transport`); tests hand the rules a scripted one and a
// ManualSource, so the loop runs without a network and without real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvaran/core/platform/ip.hpp"
#include "tolvaran/core/platform/resolvers.hpp"
#include "tolvaran/core/probe/framework.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::probe {

using Bytes = std::vector<std::uint8_t>;

// What an exchange needs of a socket: one UDP socket connected to one resolver (so only its
// datagrams arrive), with its receive wait set, for one question.
class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // Sends the query once. An error means it did not leave this machine.
  virtual std::expected<void, ProbeError> send(std::span<const std::uint8_t> query) = 0;
  // Waits, at most the wait the transport was opened with, for one datagram and returns its
  // first 512 bytes. An error when none came in time or the read failed.
  virtual std::expected<Bytes, ProbeError> receive() = 0;
};

// Opens the socket of one exchange with `resolver`, its receive wait set to `wait`.
using DnsOpener = std::function<std::expected<std::unique_ptr<DnsTransport>, ProbeError>(
    const platform::SocketAddr& resolver, std::chrono::nanoseconds wait)>;

// The platform's UDP socket, bound to the unspecified address of the resolver's family and
// connected to it. Defined with the platform's socket code.
std::expected<std::unique_ptr<DnsTransport>, ProbeError> open_dns_transport(const platform::SocketAddr& resolver,
                                                                            std::chrono::nanoseconds wait);

namespace dns_common {

// The longest reply read; the rest of a longer datagram is dropped.
inline constexpr std::size_t reply_limit = 512;

// The query for the A record of `name`: id, flags 0x0100 (recursion desired), one question, no
// other records. The name loses its trailing dots; its empty pieces are left out and a piece
// longer than 63 bytes is cut to 63. Letters keep their case.
Bytes build_query(std::uint16_t id, std::string_view name);

// What one exchange gave.
struct ReceiveFailure {  // nothing arrived within the wait, or the read failed
  friend bool operator==(const ReceiveFailure&, const ReceiveFailure&) = default;
};
struct SetupFailure {  // the socket could not be made or connected, or the send failed
  ProbeError error;
  friend bool operator==(const SetupFailure&, const SetupFailure&) = default;
};
using Exchange = std::variant<Bytes, ReceiveFailure, SetupFailure>;

// The receive wait of an exchange: `wait`, never less than 1 ms.
std::chrono::nanoseconds receive_wait(std::chrono::nanoseconds wait);

// One exchange: opens a transport to `resolver` with the receive wait, sends the query once and
// takes one datagram. No retry and no second read: a datagram that does not match the question
// is for `parse_answer` to judge.
Exchange udp_exchange(const platform::SocketAddr& resolver, std::span<const std::uint8_t> query,
                      std::chrono::nanoseconds wait, const DnsOpener& open);

// Why a reply was not accepted.
struct Refusal {
  std::string reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Name {
  std::string text;    // the labels joined with ".", ASCII letters in lower case
  std::size_t end = 0;  // the position after the name where it stands in the packet
  friend bool operator==(const Name&, const Name&) = default;
};

// The most compression pointers followed in one name.
inline constexpr int max_pointers = 16;

// Reads the name at `start`, following compression pointers (each to an earlier place, 16 at
// most); a name longer than 255 bytes, a label running past the end and the reserved label
// kinds are refused.
std::expected<Name, Refusal> read_name(std::span<const std::uint8_t> packet, std::size_t start);

// An answer that matched its question: the first answer record's IPv4 address when that record
// is an A record of class IN with 4 bytes of data, else none.
struct Answer {
  std::optional<platform::IpAddr> address;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Checks a reply against the question, in order: 12 bytes at least, the id, the reply bit, one
// question, its name (case aside, trailing dots aside) with type A and class IN, RCODE 0, at
// least one answer, and a first answer record that lies whole inside the reply.
std::expected<Answer, Refusal> parse_answer(std::span<const std::uint8_t> reply, std::uint16_t id,
                                            std::string_view name);

// What one round of the probe yields.
struct Replied {
  double ms = 0.0;
  friend bool operator==(const Replied&, const Replied&) = default;
};
struct Lost {
  friend bool operator==(const Lost&, const Lost&) = default;
};
struct NotSent {
  ProbeError error;  // its text is what the logs show
  friend bool operator==(const NotSent&, const NotSent&) = default;
};
struct NotAttempted {  // no name, or no resolver, to ask
  friend bool operator==(const NotAttempted&, const NotAttempted&) = default;
};
using Outcome = std::variant<Replied, Lost, NotSent, NotAttempted>;

// A value from the system's strong random source (the kernel's generator, safe from any thread).
std::uint64_t strong_random();
// A fresh 16-bit query id: the low 16 bits of a strong random value.
std::uint16_t fresh_id();

// The outcome of an exchange that took `elapsed_ms`: a receive failure, a reply later than the
// wait or one `parse_answer` refuses is lost; a setup failure is not sent; an accepted reply is
// replied with the elapsed time.
Outcome outcome(const Exchange& result, std::uint16_t id, std::string_view name, std::chrono::nanoseconds wait,
                double elapsed_ms);

// Asks `resolver` for `name` once with a fresh id, timing the exchange (socket setup included)
// on `clocks`.
Outcome ask(const platform::SocketAddr& resolver, std::string_view name, std::chrono::nanoseconds wait,
            const clock::Source& clocks, const DnsOpener& open);

// Records a round's outcome at wall time `at`: a reply time (2 decimals) or a loss, both as
// transmitted; a refused send through `ProbeControl::refused`; with nothing attempted a loss
// without `transmitted`. True when the outcome was the second refused send in a row.
bool record(const ProbeControl& control, const Outcome& outcome, double at);

// The built-in names table, spec/dns-common.json: the host names asked, in order. Other keys
// are skipped.
struct NamesSpec {
  std::vector<std::string> names;

  static constexpr auto json_fields() {
    return json::fields<NamesSpec>("struct NamesSpec", json::field("names", &NamesSpec::names));
  }
  static json::Result<NamesSpec> read(std::string_view text) { return json::read<NamesSpec>(text); }
  friend bool operator==(const NamesSpec&, const NamesSpec&) = default;
};

// Reads a names table text, or stops the program with "spec/dns-common.json is the names list: "
// and the reader's error.
NamesSpec read_builtin_or_stop(std::string_view text);

// The built-in names, parsed at the first call (exactly once, even when several threads ask at
// once). A built-in text that does not read stops the program.
const std::vector<std::string>& names();
// How many times this process has parsed the names table (0 or 1).
int names_parse_count();

// The probe's resolvers and the one the next round asks first.
class ResolverPool {
 public:
  ResolverPool() = default;
  explicit ResolverPool(std::vector<platform::SocketAddr> addresses) : addresses_(std::move(addresses)) {}

  // Takes a new list, unless it is the same list in the same order: then `next` stays. A
  // changed list restarts the rotation at its first resolver.
  void replace(std::vector<platform::SocketAddr> addresses);
  // "no resolver", or every address with its port ("192.0.2.1:53, [2001:db8::1]:53").
  std::string describe() const;

  const std::vector<platform::SocketAddr>& addresses() const { return addresses_; }
  bool empty() const { return addresses_.empty(); }
  std::size_t next() const { return next_; }
  void set_next(std::size_t next) { next_ = addresses_.empty() ? 0 : next % addresses_.size(); }
  // Moves `next` on by one, after the last back to the first.
  void advance() { set_next(next_ + 1); }

 private:
  std::vector<platform::SocketAddr> addresses_;
  std::size_t next_ = 0;
};

// The wait for each answer, and how often the resolvers are read again.
inline constexpr std::chrono::seconds answer_wait{2};
inline constexpr double pool_refresh_s = 60.0;

// The probe loop, on the control's clocks, until the probe is stopped: one name a round, asked
// of the pool's next resolver and, while sends are refused, of the following ones. `resolvers`
// is read at start and again once 60 s have passed; `names` are the names asked in turn.
void run(const ProbeControl& control, platform::ResolverReader& resolvers,
         std::span<const std::string> names, const DnsOpener& open);

}  // namespace dns_common

// Starts the dns-common probe on a thread named dns-common-<key> (cut to 15 bytes), every 10 s
// (never less); described by the resolvers the system gives at start.
std::expected<ProbeHandle, ProbeError> spawn_dns_common(std::string key, SeriesRef series, LoadPhase phase);

}  // namespace tolvaran::probe
