// The speed check over its real HTTPS transfer against a loopback stand-in for the speed-test
// service (in a process of its own, on 127.0.0.1:443 of a network namespace this program makes),
// with the daemon's sizing: four 8,000,000-byte downloads, three rounds of two 2,000,000-byte
// uploads.
//
//   content_check [--rate-mbit 50] [--runs 3]
//
// First one check with no limit, noting how much the high-water mark of this process's memory
// (VmHWM) grows over it, and over a second one; then `--runs` checks with the loopback device
// limited by a tc tbf discipline to `--rate-mbit`, each speed printed with its error against the
// limit (0 skips them). Needs the privilege to make a network namespace (run as root); a program
// run by hand, not a test.
//
// Measured on the development machine (two runs of three checks each):
//   VmHWM growth: first check +2,440 and +2,348 KiB (one-time set-up of libcurl and OpenSSL
//   included), second check +136 and +144 KiB.
//   Behind tbf 50 Mbit/s: down 49.5 to 50.2 Mbit/s (-1.0 % to +0.4 %), up 46.9 to 49.2 Mbit/s
//   (-6.2 % to -1.6 %). The counted bytes are the bodies while the limit counts every byte on the
//   loopback device (IP, TCP and TLS headers, acknowledgements); the tbf burst lets the first
//   256 KiB through at once; an upload round's time runs to its answer.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/speed_service.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/base/clock.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/core/probe/content.hpp"

namespace {

namespace content = tolvaran::probe::content;

bool run_tool(std::vector<std::string> args) {
  auto r = tolvaran::run_bounded(args, std::chrono::seconds(10), 65536);
  return r && r->success;
}

// The high-water mark of this process's resident memory, KiB.
long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

content::ContentTest one_check(const content::TransferRef& transfer) {
  std::atomic<std::uint8_t> phase{0};
  return content::content_test_with(transfer, "localhost", content::Sizing{}, [] { return tolvaran::clock::wall_now(); },
                                    phase);
}

std::string mbps(const std::optional<double>& x) { return x ? fmt::format("{:.1f}", *x) : "none"; }

}  // namespace

int main(int argc, char** argv) {
  double rate = 50.0;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--rate-mbit") rate = std::atof(argv[i + 1]);
    else if (k == "--runs") runs = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "content_check: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "content_check: no network namespace (%s); run as root\n", std::strerror(errno));
    return 1;
  }
  if (!run_tool({"/usr/sbin/ip", "link", "set", "lo", "up"})) {
    std::fprintf(stderr, "content_check: cannot bring lo up\n");
    return 1;
  }
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) ::unsetenv(name);

  tolvaran::test_support::TempDir dir("content-check");
  const tolvaran::test_support::TestPki pki(dir.path());
  tolvaran::test_support::SpeedService service(pki);
  if (!service.ok()) {
    std::fprintf(stderr, "content_check: the loopback service did not start\n");
    return 1;
  }
  const content::TransferRef transfer = content::http_transfer("tolvaran-agent/bench (linux)", pki.ca_pem);

  for (int i = 1; i <= 2; ++i) {
    const long before = vm_hwm_kib();
    const content::ContentTest r = one_check(transfer);
    const long after = vm_hwm_kib();
    std::printf("unlimited check %d: down %s Mbit/s, up %s Mbit/s, %llu bytes, failure %s; VmHWM %ld -> %ld KiB (+%ld)\n", i,
                mbps(r.down_mbps).c_str(), mbps(r.up_mbps).c_str(), static_cast<unsigned long long>(r.bytes),
                r.failure.value_or("none").c_str(), before, after, after - before);
  }
  if (runs <= 0 || rate <= 0.0) return 0;

  const std::string rate_text = std::to_string(static_cast<long>(rate * 1000)) + "kbit";
  if (!run_tool({"/usr/sbin/tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate_text, "burst", "256kb",
                 "latency", "100ms"})) {
    std::fprintf(stderr, "content_check: tc could not limit lo\n");
    return 1;
  }
  for (int i = 1; i <= runs; ++i) {
    const content::ContentTest r = one_check(transfer);
    auto error = [&](const std::optional<double>& x) {
      return x ? fmt::format("{:+.1f} %", (*x - rate) / rate * 100.0) : std::string("-");
    };
    std::printf("behind tbf %.0f Mbit/s, check %d: down %s Mbit/s (%s), up %s Mbit/s (%s), failure %s, %.1f s\n", rate, i,
                mbps(r.down_mbps).c_str(), error(r.down_mbps).c_str(), mbps(r.up_mbps).c_str(), error(r.up_mbps).c_str(),
                r.failure.value_or("none").c_str(), r.finished - r.started);
  }
  return 0;
}
