// How close the echo probes' reply times come to the wire: runs a probe in a network namespace of
// its own against hosts answered from a tun device (a router and an anchor beyond it, each with a
// set delay), captures the tun device with AF_PACKET and kernel timestamps, and prints the
// per-packet difference between the probe's figure and the wire's.
//
//   echo_precision [--mode icmp|pair] [--seconds 60] [--interval 0.5] [--router-ms 2]
//                  [--anchor-ms 20] [--load N]
//
// icmp: the ICMP probe to the anchor; each reply time against the anchor's wire round trip.
// pair: the paired probe to router and anchor; each pair's figure (anchor less router) against
// the wire's anchor round trip less its router round trip.
// --load N runs N busy threads beside the probe, so that its thread waits for a processor.
//
// Needs the privilege to make a network namespace (run as root); a program run by hand, not a
// test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/core/probe/icmp.hpp"
#include "tolvaran/core/probe/pair.hpp"

namespace {

using namespace std::chrono_literals;
using tolvaran::IpAddr;
using tolvaran::Sample;
using Mono = std::chrono::steady_clock;

constexpr std::uint8_t router_addr[4] = {10, 9, 0, 1};
constexpr std::uint8_t anchor_addr[4] = {10, 9, 0, 5};

struct Options {
  std::string mode = "icmp";
  double seconds = 60.0;
  double interval = 0.5;
  int router_ms = 2;
  int anchor_ms = 20;
  int load = 0;
};

bool run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  auto r = tolvaran::run_bounded(args, std::chrono::seconds(10), 65536);
  return r && r->success;
}

bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto len = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  return ok;
}

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return ok;
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  return tolvaran::probe::internet_checksum(std::span<const std::uint8_t>(p, n));
}

// Answers echo requests to the router and the anchor from the tun device, each after its delay.
class Responder {
 public:
  Responder(int fd, int router_ms, int anchor_ms) : fd_(fd), router_ms_(router_ms), anchor_ms_(anchor_ms) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

 private:
  struct Due {
    Mono::time_point at;
    std::vector<std::uint8_t> packet;
  };

  void serve(std::stop_token stop) {
    std::deque<Due> due;
    while (!stop.stop_requested()) {
      while (!due.empty() && due.front().at <= Mono::now()) {
        (void)!::write(fd_, due.front().packet.data(), due.front().packet.size());
        due.pop_front();
      }
      auto wait = 2ms;
      if (!due.empty()) wait = std::min<std::chrono::milliseconds>(
          wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(due.front().at - Mono::now(), Mono::duration{})));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
      std::uint8_t buf[2048];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 28 || buf[0] != 0x45 || buf[9] != 1 || buf[20] != 8) continue;
      int delay = -1;
      if (std::memcmp(buf + 16, router_addr, 4) == 0) delay = router_ms_;
      if (std::memcmp(buf + 16, anchor_addr, 4) == 0) delay = anchor_ms_;
      if (delay < 0) continue;
      std::vector<std::uint8_t> reply(buf, buf + n);
      std::memcpy(reply.data() + 12, buf + 16, 4);
      std::memcpy(reply.data() + 16, buf + 12, 4);
      reply[8] = 64;
      reply[10] = reply[11] = 0;
      std::uint16_t sum = checksum(reply.data(), 20);
      reply[10] = static_cast<std::uint8_t>(sum >> 8);
      reply[11] = static_cast<std::uint8_t>(sum);
      reply[20] = 0;
      reply[22] = reply[23] = 0;
      sum = checksum(reply.data() + 20, reply.size() - 20);
      reply[22] = static_cast<std::uint8_t>(sum >> 8);
      reply[23] = static_cast<std::uint8_t>(sum);
      due.push_back(Due{Mono::now() + std::chrono::milliseconds(delay), std::move(reply)});
    }
  }

  int fd_;
  int router_ms_;
  int anchor_ms_;
  std::jthread thread_;
};

// One echo message seen on the tun device.
struct Seen {
  double at = 0.0;  // the kernel's timestamp, wall-clock seconds
  bool request = false;
  std::uint8_t host[4]{};  // the far host: the request's destination, the reply's source
  std::uint16_t sequence = 0;
};

class Capture {
 public:
  explicit Capture(unsigned ifindex) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(ifindex);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
    if (ok_) thread_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~Capture() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(lock_);
    return seen_;
  }

 private:
  void read(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[2048];
      alignas(cmsghdr) char ctrl[256];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 28 || buf[0] != 0x45 || buf[9] != 1) continue;
      std::optional<double> at;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = tolvaran::clock::wall_seconds(ts);
        }
      }
      if (!at || (buf[20] != 8 && buf[20] != 0)) continue;
      Seen s;
      s.at = *at;
      s.request = buf[20] == 8;
      std::memcpy(s.host, buf + (s.request ? 16 : 12), 4);
      s.sequence = static_cast<std::uint16_t>((buf[26] << 8) | buf[27]);
      std::lock_guard lock(lock_);
      seen_.push_back(s);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::jthread thread_;
};

// Wire round trips by sequence number for one far host, with the time the request was seen.
struct Trip {
  double sent = 0.0;
  double ms = 0.0;
};
std::map<std::uint16_t, Trip> trips(const std::vector<Seen>& seen, const std::uint8_t host[4]) {
  std::map<std::uint16_t, double> sent;
  std::map<std::uint16_t, Trip> out;
  for (const Seen& s : seen) {
    if (std::memcmp(s.host, host, 4) != 0) continue;
    if (s.request) {
      sent.emplace(s.sequence, s.at);
    } else if (auto it = sent.find(s.sequence); it != sent.end() && !out.contains(s.sequence)) {
      out[s.sequence] = Trip{it->second, (s.at - it->second) * 1000.0};
    }
  }
  return out;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

void report(const char* what, const std::vector<double>& diffs, std::size_t samples, std::size_t unmatched) {
  std::printf("%s: %zu samples, %zu matched to the wire, %zu not\n", what, samples, diffs.size(), unmatched);
  if (diffs.empty()) return;
  std::vector<double> abs;
  for (double d : diffs) abs.push_back(std::fabs(d));
  std::printf("  probe - wire, ms: min %+.3f  p1 %+.3f  p50 %+.3f  p99 %+.3f  max %+.3f   |p99| %.3f\n",
              quantile(diffs, 0.0), quantile(diffs, 0.01), quantile(diffs, 0.5), quantile(diffs, 0.99),
              quantile(diffs, 1.0), quantile(abs, 0.99));
}

int measure(const Options& o) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("echo_precision: no network namespace (run as root)");
    return 1;
  }
  if (!loopback_up() || !write_file("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) {
    std::fprintf(stderr, "echo_precision: cannot set up the namespace\n");
    return 1;
  }
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, "tun0", IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &req) != 0 || !run_ip({"addr", "add", "10.9.0.2/24", "dev", "tun0"}) ||
      !run_ip({"link", "set", "tun0", "up"})) {
    std::fprintf(stderr, "echo_precision: no tun device\n");
    return 1;
  }
  Capture capture(if_nametoindex("tun0"));
  if (!capture.ok()) {
    std::fprintf(stderr, "echo_precision: no packet capture\n");
    return 1;
  }
  Responder responder(tun, o.router_ms, o.anchor_ms);

  std::atomic<bool> busy{true};
  std::vector<std::jthread> load;
  for (int i = 0; i < o.load; ++i) {
    load.emplace_back([&busy] {
      volatile std::uint64_t x = 0;
      while (busy.load(std::memory_order_relaxed)) x = x + 1;
    });
  }

  const IpAddr router = IpAddr::v4_bytes(router_addr);
  const IpAddr anchor = IpAddr::v4_bytes(anchor_addr);
  auto series = tolvaran::probe::make_series();
  auto lost = tolvaran::probe::make_series();
  std::optional<tolvaran::probe::ProbeHandle> handle;
  if (o.mode == "icmp") {
    auto h = tolvaran::probe::spawn_icmp("bench", anchor, std::nullopt, series, o.interval, tolvaran::probe::make_phase());
    if (!h) {
      std::fprintf(stderr, "echo_precision: %s\n", h.error().text.c_str());
      return 1;
    }
    handle.emplace(std::move(*h));
  } else {
    auto h = tolvaran::probe::spawn_pair("bench", router, anchor, std::nullopt, o.interval, series, lost,
                                         tolvaran::probe::make_phase());
    if (!h) {
      std::fprintf(stderr, "echo_precision: %s\n", h.error().text.c_str());
      return 1;
    }
    handle.emplace(std::move(*h));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  handle->stop();
  busy = false;
  load.clear();
  std::this_thread::sleep_for(100ms);

  const auto seen = capture.seen();
  const auto anchor_trips = trips(seen, anchor_addr);
  const auto samples = series->samples();
  std::vector<double> diffs;
  std::size_t unmatched = 0;
  if (o.mode == "icmp") {
    // A reply is handled after it was seen on the wire: match each reply time to the wire's
    // latest reply before its sample time.
    std::vector<std::pair<double, double>> replies;  // (reply seen, wire ms)
    for (const auto& [seq, t] : anchor_trips) replies.emplace_back(t.sent + t.ms / 1000.0, t.ms);
    std::sort(replies.begin(), replies.end());
    for (const Sample& s : samples) {
      if (!s.rtt) continue;
      auto it = std::upper_bound(replies.begin(), replies.end(), std::pair(s.at, 1e300));
      if (it == replies.begin()) {
        ++unmatched;
        continue;
      }
      --it;
      diffs.push_back(*s.rtt - it->second);
    }
    report("icmp probe", diffs, samples.size(), unmatched);
  } else {
    // A pair's sample time is read just before its two sends: match it to the first request of
    // the wire after it.
    const auto router_trips = trips(seen, router_addr);
    std::vector<std::pair<double, std::uint16_t>> firsts;
    for (const auto& [seq, t] : anchor_trips) {
      auto r = router_trips.find(seq);
      if (r == router_trips.end()) continue;
      firsts.emplace_back(std::min(t.sent, r->second.sent), seq);
    }
    std::sort(firsts.begin(), firsts.end());
    for (const Sample& s : samples) {
      if (!s.rtt) continue;
      auto it = std::lower_bound(firsts.begin(), firsts.end(), std::pair(s.at, std::uint16_t{0}));
      if (it == firsts.end() || it->first - s.at > 0.1) {
        ++unmatched;
        continue;
      }
      const double wire = anchor_trips.at(it->second).ms - router_trips.at(it->second).ms;
      diffs.push_back(*s.rtt - wire);
    }
    report("paired probe", diffs, samples.size(), unmatched);
    std::printf("  router-lost samples: %zu\n", lost->size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--mode") o.mode = v;
    else if (k == "--seconds") o.seconds = std::stod(v);
    else if (k == "--interval") o.interval = std::stod(v);
    else if (k == "--router-ms") o.router_ms = std::stoi(v);
    else if (k == "--anchor-ms") o.anchor_ms = std::stoi(v);
    else if (k == "--load") o.load = std::stoi(v);
    else {
      std::fprintf(stderr, "echo_precision: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.mode != "icmp" && o.mode != "pair") {
    std::fprintf(stderr, "echo_precision: --mode is icmp or pair\n");
    return 2;
  }
  std::printf("echo_precision: %s, %.0f s at one echo every %.3f s, router %d ms, anchor %d ms, %d busy threads\n",
              o.mode.c_str(), o.seconds, o.interval, o.router_ms, o.anchor_ms, o.load);
  return measure(o);
}
