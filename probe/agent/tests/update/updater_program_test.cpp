// The hand-over with the real programs: the built agent runs headless from a temporary bundle,
// enrolled with a loopback HTTPS sink that offers a newer version, and a person's `update` makes
// it start the real updater of the bundle, which passes its launch checks against that agent,
// finds nothing to install in the feed and leaves its record; the agent takes the record and runs
// on. Everything runs in a network and mount namespace of the test's own, where the system's root
// certificates are the test authority's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/child_env.hpp"
#include "support/loopback_sink.hpp"
#include "support/probe_netns.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/curl/settings.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::put_file;
using test_support::slurp;

using test_support::Started;
using test_support::wait_exit;

Started start(std::vector<std::string> args, const fs::path& home, const fs::path& err) {
  return test_support::start_program(std::move(args), home, err, {"XDG_", "TOLVARAN_"});
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool lock_is_held(const fs::path& lock) {
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST(UpdaterHandOver, TheRealUpdaterLeavesACurrentRecordThatTheRunningAgentTakes) {
  if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed: the updater copy has no key";
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(crypto::init().has_value(), "no crypto");
    test_support::TempDir dir;
    const brand::BrandPack brand = config::brand_pack();
    const fs::path home = dir.path() / "home";
    const fs::path state = dir.path() / "state";
    fs::create_directories(home);

    // The sink: the version check offers 0.1.82; the feed has nothing for this bundle.
    test_support::TestPki pki(dir.path());
    test_support::Sink sink(std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str()));
    std::atomic<int> feed_asked{0};
    const std::string feed = "/updates/" + brand.slug + "/" + std::string(build::os) + "/" + std::string(build::arch) +
                             "/latest.json";
    sink.server().Get("/v1/version", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"latest":"0.1.82"})", "application/json");
    });
    sink.server().Get(feed, [&](const httplib::Request&, httplib::Response& res) {
      ++feed_asked;
      res.status = 204;
    });
    sink.server().Post("/v1/ingest", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    sink.start();

    // The system's roots, in this namespace only, are the test authority.
    put_file(dir.path() / "ca.pem", pki.ca_pem);
    const std::string bundle_file(curl::SYSTEM_CA_BUNDLE);
    if (::mount((dir.path() / "ca.pem").c_str(), bundle_file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return f.check(false, "the root certificates could not be replaced: " + os_error(errno));
    }

    // The bundle: the built agent and the updater copy that knows the test key.
    const fs::path app = dir.path() / "Applications" / (brand.name + ".app");
    const fs::path programs = app / "Contents" / "MacOS";
    fs::create_directories(programs);
    put_file(app / "Contents" / "Info.plist", appbundle::info_plist_text(brand));
    fs::copy_file(TOLVARAN_AGENT_PROGRAM, programs / "tolvaran-agent");
    fs::copy_file(TOLVARAN_UPDATER_TEST_PROGRAM, programs / "tolvaran-updater");
    fs::copy_file(TOLVARAN_AGENT_PROGRAM, programs / "tolvaran-panel");

    // Enrolled before the start, so the first version check goes to the sink.
    auto id = identity::Identity::load_or_create(StateDir(state));
    if (!id) return f.check(false, "no identity: " + id.error().text());
    f.check(id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", sink.url("https")).has_value(), "not enrolled");
    put_file(state / "config.toml", "anchor = \"198.51.100.7\"\n");

    Started agent = start({(programs / "tolvaran-agent").string(), "run", "--headless", "--state-dir", state.string()},
                          home, dir.path() / "agent.err");
    if (agent.pid <= 0) return f.check(false, "the agent did not start");
    const std::string taken_line = "update: current  (None)";
    bool started = wait_for([&] { return slurp(agent.err).find("state directory: ") != std::string::npos; }, 30s);
    f.check(started, "the daemon did not start: " + slurp(agent.err));

    Started asked = started ? start({(programs / "tolvaran-agent").string(), "update", "--state-dir", state.string()},
                                    home, dir.path() / "update.err")
                            : Started{};
    const int asked_status = asked.pid > 0 ? wait_exit(asked.pid, 90s) : -1;
    f.check(asked_status == 0,
            "update exited " + std::to_string(asked_status) + ": " + slurp(asked.err) + "\nagent: " + slurp(agent.err));
    f.check(feed_asked.load() == 1, "the feed was asked " + std::to_string(feed_asked.load()) + " times");
    // The agent logs the record it took, and the file is gone.
    f.check(wait_for([&] { return slurp(agent.err).find(taken_line) != std::string::npos; }, 30s),
            "the agent did not take a current record: " + slurp(agent.err));
    f.check(!fs::exists(state / "update-result.json"), "update-result.json was left behind");
    // The agent runs on, holding its lock; nothing was put beside the app.
    int wstatus = 0;
    f.check(::waitpid(agent.pid, &wstatus, WNOHANG) == 0, "the agent ended: " + slurp(agent.err));
    f.check(lock_is_held(state / "agent.lock"), "agent.lock is not held");
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(app.parent_path())) ++beside;
    f.check(beside == 1, "something was created beside the app");

    ::kill(agent.pid, SIGTERM);
    f.check(wait_exit(agent.pid, 30s) == 0, "the agent did not stop cleanly: " + slurp(agent.err));
  });
}

}  // namespace
}  // namespace tolvaran
