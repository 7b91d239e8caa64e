// A release and its self-update, on the real programs. Version A: the built app folder with the
// updater that knows the build's test key, released by scripts/release.sh with that key and
// installed from its archive into a temporary HOME's Applications folder, running headless.
// Version B: A's folder with the agent and its desktop module linked with the next version (the
// build's tolvaran-agent-next), released by release.sh with the same key and offered by a
// loopback HTTPS sink from the files release.sh wrote for it. A person's `tolvaran-agent update`
// ends with B running from the same folder, the history and the identity unchanged. Then an
// archive of a version C signed by another key is refused and B runs on.
//
// Everything runs in a network and mount namespace of the test's own with only loopback, where
// the system's root certificates are the test authority's: nothing the agents probe leaves the
// machine.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "support/child_env.hpp"
#include "support/loopback_sink.hpp"
#include "support/probe_netns.hpp"
#include "support/processes.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/kept_app.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/core/wire/identity.hpp"
#include "tolvaran/curl/settings.hpp"

namespace tolvaran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::command_of;
using test_support::ended;
using test_support::parent_of;
using test_support::put_file;
using test_support::slurp;

constexpr const char* minisign = "/usr/bin/minisign";

// A command's exit and its standard output and error together.
struct Ran {
  bool ok = false;
  std::string text;
};

Ran run(const std::vector<std::string>& args, std::chrono::seconds limit = 120s) {
  RunOptions options;
  options.with_stderr = true;
  auto r = run_bounded(args, limit, 1 << 20, options);
  if (!r) return {false, args[0] + ": " + r.error().text()};
  return {r->success, r->text};
}

Ran release(const std::vector<std::string>& args) {
  std::vector<std::string> all{"/bin/bash", TOLVARAN_RELEASE_SCRIPT};
  all.insert(all.end(), args.begin(), args.end());
  return run(all, 300s);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

std::string next_patch(const std::string& version) {
  const std::size_t dot = version.rfind('.');
  return version.substr(0, dot + 1) + std::to_string(std::stoul(version.substr(dot + 1)) + 1);
}

// The agent that holds `agent.lock` in `state`, or 0.
pid_t lock_holder(const fs::path& state) {
  const std::string text = slurp(state / "agent.lock");
  return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
}

fs::path program_of(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? fs::path() : exe;
}

// Whether a process holds agent.lock in `state`.
bool lock_is_held(const fs::path& state) {
  UniqueFd fd(::open((state / "agent.lock").c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// One statement on the history database, beside the running agent; the first column of the first
// row, or an error text starting "sqlite:".
std::string sql(const fs::path& db, const std::string& statement) {
  sqlite3* h = nullptr;
  std::string out;
  if (::sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = std::string("sqlite: ") + ::sqlite3_errmsg(h);
  } else {
    ::sqlite3_busy_timeout(h, 10000);
    sqlite3_stmt* st = nullptr;
    if (::sqlite3_prepare_v2(h, statement.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out = std::string("sqlite: ") + ::sqlite3_errmsg(h);
    } else {
      const int step = ::sqlite3_step(st);
      const unsigned char* text = step == SQLITE_ROW ? ::sqlite3_column_text(st, 0) : nullptr;
      if (text != nullptr) out = reinterpret_cast<const char*>(text);
      else if (step != SQLITE_DONE) out = std::string("sqlite: ") + ::sqlite3_errmsg(h);
    }
    ::sqlite3_finalize(st);
  }
  ::sqlite3_close(h);
  return out;
}

// What the loopback sink hands out: the version answer and the files under /updates/ of one
// release folder (release.sh's `sink` folder), swapped between the versions offered.
class ReleaseSink {
 public:
  explicit ReleaseSink(const fs::path& dir) : pki_(dir) {
    auto& s = sink_.server();
    s.Get("/v1/version", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard hold(lock_);
      if (served_.empty()) {
        res.status = 404;
        res.set_content(R"({"error":"no_release"})", "application/json");
        return;
      }
      const fs::path answer = served_ / "version.json";
      if (!fs::is_regular_file(answer)) {
        res.status = 404;
        return;
      }
      res.set_content(slurp(answer), "application/json");
    });
    s.Get(R"(/updates/((?:[a-z0-9-]+/linux/[a-z0-9_]+/latest\.json)|(?:assets/[0-9a-f]{64})))",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard hold(lock_);
            const fs::path file = served_ / "updates" / std::string(req.matches[1]);
            if (served_.empty() || !fs::is_regular_file(file)) {
              res.status = 404;
              return;
            }
            res.set_content(slurp(file), "application/octet-stream");
          });
    // No install directive ever comes with an upload's answer: only the person's ask updates.
    s.Post("/v1/ingest", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    sink_.start();
  }
  std::string url() const { return sink_.url("https"); }
  const std::string& ca_pem() const { return pki_.ca_pem; }
  // Offers the release whose sink folder is `folder`.
  void serve(const fs::path& folder) {
    std::lock_guard hold(lock_);
    served_ = folder;
  }

 private:
  test_support::TestPki pki_;
  test_support::Sink sink_{std::make_unique<httplib::SSLServer>(pki_.cert_file.c_str(), pki_.key_file.c_str())};
  std::mutex lock_;
  fs::path served_;
};

// The agents' log (under the temporary HOME), for the failure messages.
std::string agent_log(const fs::path& home) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "agent.log") continue;
    // Without the probes' lines, which a namespace without a route fills it with.
    std::istringstream lines(slurp(it->path()));
    for (std::string line; std::getline(lines, line);) {
      if (!contains(line, "tolvaran_core::probe")) out += line + "\n";
    }
  }
  return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

// The feed document's path under the sink folder of a release.
fs::path feed_of(const fs::path& sink_folder) {
  for (const auto& e : fs::recursive_directory_iterator(sink_folder / "updates")) {
    if (e.path().filename() == "latest.json") return fs::relative(e.path(), sink_folder);
  }
  return {};
}

TEST(Release, ItsUpdateInstallsOverTheInstalledVersionAndAForeignKeyIsRefused) {
  if (!fs::exists(minisign)) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh)";
  TOLVARAN_IN_NETNS([](testing::Failures& f) {
    f.check(crypto::init().has_value(), "no crypto");
    test_support::TempDir dir;
    // The build names its app folder in app-folder.txt (the name follows the brand).
    std::string named = slurp(TOLVARAN_APP_FOLDER_FILE);
    while (!named.empty() && named.back() == '\n') named.pop_back();
    const fs::path built_app(named);
    if (!fs::is_directory(built_app)) return f.check(false, "no app folder built: " + named);
    const std::string app_name = built_app.filename().string();
    const std::string version_a = TOLVARAN_THIS_VERSION;
    const std::string version_b = TOLVARAN_NEXT_VERSION;
    const std::string version_c = next_patch(version_b);
    const fs::path home = dir.path() / "home";
    const fs::path apps = home / "Applications";
    const fs::path installed = apps / app_name;
    const fs::path agent = installed / "Contents/MacOS/tolvaran-agent";
    const fs::path state = dir.path() / "state";
    fs::create_directories(apps);

    ReleaseSink sink(dir.path());
    // The system's roots, in this namespace only, are the test authority.
    put_file(dir.path() / "ca.pem", sink.ca_pem());
    const std::string bundle_file(curl::SYSTEM_CA_BUNDLE);
    if (::mount((dir.path() / "ca.pem").c_str(), bundle_file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return f.check(false, "the root certificates could not be replaced: " + os_error(errno));
    }

    // The build's test key pair, copied to a folder of the test's own: the build folder may lie
    // inside the repository, which release.sh refuses, or anywhere else.
    const auto copy_keys = [](const fs::path& to) {
      fs::create_directories(to);
      fs::copy_file(TOLVARAN_TEST_KEY_PUB, to / "release.pub");
      fs::copy_file(TOLVARAN_TEST_KEY_SEC, to / "release.sec");
      fs::permissions(to / "release.sec", fs::perms::owner_read | fs::perms::owner_write);
    };
    const fs::path keys = dir.path() / "keys";
    copy_keys(keys);
    // The same pair inside a git work tree of the test's own is refused: the secret half never
    // goes into a repository.
    const fs::path work_tree = dir.path() / "work-tree";
    const Ran made = run({"/usr/bin/git", "init", "-q", work_tree.string()});
    if (!made.ok) return f.check(false, "no git work tree was made: " + made.text);
    copy_keys(work_tree / "keys");
    const Ran inside = release({"--key-dir", (work_tree / "keys").string(), "--sink-url", sink.url(), "--app",
                                built_app.string(), "--out", (dir.path() / "never").string()});
    f.check(!inside.ok && contains(inside.text, "inside the git work tree"),
            "release.sh took a key folder inside a git work tree: " + inside.text);
    f.check(!fs::exists(dir.path() / "never"), "release.sh wrote a release with a refused key folder");

    // A: the built folder with the updater that knows the test key, released and installed from
    // its archive.
    const fs::path a = dir.path() / "a" / app_name;
    fs::create_directories(a.parent_path());
    fs::copy(built_app, a, fs::copy_options::recursive);
    copy_program(TOLVARAN_UPDATER_TEST_PROGRAM, a / "Contents/MacOS/tolvaran-updater");
    const Ran released_a = release({"--key-dir", keys.string(), "--sink-url", sink.url(), "--app", a.string(),
                                    "--version", version_a, "--out", (dir.path() / "release-a").string()});
    if (!released_a.ok) return f.check(false, "release.sh refused A: " + released_a.text);
    std::smatch m;
    if (!std::regex_search(released_a.text, m, std::regex("update archive: +(\\S+)"))) {
      return f.check(false, "release.sh named no archive: " + released_a.text);
    }
    const Ran unpacked = run({"/usr/bin/tar", "-xzf", m[1].str(), "-C", apps.string()});
    if (!unpacked.ok) return f.check(false, "A's archive did not unpack: " + unpacked.text);

    // B: A's folder with the agent and its desktop module of the next version, and the
    // Info.plist that agent writes.
    const fs::path b = dir.path() / "b" / app_name;
    fs::create_directories(b.parent_path());
    fs::copy(a, b, fs::copy_options::recursive);
    copy_program(TOLVARAN_AGENT_NEXT_PROGRAM, b / "Contents/MacOS/tolvaran-agent");
    copy_program(TOLVARAN_DESKTOP_NEXT_MODULE, b / "Contents/MacOS/tolvaran-agent-desktop.so");
    const Ran plist_b = run({(b / "Contents/MacOS/tolvaran-agent").string(), "--state-dir",
                             (dir.path() / "plist-state").string(), "bundle", "--info-plist"});
    f.check(plist_b.ok && contains(plist_b.text, "<string>" + version_b + "</string>"),
            "B's Info.plist: " + plist_b.text);
    put_file(b / "Contents/Info.plist", plist_b.text);
    const fs::path release_b = dir.path() / "release-b";
    const Ran released_b = release({"--key-dir", keys.string(), "--sink-url", sink.url(), "--app", b.string(),
                                    "--version", version_b, "--out", release_b.string()});
    if (!released_b.ok) return f.check(false, "release.sh refused B: " + released_b.text);
    const Ran wrong_version = release({"--key-dir", keys.string(), "--sink-url", sink.url(), "--app", b.string(),
                                       "--version", version_a, "--out", (dir.path() / "never").string()});
    f.check(!wrong_version.ok && !fs::exists(dir.path() / "never"),
            "release.sh released B as A: " + wrong_version.text);

    // A runs, enrolled with the sink, with nothing to offer yet.
    auto id = identity::Identity::load_or_create(StateDir(state));
    if (!id) return f.check(false, "no identity: " + id.error().text());
    f.check(id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", sink.url()).has_value(), "not enrolled");
    put_file(state / "config.toml", "anchor = \"198.51.100.7\"\n");
    const std::string identity_before = slurp(state / "identity.json");
    // A runs as the autostart entry's command runs it: the start script keeps it running, and so
    // must keep the agent that the update starts in its place.
    const std::string brand_name = built_app.stem().string();
    const fs::path script = home / ".local/lib" / brand_name / "start-app.sh";
    const fs::path script_log = home / ".local/state" / brand_name / "autostart.log";
    if (!keptapp::write_script(script)) return f.check(false, "no start script");
    const std::vector<std::string> job = keptapp::restarting_command(
        script, script_log, installed,
        {agent.string(), "run", "--headless", "--log-level", "debug", "--state-dir", state.string()});
    test_support::Started run_a = test_support::start_program(job, home, dir.path() / "agent-a.err",
                                                              {"XDG_", "TOLVARAN_", "DISPLAY=", "WAYLAND_DISPLAY="});
    if (run_a.pid <= 0) return f.check(false, "A did not start");
    if (!wait_for([&] { return contains(slurp(run_a.err), "state directory: "); }, 60s)) {
      ::kill(run_a.pid, SIGKILL);
      return f.check(false, "A did not start: " + slurp(run_a.err));
    }
    // A mark in the history, to find again after the update.
    const fs::path history = state / "history.db";
    const std::string marked =
        sql(history, "INSERT INTO meta (key, value) VALUES ('release_test_mark', 'kept') RETURNING value");
    f.check(marked == "kept", "the history could not be marked: " + marked);
    struct stat history_before {};
    ::stat(history.c_str(), &history_before);

    // B is offered; a person asks.
    sink.serve(release_b / "sink");
    const Ran updated = run({agent.string(), "update", "--state-dir", state.string()}, 180s);
    f.check(updated.ok && contains(updated.text, "Updated to " + version_b + "."),
            "update to B: " + updated.text + "\nA: " + slurp(run_a.err) + "\nlog: " + agent_log(home));
    // The start script passed the update's stop on to A and ended without starting A again.
    f.check(test_support::wait_exit(run_a.pid, 30s) == 0, "A did not end cleanly: " + slurp(run_a.err));

    // B runs from the same folder, started by the autostart entry's command again.
    // The processes signalled below are looked at first: a process id of 0 or -1 would signal the
    // test's own group or every process.
    const pid_t first_b = lock_holder(state);
    if (first_b <= 1 || first_b == run_a.pid || program_of(first_b) != agent) {
      return f.check(false, "no new agent holds agent.lock: " + program_of(first_b).string());
    }
    const pid_t keeper = parent_of(first_b);
    if (keeper <= 1 || command_of(keeper) != job) return f.check(false, "B's parent does not run the autostart command");
    // Killed, B runs again within 15 s: the start script keeps it as it kept A.
    ::kill(first_b, SIGKILL);
    f.check(wait_for([&] { return lock_holder(state) != first_b && lock_is_held(state); }, 15s),
            "B was not started again after a kill: " + agent_log(home));
    const pid_t b_pid = lock_holder(state);
    f.check(program_of(b_pid) == agent && parent_of(b_pid) == keeper,
            "the agent started again is not the start script's own: " + program_of(b_pid).string());
    // The start script's log holds its own line about the kill, and nothing of the agent's.
    std::istringstream logged(slurp(script_log));
    std::size_t lines = 0;
    for (std::string line; std::getline(logged, line); ++lines) {
      f.check(std::regex_match(line, std::regex("[0-9]+ WARN  start-app: the agent \\(pid [0-9]+\\) ended by signal 9 "
                                                "\\(KILL\\); starting it again")),
              "not a line of the start script in " + script_log.string() + ": " + line);
    }
    f.check(lines == 1, "the start script's log holds " + std::to_string(lines) + " lines");
    const Ran said = run({agent.string(), "--version"});
    f.check(contains(said.text, " " + version_b + " "), "the installed agent says " + said.text);
    f.check(contains(slurp(installed / "Contents/Info.plist"), "<string>" + version_b + "</string>"),
            "the installed Info.plist is not B's");
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(apps)) ++beside;
    f.check(beside == 1, "something was left beside the installed app");
    // Identity and history are the same.
    f.check(slurp(state / "identity.json") == identity_before, "identity.json changed");
    struct stat history_after {};
    ::stat(history.c_str(), &history_after);
    f.check(history_after.st_ino == history_before.st_ino, "history.db was replaced");
    f.check(sql(history, "SELECT value FROM meta WHERE key = 'release_test_mark'") == "kept",
            "the history lost its mark");

    // release.sh refuses to sign B with a key its updater does not know...
    const fs::path other_keys = dir.path() / "other-keys";
    const Ran foreign = release({"--key-dir", other_keys.string(), "--no-password", "--sink-url", sink.url(), "--app",
                                 b.string(), "--out", (dir.path() / "never").string()});
    f.check(!foreign.ok && contains(foreign.text, "own updater refuses"),
            "release.sh signed B with another key: " + foreign.text);
    // ... so C, B's folder saying version C, is archived and signed with that key by hand and offered.
    const fs::path c = dir.path() / "c" / app_name;
    fs::create_directories(c.parent_path());
    fs::copy(b, c, fs::copy_options::recursive);
    std::string plist_c = slurp(c / "Contents/Info.plist");
    for (std::size_t at; (at = plist_c.find("<string>" + version_b + "</string>")) != std::string::npos;) {
      plist_c.replace(at + 8, version_b.size(), version_c);
    }
    put_file(c / "Contents/Info.plist", plist_c);
    const fs::path archive_c = dir.path() / "c.tar.gz";
    f.check(run({"/usr/bin/tar", "-czf", archive_c.string(), "-C", c.parent_path().string(), app_name}).ok,
            "no archive of C");
    const Ran signed_c = run({minisign, "-S", "-s", (other_keys / "release.sec").string(), "-m", archive_c.string()});
    f.check(signed_c.ok, "C was not signed: " + signed_c.text);
    const std::string bytes_c = slurp(archive_c);
    const std::string digest_c = crypto::sha256_hex(bytes_c);
    const std::string sig_c = slurp(archive_c.string() + ".minisig");
    const std::string sig_c64 =
        crypto::base64(std::span(reinterpret_cast<const std::uint8_t*>(sig_c.data()), sig_c.size()));
    const fs::path sink_c = dir.path() / "sink-c";
    const std::string url_c = sink.url() + "/updates/assets/" + digest_c;
    const fs::path feed_c = sink_c / feed_of(release_b / "sink");
    fs::create_directories(feed_c.parent_path());
    fs::create_directories(sink_c / "updates/assets");
    put_file(feed_c,
             "{\"version\":\"" + version_c + "\",\"url\":\"" + url_c + "\",\"signature\":\"" + sig_c64 + "\"}");
    put_file(sink_c / "updates/assets" / digest_c, bytes_c);
    put_file(sink_c / "version.json",
             "{\"latest\":\"" + version_c + "\",\"download_url\":\"" + url_c + "\",\"sha256\":\"" + digest_c + "\"}");
    sink.serve(sink_c);
    const Ran refused = run({agent.string(), "update", "--state-dir", state.string()}, 180s);
    f.check(!refused.ok && contains(refused.text, "different key"),
            "update to C: " + refused.text + "\nlog: " + agent_log(home));

    // B runs on, unchanged.
    f.check(lock_holder(state) == b_pid && program_of(b_pid) == agent, "B is no longer the running agent");
    f.check(contains(slurp(installed / "Contents/Info.plist"), "<string>" + version_b + "</string>"),
            "the installed Info.plist is not B's after C");
    beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(apps)) ++beside;
    f.check(beside == 1, "something was left beside the installed app after C");

    // A person's stop of the start script ends B, and nothing starts again.
    ::kill(keeper, SIGTERM);
    f.check(wait_for([&] { return program_of(b_pid).empty() && ended(keeper); }, 30s), "B did not stop");
    f.check(!lock_is_held(state), "an agent was started again after the stop");
    for (const auto& e : fs::directory_iterator("/proc")) {
      if (program_of(std::atoi(e.path().filename().c_str())).native().starts_with(dir.path().native())) {
        ::kill(std::atoi(e.path().filename().c_str()), SIGKILL);
      }
    }
  });
}

}  // namespace
}  // namespace tolvaran
