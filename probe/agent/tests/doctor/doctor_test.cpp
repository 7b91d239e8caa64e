// The doctor check: its router-check forms, the running agent's blocked list and the diagnosis,
// the health GET against a loopback server, and whole runs in network namespaces the tests make.
#include "tolvaran/agent/doctor/doctor.hpp"

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "support/doctor_pieces.hpp"
#include "support/loopback_sink.hpp"
#include "support/probe_netns.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/agent/cli/dispatch.hpp"
#include "tolvaran/agent/cli/status.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/testing/fake_agent_service.hpp"

namespace tolvaran::doctor {
namespace {

using namespace std::chrono_literals;
using json::Value;
using probe::EchoSocketKind;

// Comparing the written text checks the order of the members and the absence of extra ones as well
// as the values.
std::string compact(const Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

TEST(DoctorIcmp, TheFourForms) {
  struct Case {
    std::string_view name;
    Value got;
    std::string_view expected;
  };
  // available has three states: true when replies came, false when the check could not ping or
  // heard nothing, and null when there was no gateway to probe and so nothing to judge.
  const Case cases[] = {
      {"no socket", icmp_no_socket("refused (net.ipv4.ping_group_range)"),
       R"j({"mechanism":"none","socket":false,"datagram_socket_error":"refused (net.ipv4.ping_group_range)","available":false})j"},
      {"no gateway", icmp_no_gateway(EchoSocketKind::datagram),
       R"({"mechanism":"icmp datagram socket","socket":true,"available":null,"reason":"no default gateway to probe"})"},
      {"no gateway, raw", icmp_no_gateway(EchoSocketKind::raw),
       R"({"mechanism":"icmp raw socket","socket":true,"available":null,"reason":"no default gateway to probe"})"},
      {"no probe", icmp_no_probe(EchoSocketKind::datagram, "no thread"),
       R"({"mechanism":"icmp datagram socket","socket":true,"available":false,"spawn_error":"no thread"})"},
      {"replies", icmp_probed(EchoSocketKind::datagram, "192.0.2.1", 8, 8, std::nullopt),
       R"({"mechanism":"icmp datagram socket","socket":true,"target":"192.0.2.1","samples":8,"replies":8,"available":true})"},
      {"silence", icmp_probed(EchoSocketKind::raw, "192.0.2.1", 7, 0, std::nullopt),
       R"({"mechanism":"icmp raw socket","socket":true,"target":"192.0.2.1","samples":7,"replies":0,"available":false,)"
       R"("detail":"probes were sent to 192.0.2.1 and nothing answered"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(c.got), c.expected) << c.name;

  // Refused sends win over replies, and the detail names what refuses packets here.
  const Value refused = icmp_probed(EchoSocketKind::datagram, "192.0.2.1", 3, 2, "Permission denied (os error 13)");
  // Two of the three samples were answered, yet the result is not available, because an error text
  // for refused sends was passed in.
  EXPECT_FALSE(refused.find("available")->as_bool());
  EXPECT_EQ(refused.find("send_refused")->as_string(), "Permission denied (os error 13)");
  EXPECT_EQ(refused.find("detail")->as_string(),
            "the kernel refused every send to 192.0.2.1 (Permission denied (os error 13)); nothing reached the wire, "
            "so the local leg is unknown rather than lost. On Linux a refusal to an on-link address while the "
            "internet keeps working comes from this machine: a firewall rule (nftables or iptables) that rejects "
            "the packets, or net.ipv4.ping_group_range without CAP_NET_RAW for the program: check those");
}

// running_blocked tells "no usable list" from "nothing blocked": text that is not JSON, a document
// that is not an object and a blocked member that is not an array give nullopt, while an empty
// array stays an empty list.
TEST(DoctorRunningAgent, BlockedListAndDiagnosis) {
  EXPECT_EQ(running_blocked("not json"), std::nullopt);
  EXPECT_EQ(running_blocked("[]"), std::nullopt);
  EXPECT_EQ(running_blocked(R"({"blocked":{}})"), std::nullopt);
  EXPECT_EQ(compact(running_blocked(R"({"blocked":[]})").value()), "[]");
  // The unknown member x is dropped, the entry 7 becomes an object with four nulls, and the
  // members missing from the dns entry are filled in as null. The entries keep their order and
  // number.
  const auto list = running_blocked(
      R"({"blocked":[{"key":"local","target":"192.0.2.1","reason":"EPERM","since":12.5,"x":1},7,{"key":"dns"}]})");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(compact(*list),
            R"([{"key":"local","target":"192.0.2.1","reason":"EPERM","since":12.5},)"
            R"({"key":null,"target":null,"reason":null,"since":null},)"
            R"({"key":"dns","target":null,"reason":null,"since":null}])");

  // A diagnosis needs both sides: the running agent reports its router pings as blocked, and this
  // check reached the same router. These two results supply the second side and its opposite.
  const Value replied = icmp_probed(EchoSocketKind::datagram, "192.0.2.1", 5, 5, std::nullopt);
  const Value silent = icmp_probed(EchoSocketKind::datagram, "192.0.2.1", 5, 0, std::nullopt);
  const std::string text = diagnosis(list, replied, "Acme").value();
  EXPECT_EQ(text,
            "the running agent's pings to the router are refused (EPERM) while this check, run from a terminal, "
            "reached the router: the agent's own permission is missing. Quit Acme and start it again as a user that "
            "net.ipv4.ping_group_range allows, or give its program CAP_NET_RAW; if Acme already has them, look for a "
            "firewall rule that refuses its packets: a rule per user or per program in nftables or iptables can do "
            "the same");
  // A reason that is a number does not count as text, so the sentence falls back to the word
  // "refused".
  const auto no_reason = running_blocked(R"({"blocked":[{"key":"local","reason":3}]})");
  EXPECT_NE(diagnosis(no_reason, replied, "Acme").value().find("are refused (refused) while"), std::string::npos);
  // From here each call takes away one condition: the router did not answer, only dns is blocked,
  // there is no list, or no router was probed. Each must give no diagnosis.
  EXPECT_EQ(diagnosis(list, silent, "Acme"), std::nullopt);
  EXPECT_EQ(diagnosis(running_blocked(R"({"blocked":[{"key":"dns"}]})"), replied, "Acme"), std::nullopt);
  EXPECT_EQ(diagnosis(std::nullopt, replied, "Acme"), std::nullopt);
  EXPECT_EQ(diagnosis(list, icmp_no_gateway(EchoSocketKind::datagram), "Acme"), std::nullopt);
}

TEST(DoctorHealthz, AnyStatusIsAnAnswerAndSilenceIsNot) {
  test_support::Sink server;
  // Lets the slow handler finish as soon as the client has given up, so the server is not kept
  // busy for the rest of its 10 s.
  std::atomic<bool> release{false};
  // Only this handler records its requests, so seen() counts what arrived at /healthz itself.
  server.server().Get("/healthz", [&](const httplib::Request& req, httplib::Response& res) {
    server.record(req);
    res.status = 503;
  });
  server.server().Get("/slow/healthz", [&](const httplib::Request&, httplib::Response& res) {
    // 200 rounds of 50 ms hold the answer back for 10 s at most, twice the client's limit of 5 s,
    // and still end if the test does not release them.
    for (int i = 0; i < 200 && !release.load(); ++i) std::this_thread::sleep_for(50ms);
    res.status = 200;
  });
  server.server().Get("/moved/healthz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/healthz");
  });
  server.start();

  // Every trailing "/" goes before "/healthz" is added.
  EXPECT_EQ(compact(healthz(server.url() + "//", 5s, {})), R"({"reachable":true,"status":503})");
  // Checked before the redirect case below, which leads to /healthz as well and would add a second
  // record.
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].path, "/healthz");
  // This GET follows a redirect.
  EXPECT_EQ(compact(healthz(server.url() + "/moved", 5s, {})), R"({"reachable":true,"status":503})");

  const auto start = std::chrono::steady_clock::now();
  const Value hung = healthz(server.url() + "/slow", 5s, {});
  const auto took = std::chrono::steady_clock::now() - start;
  // Released before the expectations, so the handler ends whatever their outcome.
  release = true;
  EXPECT_FALSE(hung.find("reachable")->as_bool());
  ASSERT_NE(hung.find("error"), nullptr);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(hung.find("error")->as_string().find("imed out"), std::string::npos) << hung.find("error")->as_string();
  // The window allows some slack around 5 s but ends before the handler's own 10 s, so an answer
  // that came late cannot pass for a time-out.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);

  // An address that cannot be parsed is reported in the same form as a failed request, with an
  // error text.
  const Value bad = healthz("not a url", 5s, {});
  EXPECT_FALSE(bad.find("reachable")->as_bool());
  EXPECT_FALSE(bad.find("error")->as_string().empty());
}

// ---- whole runs, each in a network namespace of its own, so no outside address is probed ----

bool set_ping_group(const std::string& range) {
  // The kernel keeps this range per network namespace, so a test that calls this inside its own
  // namespace leaves the machine's setting alone.
  return testing::write_file("/proc/sys/net/ipv4/ping_group_range", range);
}

// The check's services with a fake agent service (the autostart status only asks it).
Services netns_services(platform::AgentService& service) {
  // Everything but the brand and the agent service stays real, so the run opens real sockets and
  // reads real routes.
  Services s = system_services();
  s.brand = [] { return brand::BrandPack{"Acme", "acme", "", "", "", "", {}}; };
  // Only the address is kept, so the caller's service has to outlive the returned Services.
  s.agent_service = &service;
  return s;
}

// A router at 192.0.2.1 on the far end of veth0: the peer end lives in a namespace of its own,
// held by a child process, where the kernel answers echo requests.
class PeerRouter {
 public:
  // Parent and child take turns over two pipes. The child enters a new namespace and reports, the
  // parent moves veth1 there and says go, the child sets the address and reports again. veth1
  // cannot be moved before that namespace exists, nor configured in it before it has arrived.
  explicit PeerRouter(testing::Failures& f) {
    int ready[2], go[2];
    // Close-on-exec keeps the pipe ends out of the ip commands that both processes run. An early
    // return leaves pid_ at -1, so the destructor has nothing to end.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    if (!testing::ip(f, {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"})) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The child reports failure as a byte too, so the parent does not wait for a report that is
      // not coming.
      char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      // After the fork the child's memory is its own, so failures noted in f here would not reach
      // the parent. They are gathered separately and sent back as one byte.
      testing::Failures peer;
      testing::ip(peer, {"addr", "add", "192.0.2.1/24", "dev", "veth1"});
      testing::ip(peer, {"link", "set", "veth1", "up"});
      c = peer.text().empty() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      // The namespace lasts while a process is in it, so the child stays until it is killed. It
      // must not leave this block, or it would go on running the parent's test.
      for (;;) ::pause();
    }
    char c = 'n';
    f.check(::read(ready[0], &c, 1) == 1 && c == 'y', "the peer has no namespace");
    // The process id tells ip which namespace to use: the one that process is in.
    testing::ip(f, {"link", "set", "veth1", "netns", std::to_string(pid_)});
    (void)!::write(go[1], &c, 1);
    f.check(::read(ready[0], &c, 1) == 1 && c == 'y', "the peer's address is not set");
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    testing::ip(f, {"addr", "add", "192.0.2.2/24", "dev", "veth0"});
    testing::ip(f, {"link", "set", "veth0", "up"});
    testing::ip(f, {"route", "add", "default", "via", "192.0.2.1", "dev", "veth0"});
  }
  // The check matters: kill with -1 would signal every process the caller may signal. waitpid then
  // collects the child so that no zombie is left.
  ~PeerRouter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(DoctorNetns, TheRouterAnswersEveryProbe) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(crypto::init().has_value(), "no crypto");
    // The range covers every group id up to the largest signed 32-bit number, which lets the
    // program open a datagram echo socket. It has to be in place before run() tries.
    f.check(set_ping_group("0 2147483647"), "cannot open ping_group_range");
    PeerRouter router(f);
    test_support::TempDir dir;
    platform::FakeAgentService service;
    const Value v = run(StateDir(dir.path()), {}, netns_services(service));
    const Value& icmp = *v.find("icmp");
    f.check(icmp.find("mechanism")->as_string() == "icmp datagram socket", "mechanism: " + compact(icmp));
    f.check(icmp.find("available")->is_bool() && icmp.find("available")->as_bool(), "not available: " + compact(icmp));
    f.check(icmp.find("target")->as_string() == "192.0.2.1", "target: " + compact(icmp));
    // The count must also be above zero, or a run that sent nothing would pass with 0 equal to 0.
    f.check(icmp.find("replies")->as_i64() > 0 && icmp.find("replies")->as_i64() == icmp.find("samples")->as_i64(),
            "replies: " + compact(icmp));
    f.check(icmp.find("detail") == nullptr, "a detail: " + compact(icmp));
    f.check(compact(*v.find("route")) == R"({"iface":"veth0","kind":"other","gateway":"192.0.2.1"})",
            "route: " + compact(*v.find("route")));
  });
}

// Both ways to ping are closed: the group range for datagram sockets and CAP_NET_RAW for raw ones.
// With either left open the check could still get a socket.
TEST(DoctorNetns, WithoutCapNetRawAndPingGroupTheSocketDoesNotOpen) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(crypto::init().has_value(), "no crypto");
    // A range whose lower end is above its upper end contains no group.
    f.check(set_ping_group("1 0"), "cannot close ping_group_range");
    // Version 3 of this interface passes 64 capability bits as two 32-bit halves, hence two data
    // entries. Process id 0 means the calling thread.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first because capset replaces them whole. Starting from zeros
    // would drop every other capability as well.
    if (::syscall(SYS_capget, &hdr, data) != 0) return f.check(false, "capget failed");
    // CAP_NET_RAW is below 32, so its bit is in the first half. The kernel checks the effective
    // set, so clearing the bit there is enough.
    data[0].effective &= ~(1u << CAP_NET_RAW);
    f.check(::syscall(SYS_capset, &hdr, data) == 0, "cannot drop CAP_NET_RAW");
    test_support::TempDir dir;
    platform::FakeAgentService service;
    const Value v = run(StateDir(dir.path()), {}, netns_services(service));
    const Value& icmp = *v.find("icmp");
    f.check(icmp.find("mechanism")->as_string() == "none", "mechanism: " + compact(icmp));
    f.check(!icmp.find("socket")->as_bool() && !icmp.find("available")->as_bool(), "socket: " + compact(icmp));
    f.check(icmp.find("datagram_socket_error")->as_string().find("net.ipv4.ping_group_range") != std::string::npos,
            "error: " + compact(icmp));
  });
}

// `doctor` through the command line on `state`, with a fake agent service and HOME under `dir`:
// its exit status and what it wrote.
struct DoctorRun {
  int status = -1;
  std::string out, err;
};
DoctorRun doctor_command(const std::filesystem::path& dir, const std::filesystem::path& state,
                         platform::FakeAgentService& service) {
  test_support::ScopedEnv env_vars;
  // HOME points below the temporary directory and XDG_CONFIG_HOME is given no value, so the run
  // does not pick up the settings of the user who runs the tests.
  env_vars.set("HOME", (dir / "home").string());
  env_vars.set("XDG_CONFIG_HOME", std::nullopt);
  std::ostringstream out, err;
  cli::Environment env = cli::Environment::system();
  env.out = &out;
  env.err = &err;
  env.agent_service = &service;
  env.own_executable = [] { return std::optional<std::filesystem::path>(); };
  const int status = cli::run_main({"tolvaran-agent", "doctor", "--state-dir", state.string()}, env);
  // The streams are local, so their text is copied into the result before they go.
  return DoctorRun{status, out.str(), err.str()};
}

TEST(DoctorNetns, TheCommandOnAnEmptyStateDirectory) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(crypto::init().has_value(), "no crypto");
    test_support::TempDir dir;
    platform::FakeAgentService service;
    // The directory is only named here, not created, so the command starts with no state at all.
    const auto state = dir.path() / "state";
    const DoctorRun ran = doctor_command(dir.path(), state, service);
    f.check(ran.status == 0, "exit " + std::to_string(ran.status) + ": " + ran.err);
    const std::string& text = ran.out;
    auto parsed = json::parse(text);
    if (!parsed) return f.check(false, "not JSON: " + text);
    // Writing the parsed value again and comparing the whole text checks the key order, the
    // indentation and the single line feed at the end in one step.
    f.check(text == json::pretty_sorted(*parsed) + "\n", "not sorted pretty JSON with a line feed:\n" + text);
    // The member has to be present with the value null. Leaving it out of the output fails as
    // well.
    auto is_null = [&](const char* key) {
      const Value* m = parsed->find(key);
      f.check(m != nullptr && m->is_null(), std::string(key) + " is not null");
    };
    // Nothing is enrolled, no agent runs and the new namespace has no route, so these have no
    // value to show.
    for (const char* key : {"sink", "running_blocked", "diagnosis", "device_id", "tenant", "dashboard_url",
                            "last_upload_ts", "update", "route", "metered", "wifi"}) {
      is_null(key);
    }
    f.check(!parsed->find("enrolled")->as_bool(), "enrolled");
    f.check(!parsed->find("running")->as_bool(), "running");
    f.check(parsed->find("queue_len")->is_integer() && parsed->find("queue_len")->as_i64() == 0, "queue_len");
    // Of the forms tested at the top, only the one for a missing gateway has a reason member.
    f.check(parsed->find("icmp")->find("reason") != nullptr, "icmp not form 2: " + compact(*parsed->find("icmp")));
    f.check(std::filesystem::exists(state / "identity.json"), "no identity made");
  });
}

// A killed agent leaves live.json behind: running needs the lock held as well.
TEST(DoctorNetns, RunningNeedsTheLockHeldNotOnlyTheSnapshot) {
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(crypto::init().has_value(), "no crypto");
    test_support::TempDir dir;
    const auto state = dir.path() / "state";
    std::filesystem::create_directories(state);
    test_support::put_file(state / "live.json", "{}");
    // The same snapshot file is there in both rounds, so the fake's answer about the lock is the
    // only thing that can change the result.
    for (const bool held : {false, true}) {
      platform::FakeAgentService service;
      service.running_answer = held;
      const DoctorRun ran = doctor_command(dir.path(), state, service);
      f.check(ran.status == 0, "exit " + std::to_string(ran.status) + ": " + ran.err);
      auto parsed = json::parse(ran.out);
      if (!parsed) return f.check(false, "not JSON: " + ran.out);
      f.check(parsed->find("running")->as_bool() == held, std::string("running with the lock ") + (held ? "held" : "free"));
    }
  });
}

}  // namespace
}  // namespace tolvaran::doctor
