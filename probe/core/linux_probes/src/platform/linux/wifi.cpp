// The Linux Wi-Fi source over nl80211, and the access-point watch.
#include "tolvaran/core/platform/linux/wifi.hpp"

#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tolvaran/base/log.hpp"

namespace tolvaran::platform {
namespace nl80211 {
namespace {

using Answers = std::vector<std::vector<std::uint8_t>>;

// More answers than any station or survey dump of one interface gives; a dump that goes past it
// is cut there.
constexpr std::size_t max_answers = 1024;

struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;

struct MsgFree {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};
struct CbPut {
  void operator()(nl_cb* c) const { nl_cb_put(c); }
};

// How long one request may wait for its answers, and one receive within it. The kernel answers
// nl80211 requests as it takes them, so these bound only a kernel that misbehaves.
constexpr auto ask_deadline = std::chrono::seconds(1);
constexpr suseconds_t receive_timeout_us = 250000;

// A generic netlink socket whose every receive waits a quarter of a second at most.
Sock connect_genl() {
  Sock s(nl_socket_alloc());
  if (!s) return nullptr;
  if (genl_connect(s.get()) < 0) return nullptr;
  timeval tv{0, receive_timeout_us};
  if (::setsockopt(nl_socket_get_fd(s.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return nullptr;
  return s;
}

struct Collect {
  Answers answers;
  bool done = false;
  bool refused = false;  // the kernel answered with an error
};

int on_valid(nl_msg* msg, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  nlmsghdr* h = nlmsg_hdr(msg);
  if (h->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return NL_SKIP;
  auto* g = static_cast<genlmsghdr*>(nlmsg_data(h));
  const auto* a = static_cast<const std::uint8_t*>(static_cast<const void*>(genlmsg_attrdata(g, 0)));
  const int len = genlmsg_attrlen(g, 0);
  if (len >= 0 && c->answers.size() < max_answers) c->answers.emplace_back(a, a + len);
  return NL_OK;
}

int on_done(nl_msg*, void* arg) {
  static_cast<Collect*>(arg)->done = true;
  return NL_STOP;
}

int on_error(sockaddr_nl*, nlmsgerr*, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  c->refused = true;
  c->done = true;
  return NL_STOP;
}

// Sends one nl80211 command about interface `ifindex` and collects the attributes of each
// answer. Nothing when the request cannot be sent, the kernel refuses it, or the answers are not
// complete within the deadline.
std::optional<Answers> ask(nl_sock* s, int family, std::uint8_t cmd, int flags, std::uint32_t ifindex) {
  std::unique_ptr<nl_msg, MsgFree> msg(nlmsg_alloc());
  if (!msg) return std::nullopt;
  if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, cmd, 0)) return std::nullopt;
  if (nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, ifindex) < 0) return std::nullopt;
  if (nl_send_auto(s, msg.get()) < 0) return std::nullopt;

  std::unique_ptr<nl_cb, CbPut> cb(nl_cb_alloc(NL_CB_DEFAULT));
  if (!cb) return std::nullopt;
  Collect c;
  nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &c);
  nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_done, &c);
  nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, on_done, &c);
  nl_cb_err(cb.get(), NL_CB_CUSTOM, on_error, &c);
  // A late receive ends the wait; answers that trickle in one by one must not hold the caller
  // either, so the loop keeps its own deadline.
  const auto until = std::chrono::steady_clock::now() + ask_deadline;
  while (!c.done && std::chrono::steady_clock::now() < until) {
    if (nl_recvmsgs(s, cb.get()) < 0) break;
  }
  if (!c.done || c.refused) return std::nullopt;
  return std::move(c.answers);
}

bool is_up(const std::string& name) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());  // shorter than IFNAMSIZ: checked by the caller
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  return (ifr.ifr_flags & IFF_UP) != 0;
}

}  // namespace

// ---- the source ----

bool Source::available() {
  return snap_.up && snap_.iface.iftype == NL80211_IFTYPE_STATION && snap_.station.has_value();
}

std::optional<std::int32_t> Source::rssi_dbm() {
  if (!snap_.station || !snap_.station->signal_dbm || *snap_.station->signal_dbm == 0) return std::nullopt;
  return snap_.station->signal_dbm;
}

std::optional<std::int32_t> Source::noise_dbm() {
  const SurveyFacts* used = nullptr;
  for (const auto& s : snap_.survey) {
    if (s.in_use) {
      used = &s;
      break;
    }
  }
  if (!used && snap_.iface.freq_mhz) {
    for (const auto& s : snap_.survey) {
      if (s.freq_mhz == snap_.iface.freq_mhz) {
        used = &s;
        break;
      }
    }
  }
  if (!used || !used->noise_dbm || *used->noise_dbm == 0) return std::nullopt;
  return used->noise_dbm;
}

std::optional<double> Source::tx_rate_mbps() {
  if (!snap_.station || !snap_.station->tx_bitrate) return std::nullopt;
  return *snap_.station->tx_bitrate / 10.0;
}

std::optional<double> Source::rx_rate_mbps() {
  if (!snap_.station || !snap_.station->rx_bitrate) return std::nullopt;
  return *snap_.station->rx_bitrate / 10.0;
}

std::optional<std::uint64_t> Source::phy_mode() {
  if (!snap_.station) return std::nullopt;
  return phy_code(*snap_.station, snap_.iface.freq_mhz);
}

std::optional<WifiChannel> Source::channel() {
  if (!snap_.iface.freq_mhz) return std::nullopt;
  return channel_of(*snap_.iface.freq_mhz, snap_.iface.width);
}

std::optional<std::uint64_t> Source::ap_changes() {
  if (!ap_changes_) return std::nullopt;
  return ap_changes_();
}

std::optional<StationReading> station_reading_of(const Snapshot& snapshot) {
  if (!Source(snapshot, {}).available()) return std::nullopt;
  StationReading r;
  r.counters = station_counters(*snapshot.station);
  return r;
}

// ---- asking the kernel ----

std::optional<Snapshot> gather(std::string_view iface) {
  if (iface.empty() || iface.size() >= IFNAMSIZ || iface.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(iface);
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;

  Sock s = connect_genl();
  if (!s) return std::nullopt;
  const int family = genl_ctrl_resolve(s.get(), "nl80211");
  if (family < 0) return std::nullopt;

  auto answer = ask(s.get(), family, NL80211_CMD_GET_INTERFACE, 0, index);
  if (!answer || answer->empty()) return std::nullopt;
  Snapshot snap;
  snap.iface = parse_interface(answer->front());
  if (snap.iface.iftype != NL80211_IFTYPE_STATION) return snap;
  snap.up = is_up(name);
  if (!snap.up) return snap;

  // In station mode the one peer is the access point.
  if (auto stations = ask(s.get(), family, NL80211_CMD_GET_STATION, NLM_F_DUMP, index)) {
    for (const auto& a : *stations) {
      if (auto st = parse_station(a)) {
        snap.station = st;
        break;
      }
    }
  }
  if (!snap.station) return snap;
  if (auto surveys = ask(s.get(), family, NL80211_CMD_GET_SURVEY, NLM_F_DUMP, index)) {
    for (const auto& a : *surveys) {
      if (auto sv = parse_survey(a)) snap.survey.push_back(*sv);
    }
  }
  return snap;
}

// ---- the access-point watch ----

std::expected<std::unique_ptr<ApListener>, WatchError> ApListener::start(UniqueFd socket, std::uint16_t family,
                                                                         std::atomic<std::uint64_t>& counter) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(WatchError{"cannot make a wake-up descriptor: " + os_error(errno)});
  std::unique_ptr<ApListener> l(new ApListener(std::move(socket), std::move(wake)));
  l->thread_ = std::jthread([raw = l.get(), family, &counter] { raw->run(family, counter); });
  return l;
}

ApListener::~ApListener() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void ApListener::run(std::uint16_t family, std::atomic<std::uint64_t>& counter) {
  pthread_setname_np(pthread_self(), "ap-watch");
  std::vector<std::uint8_t> buf(65536);
  pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;

    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      if (errno == EAGAIN && (fds[0].revents & (POLLHUP | POLLNVAL)) == 0) continue;
      return;
    }
    if (n == 0 && (fds[0].revents & POLLHUP) != 0) return;
    // On a netlink socket any local process may send to our port; only the kernel speaks for
    // the radio.
    if (from_len >= sizeof(sockaddr_nl) && from.ss_family == AF_NETLINK &&
        reinterpret_cast<const sockaddr_nl*>(&from)->nl_pid != 0) {
      continue;
    }
    const auto got = count_ap_events({buf.data(), static_cast<std::size_t>(n)}, family);
    if (got != 0) counter.fetch_add(got, std::memory_order_relaxed);
  }
}

std::expected<MlmeSocket, WatchError> open_mlme_socket() {
  auto fail = [](std::string text) { return std::unexpected(WatchError{std::move(text)}); };
  Sock s = connect_genl();
  if (!s) return fail("cannot open a generic netlink socket");
  const int family = genl_ctrl_resolve(s.get(), "nl80211");
  if (family < 0) return fail("the kernel has no nl80211 family");
  const int group = genl_ctrl_resolve_grp(s.get(), "nl80211", NL80211_MULTICAST_GROUP_MLME);
  if (group < 0) return fail("the nl80211 family has no mlme group");
  if (const int r = nl_socket_add_membership(s.get(), group); r < 0) {
    return fail(fmt::format("cannot join the mlme group: {}", nl_geterror(r)));
  }
  // The membership belongs to the socket, so a duplicate of its descriptor keeps it after
  // libnl's handle is freed.
  UniqueFd fd(::fcntl(nl_socket_get_fd(s.get()), F_DUPFD_CLOEXEC, 0));
  if (!fd) return fail("cannot keep the mlme socket: " + os_error(errno));
  return MlmeSocket{std::move(fd), static_cast<std::uint16_t>(family)};
}

namespace {

struct Watch {
  std::once_flag once;
  bool ok = false;
  std::atomic<std::uint64_t> count{0};
  // Declared last, so it stops before the counter goes.
  std::unique_ptr<ApListener> listener;
};

Watch& watch() {
  static Watch w;
  return w;
}

}  // namespace

bool ap_watch_subscribe() {
  Watch& w = watch();
  std::call_once(w.once, [&w] {
    auto fail = [](const WatchError& e) {
      log::get("tolvaran_core::platform::linux_wifi::ap_watch")
          ->warn("nl80211: no access point announcements: {}", e.text());
    };
    auto socket = open_mlme_socket();
    if (!socket) return fail(socket.error());
    auto started = ApListener::start(std::move(socket->fd), socket->family, w.count);
    if (!started) return fail(started.error());
    w.listener = std::move(*started);
    w.ok = true;
  });
  return w.ok;
}

std::uint64_t ap_watch_count() { return watch().count.load(std::memory_order_relaxed); }

}  // namespace nl80211

std::optional<StationReading> station_reading(std::string_view iface) {
  auto snap = nl80211::gather(iface);
  if (!snap) return std::nullopt;
  return nl80211::station_reading_of(*snap);
}

std::optional<WifiReading> wifi_link(std::string_view iface) {
  auto snap = nl80211::gather(iface);
  if (!snap) return std::nullopt;
  nl80211::Source source(std::move(*snap), []() -> std::optional<std::uint64_t> {
    if (!nl80211::ap_watch_subscribe()) return std::nullopt;
    return nl80211::ap_watch_count();
  });
  return read(source);
}

}  // namespace tolvaran::platform
