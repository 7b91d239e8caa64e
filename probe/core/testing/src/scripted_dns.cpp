#include "tolvaran/core/testing/scripted_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace tolvaran::testing {
namespace {

// High byte first, as DNS wants: 0x8180 becomes 81 80.
void put16(probe::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::optional<DnsQuestion> read_question(std::span<const std::uint8_t> query) {
  if (query.size() < 12) return std::nullopt;
  DnsQuestion q;
  q.id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
  std::size_t pos = 12;
  while (pos < query.size() && query[pos] != 0) {
    const std::size_t len = query[pos];
    // Labels are at most 63 bytes, which also rejects compression pointers, and one must not run
    // past the end of the query.
    if (len > 63 || pos + 1 + len > query.size()) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(reinterpret_cast<const char*>(query.data() + pos + 1), len);
    pos += 1 + len;
  }
  // The five bytes are the closing zero, the type and the class; this also catches a name that
  // never ended. For "a.bc" `pos` goes 12, 14, 17, so the section is bytes 12 to 21.
  if (pos + 5 > query.size()) return std::nullopt;
  q.section.assign(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(pos + 5));
  return q;
}

// Copies four bytes, so the address must be IPv4.
DnsRecord DnsRecord::a(const platform::IpAddr& v4) { return DnsRecord{1, 1, probe::Bytes(v4.data(), v4.data() + 4)}; }

DnsRecord DnsRecord::cname(std::string_view target) {
  DnsRecord r{5, 1, {}};
  r.data = probe::dns_common::build_query(0, target);
  // Keep only the name of the query built for it: past the 12-byte header, before type and class.
  r.data = probe::Bytes(r.data.begin() + 12, r.data.end() - 4);
  return r;
}

// An unreadable query gets id 0 and no question section, but the answers are still appended.
probe::Bytes reply_to(std::span<const std::uint8_t> query, const std::vector<DnsRecord>& answers,
                      std::uint8_t rcode) {
  probe::Bytes out;
  const auto question = read_question(query);
  put16(out, question ? question->id : 0);
  // The flags mark a response with recursion desired and available; the low four bits take the
  // code, so 3 gives 0x8183.
  put16(out, static_cast<std::uint16_t>(0x8180 | (rcode & 0x0F)));
  put16(out, question ? 1 : 0);
  put16(out, static_cast<std::uint16_t>(answers.size()));
  put16(out, 0);
  put16(out, 0);
  if (question) out.insert(out.end(), question->section.begin(), question->section.end());
  for (const DnsRecord& r : answers) {
    // A compression pointer to offset 12, just past the header.
    put16(out, 0xC00C);  // the question's name
    put16(out, r.type);
    put16(out, r.klass);
    // High half of the 32-bit TTL.
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<std::uint16_t>(r.data.size()));
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

probe::Bytes reply_a(std::span<const std::uint8_t> query, const platform::IpAddr& address) {
  return reply_to(query, {DnsRecord::a(address)});
}

// ---- the scripted transport ----

class DnsScript::Transport final : public probe::DnsTransport {
 public:
  Transport(DnsScript& script, platform::SocketAddr resolver, std::chrono::nanoseconds wait)
      : script_(script), resolver_(resolver), wait_(wait) {}

  std::expected<void, probe::ProbeError> send(std::span<const std::uint8_t> query) override {
    DnsAsked asked{resolver_, probe::Bytes(query.begin(), query.end()), wait_, script_.clocks_.mono()};
    script_.asked_.push_back(asked);
    // Replaces the previous response, so `receive` follows the latest send.
    response_ = script_.respond ? script_.respond(asked) : DnsResponse::silence();
    if (response_.kind == DnsResponse::Kind::refuse_send) return std::unexpected(response_.error);
    return {};
  }

  std::expected<probe::Bytes, probe::ProbeError> receive() override {
    // A reply due exactly at the end of the wait still counts; one due after 3 s with a 2 s wait
    // moves the clock by 2 s and reads as a timeout. The response is not used up, so receiving
    // again repeats it.
    if (response_.kind == DnsResponse::Kind::reply && response_.after <= wait_) {
      script_.clocks_.advance(response_.after);
      return response_.bytes;
    }
    script_.clocks_.advance(wait_);
    return std::unexpected(probe::ProbeError::os(EAGAIN));
  }

 private:
  DnsScript& script_;
  platform::SocketAddr resolver_;
  std::chrono::nanoseconds wait_;
  DnsResponse response_;
};

probe::DnsOpener DnsScript::opener() {
  return [this](const platform::SocketAddr& resolver, std::chrono::nanoseconds wait)
             -> std::expected<std::unique_ptr<probe::DnsTransport>, probe::ProbeError> {
    return std::make_unique<Transport>(*this, resolver, wait);
  };
}

// ---- the loopback responder ----

LoopbackDns::LoopbackDns(Answer answer) : answer_(std::move(answer)) {
  // Port 0 lets the system choose; `getsockname` then reads the choice back, before the thread
  // starts.
  fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  address_ = platform::SocketAddr{platform::IpAddr::v4(127, 0, 0, 1), ntohs(a.sin_port)};
  thread_ = std::thread([this] { serve(); });
}

LoopbackDns::~LoopbackDns() {
  // The thread sees this within about 20 ms, its poll timeout, and is joined before the socket
  // closes.
  stop_.store(true);
  thread_.join();
}

void LoopbackDns::serve() {
  while (!stop_.load()) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    received_.fetch_add(1);
    // The answer runs on this thread and may give several datagrams, or none to stay silent.
    for (const probe::Bytes& out : answer_(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
      ::sendto(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }
}

// The address is read while the socket is still open; the descriptor closes on return.
platform::SocketAddr closed_loopback_port() {
  // A port the system chose for a socket that is then closed: nothing listens there now.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return platform::SocketAddr{platform::IpAddr::v4(127, 0, 0, 1), ntohs(a.sin_port)};
}

}  // namespace tolvaran::testing
