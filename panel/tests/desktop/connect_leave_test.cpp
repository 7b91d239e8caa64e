// The panel's window built in this process by the panel's own start-up code, on an X server (the
// test runs under xvfb-run), connects a running agent to a loopback HTTPS sink by a code and then
// makes it leave, driven through the page: script in the web view calls the panel's commands over
// the page's bridge as the page's connect and leave flows do. The page shows the computer
// enrolled, then not. Everything runs in a network and mount namespace of the test's own, where
// the system's root certificates are the test authority's, so none of the agent's probes leaves
// this machine; the test is skipped where namespaces may not be made. A snapshot of each step is
// kept in the build folder as panel-connect-*.png.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "support/child_env.hpp"
#include "support/loopback_sink.hpp"
#include "support/probe_netns.hpp"
#include "support/poll.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/core/wire/plan.hpp"
#include "tolvaran/curl/settings.hpp"
#include "tolvaran/model/json.hpp"
// Last: they bring WebKit's and cairo's headers.
#include "support/page_script.hpp"
#include "support/window_view.hpp"

namespace tolvaran::panel::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::slurp;

constexpr std::string_view device = "d_0123456789ABCDEFGHJKMNPQRS";

// The sink: an enrolment by code, a leave, and nothing else worth answering.
class ServiceSink {
 public:
  explicit ServiceSink(const test_support::TestPki& pki)
      : sink_(std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str())) {
    sink_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      sink_.record(req);
      if (req.path == "/v1/enrol") {
        res.set_content(enrol_answer(), "application/json");
      } else if (req.path == "/v1/leave") {
        res.set_content(R"({"left":true})", "application/json");
      } else {
        res.status = 503;
      }
    });
    sink_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      sink_.record(req);
      res.status = 404;
    });
    sink_.start();
  }
  std::string url() const { return sink_.url("https"); }
  bool saw(const std::string& path) {
    for (const auto& seen : sink_.seen()) {
      if (seen.path == path) return true;
    }
    return false;
  }
  std::string body_of(const std::string& path) {
    for (const auto& seen : sink_.seen()) {
      if (seen.path == path) return seen.body;
    }
    return {};
  }

 private:
  std::string enrol_answer() const {
    return R"({"protocol_version":1,"device_id":")" + std::string(device) +
           R"(","tenant":{"name":"Fibre Co"},"dashboard_url":")" + url() + R"(/d/abc","probe_config":)" +
           wire::ProbeConfig::default_plan().to_json() +
           R"(,"upload":{"interval_s":30,"max_lines":10,"max_body_bytes":65536}})";
  }

  test_support::Sink sink_;
};

// The page's way to the panel: one command over the bridge, its JSON answer parsed; a failure
// rejects with the command's sentence.
constexpr const char* bridge = R"(
  const call = async (cmd, args) => JSON.parse(
      await window.webkit.messageHandlers.tolvaran.postMessage(JSON.stringify({cmd, args: args ?? {}})));
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
)";

// The connect form as the page runs it: opened, a code with its server asked for, the request
// followed every second until the agent's answer is final, the form closed.
std::string connect_flow(const std::string& code, const std::string& server) {
  return std::string(bridge) + R"(
    await call("connect_mode", {open: true});
    const id = await call("connect_request", {entry: )" +
         json::to_string(code) + ", server: " + json::to_string(server) + R"(});
    let status = null;
    for (let i = 0; i < 60; i++) {
      status = await call("connect_status", {id});
      if (status.state === "done") break;
      await pause(1000);
    }
    await call("connect_mode", {open: false});
    return JSON.stringify(status);
  )";
}

// The leave as the page runs it: asked for, then followed every second until it is done.
std::string leave_flow() {
  return std::string(bridge) + R"(
    const id = await call("leave_request", {});
    let status = null;
    for (let i = 0; i < 60; i++) {
      status = await call("leave_status", {id});
      if (status.state === "done") break;
      await pause(1000);
    }
    return JSON.stringify(status);
  )";
}

// What the page shows on its enrolment line, as the test waits for it.
std::string enrolment_line(WebKitWebView* view) {
  return test_support::evaluate(view, "String(document.querySelector('[data-enrolment]')?.textContent)");
}

// The steps, run on the main loop once the window shows; each step's failure is kept for the
// test's report.
struct Steps {
  std::string sink_url;
  std::string code;
  std::vector<std::string> failures;

  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }

  bool shows(WebKitWebView* view, const std::string& line, std::chrono::seconds limit) {
    const bool shown = test_support::wait_for(view,
                                              "document.querySelector('[data-enrolment]')?.textContent === " +
                                                  json::to_string(line),
                                              limit);
    check(shown, "the page shows \"" + enrolment_line(view) + "\", not \"" + line + "\"");
    return shown;
  }

  void photograph(WebKitWebView* view, const std::string& name) {
    test_support::spin_for(300ms);
    check(test_support::snapshot(view, std::string(TOLVARAN_SHOT_DIR "/") + name, {{0, 0}}).has_value(),
          "no snapshot " + name);
  }

  // The agent's final answer in a flow's status, or the flow's error.
  static std::string outcome_state(const std::string& status_text) {
    auto status = json::parse(status_text);
    if (!status || !status->is_object()) return status_text;
    const json::Value* outcome = status->find("outcome");
    if (outcome == nullptr || !outcome->is_object() || outcome->find("state") == nullptr) return status_text;
    return outcome->find("state")->as_string();
  }

  void run() {
    const fakes::WindowView found = fakes::WindowView::find();
    check(found.view != nullptr, "the window holds no web view");
    if (found.view == nullptr) return;
    WebKitWebView* view = found.view;

    if (shows(view, "Not enrolled", 20s)) photograph(view, "panel-connect-1-before.png");

    const std::string connected = test_support::call_async(view, connect_flow(code, sink_url), 90s);
    check(outcome_state(connected) == "connected", "the connect ended as " + connected);
    if (shows(view, "Enrolled with Fibre Co", 20s)) photograph(view, "panel-connect-2-enrolled.png");

    const std::string left = test_support::call_async(view, leave_flow(), 90s);
    check(outcome_state(left) == "left", "the leave ended as " + left);
    if (shows(view, "Not enrolled", 20s)) photograph(view, "panel-connect-3-left.png");

    gtk_window_close(found.window);
  }
};

TEST(PanelConnectsAndLeaves, ThePageConnectsTheRunningAgentByCodeAndLeavesAgain) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run";
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(crypto::init().has_value(), "no cryptography library");
    test_support::TempDir dir("panel-connect");
    const fs::path state = dir.path() / "state";
    const fs::path home = dir.path() / "home";
    fs::create_directories(state);
    fs::create_directories(home);

    test_support::TestPki pki(dir.path());
    ServiceSink sink(pki);
    // The system's roots, in this namespace only, are the test authority.
    test_support::put_file(dir.path() / "ca.pem", pki.ca_pem);
    const std::string bundle_file(curl::SYSTEM_CA_BUNDLE);
    if (::mount((dir.path() / "ca.pem").c_str(), bundle_file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return f.check(false, "the root certificates could not be replaced: " + os_error(errno));
    }

    test_support::Started agent = test_support::start_program(
        {TOLVARAN_AGENT_PROGRAM, "run", "--headless", "--state-dir", state.string()}, home, dir.path() / "agent.err",
        {"XDG_", "TOLVARAN_"});
    if (agent.pid <= 0) return f.check(false, "the agent did not start");
    const auto written = test_support::poll_until("the agent's live.json", [&] {
      return test_support::holds(fs::exists(state / "live.json"), "no live.json yet");
    });
    f.check(written.has_value(), (written ? std::string() : written.error()) + ": " + slurp(agent.err));

    if (fs::exists(state / "live.json")) {
      const Paths paths{StateDir(state), "Tolvaran"};
      Steps steps{sink.url(), "ACDE-FH23", {}};
      f.check(fakes::run_window_with(paths, steps) == 0, "the window failed");
      for (const std::string& failure : steps.failures) f.check(false, failure);

      const std::string enrol = sink.body_of("/v1/enrol");
      f.check(enrol.find(R"("code":"ACDEFH23")") != std::string::npos ||
                  enrol.find(R"("code":"ACDE-FH23")") != std::string::npos,
              "the sink was asked to enrol with: " + enrol);
      f.check(sink.saw("/v1/leave"), "the sink was never told of the leave");
      f.check(!fs::exists(state / "connect-request.json") && !fs::exists(state / "leave-request.json"),
              "a request was left untaken");
      if (!steps.failures.empty()) f.check(false, "the agent said: " + slurp(agent.err));
    }

    ::kill(agent.pid, SIGTERM);
    f.check(test_support::wait_exit(agent.pid, 30s) == 0, "the agent did not stop cleanly: " + slurp(agent.err));
  });
}

}  // namespace
}  // namespace tolvaran::panel::desktop
