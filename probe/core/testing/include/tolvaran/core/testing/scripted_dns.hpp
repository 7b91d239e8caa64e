// DNS for tests: a scripted transport for the DNS client on a ManualSource (no socket, no real
// time), a loopback UDP responder (a real socket answering on 127.0.0.1 from a thread of its
// own), and builders of the replies both hand out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/core/platform/resolvers.hpp"
#include "tolvaran/core/probe/dns_common.hpp"
#include "tolvaran/base/testing/manual_source.hpp"

namespace tolvaran::testing {

// ---- replies ----

// The question of a query as a reply echoes it.
struct DnsQuestion {
  std::uint16_t id = 0;
  std::string name;  // as sent, labels joined with "."
  probe::Bytes section;  // the question's bytes: name, type, class
};
// Reads a query made by `build_query` (or any query with one question); none when it is not one.
std::optional<DnsQuestion> read_question(std::span<const std::uint8_t> query);

// One answer record, its owner a pointer to the question's name.
struct DnsRecord {
  std::uint16_t type = 1;
  std::uint16_t klass = 1;
  probe::Bytes data;
  static DnsRecord a(const platform::IpAddr& v4);
  // A CNAME record whose data is the name `target` (written without compression).
  static DnsRecord cname(std::string_view target);
};

// A reply to `query`: its id and question, the flags 0x8180 with `rcode`, and `answers`.
probe::Bytes reply_to(std::span<const std::uint8_t> query, const std::vector<DnsRecord>& answers,
                      std::uint8_t rcode = 0);
// A reply with one A record for `address`.
probe::Bytes reply_a(std::span<const std::uint8_t> query, const platform::IpAddr& address);

// ---- the scripted transport ----

// One question a scripted transport was asked.
struct DnsAsked {
  platform::SocketAddr resolver;
  probe::Bytes query;
  std::chrono::nanoseconds wait{0};  // the receive wait the transport was opened with
  clock::Instant at;                 // on the script's clock, when the send was made
};

// What happens to a question.
struct DnsResponse {
  enum class Kind : std::uint8_t { refuse_send, silent, reply };
  Kind kind = Kind::silent;
  probe::ProbeError error;        // refuse_send: the send's error
  probe::Bytes bytes;             // reply: the datagram
  std::chrono::nanoseconds after{0};  // reply: how long the answer takes

  static DnsResponse refuse(probe::ProbeError e) { return {Kind::refuse_send, std::move(e), {}, {}}; }
  static DnsResponse silence() { return {}; }
  static DnsResponse reply(probe::Bytes b, std::chrono::nanoseconds after = std::chrono::milliseconds(20)) {
    return {Kind::reply, {}, std::move(b), after};
  }
};

// Transports that hand each question to `respond` and move the script's clock as the exchange
// takes time: a reply by its `after`, silence by the whole receive wait. Runs on the thread of
// the code under test.
class DnsScript {
 public:
  explicit DnsScript(clock::ManualSource& clocks) : clocks_(clocks) {}
  DnsScript(const DnsScript&) = delete;
  DnsScript& operator=(const DnsScript&) = delete;

  // By default every question goes unanswered.
  std::function<DnsResponse(const DnsAsked&)> respond;

  // Opens transports that follow this script; the script must outlive them.
  probe::DnsOpener opener();
  const std::vector<DnsAsked>& asked() const { return asked_; }
  clock::ManualSource& clocks() { return clocks_; }

 private:
  class Transport;
  clock::ManualSource& clocks_;
  std::vector<DnsAsked> asked_;
};

// ---- the loopback responder ----

// A UDP socket on 127.0.0.1 (a port the system chooses) answered from a thread of its own: each
// datagram is handed to `answer`, which returns the datagrams to send back (none for silence).
// Stops and joins its thread when dropped.
class LoopbackDns {
 public:
  using Answer = std::function<std::vector<probe::Bytes>(std::span<const std::uint8_t> query)>;
  explicit LoopbackDns(Answer answer);
  ~LoopbackDns();
  LoopbackDns(const LoopbackDns&) = delete;
  LoopbackDns& operator=(const LoopbackDns&) = delete;

  platform::SocketAddr address() const { return address_; }
  // The datagrams received so far.
  std::size_t received() const { return received_.load(); }

 private:
  void serve();

  Answer answer_;
  UniqueFd fd_;
  platform::SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A loopback address and port where nothing listens: a question sent there is answered by the
// kernel's port-unreachable, which a connected socket reads as a failed read at once.
platform::SocketAddr closed_loopback_port();

}  // namespace tolvaran::testing
