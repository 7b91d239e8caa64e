// An installed bundle with its state folder, enrolled with a loopback HTTPS sink that offers
// signed updates as the release process publishes them: the feed manifest under /updates/ and
// the archive under /updates/assets/ named by its SHA-256.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "minisign_fixture.hpp"
#include "support/loopback_sink.hpp"
#include "support/test_files.hpp"
#include "support/test_pki.hpp"
#include "tar_fixture.hpp"
#include "tolvaran/base/crypto.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/updater/update.hpp"

namespace tolvaran::updater::testing {

namespace fs = std::filesystem;

// The bundle's content as files: relative path → bytes, and which are programs.
struct BundleFiles {
  std::map<std::string, std::string> files;
  std::set<std::string> programs;
};

// A bundle of `version` whose agent is the fake agent reporting `reported` (the same version
// when empty) and behaving as `mode` says (see fake_agent.cpp).
inline BundleFiles fake_agent_bundle(const std::string& version, const std::string& reported = "",
                                     const std::string& mode = "normal") {
  BundleFiles b;
  PlistKeys keys;
  keys.version = version;
  b.files["Contents/Info.plist"] = info_plist(keys);
  b.files["Contents/MacOS/tolvaran-agent"] = test_support::slurp(TOLVARAN_FAKE_AGENT);
  b.files["Contents/MacOS/tolvaran-panel"] = elf_header(this_machine());
  b.files["Contents/MacOS/tolvaran-updater"] = elf_header(this_machine());
  b.files["Contents/Resources/fake-version"] = reported.empty() ? version : reported;
  b.files["Contents/Resources/fake-mode"] = mode;
  b.programs = {"Contents/MacOS/tolvaran-agent", "Contents/MacOS/tolvaran-panel", "Contents/MacOS/tolvaran-updater"};
  return b;
}

inline void write_bundle(const fs::path& app, const BundleFiles& b) {
  for (const auto& [rel, bytes] : b.files) {
    fs::create_directories((app / rel).parent_path());
    test_support::put_file(app / rel, bytes);
    ::chmod((app / rel).c_str(), b.programs.count(rel) ? 0755 : 0644);
  }
}

// The bundle as a gzip-compressed tar under the top folder `top`.
inline TarBuilder bundle_archive(const BundleFiles& b, const std::string& top = "Acme.app") {
  TarBuilder t;
  t.dir(top + "/");
  std::set<std::string> dirs;
  for (const auto& [rel, bytes] : b.files) {
    for (fs::path d = fs::path(rel).parent_path(); !d.empty(); d = d.parent_path()) dirs.insert(d.string());
  }
  for (const std::string& d : dirs) t.dir(top + "/" + d + "/");
  for (const auto& [rel, bytes] : b.files) t.file(top + "/" + rel, bytes, b.programs.count(rel) ? 0755 : 0644);
  return t;
}

// Every regular file under `dir` with its bytes, and every other entry by its kind.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) out[rel] = "link";
    else if (e.is_regular_file()) out[rel] = test_support::slurp(e.path()) + "|" + std::to_string(static_cast<int>(fs::status(e.path()).permissions()));
    else out[rel] = "dir";
  }
  return out;
}

// The loopback sink: a feed for the brand "acme" on this build's system and processor, and the
// archives it offers.
class UpdateSink {
 public:
  explicit UpdateSink(const fs::path& dir) : pki_(dir) {
    auto& s = sink_.server();
    s.Get(feed_path(), [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard hold(lock_);
      if (!manifest_) {
        res.status = 204;
        return;
      }
      res.set_content(*manifest_, "application/json");
    });
    s.Get("/updates/assets/([0-9a-f]{64})", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard hold(lock_);
      auto it = archives_.find(req.matches[1]);
      if (it == archives_.end()) {
        res.status = 404;
        return;
      }
      if (!it->second) {
        res.status = 204;
        return;
      }
      res.set_content(*it->second, "application/octet-stream");
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) { sink_.record(req); });
    sink_.start();
  }

  static std::string feed_path() {
    return "/updates/acme/" + std::string(build::os) + "/" + std::string(build::arch) + "/latest.json";
  }
  std::string url() const { return sink_.url("https"); }
  const std::string& ca_pem() const { return pki_.ca_pem; }
  std::vector<test_support::Seen> seen() { return sink_.seen(); }

  // The feed answers 204.
  void offer_nothing() {
    std::lock_guard hold(lock_);
    manifest_.reset();
  }
  // The feed offers `version` at the archive's address, with `signature` (the Base64 of a
  // .minisig file); the archive's answer is 204 when `archive` is none.
  void offer(const std::string& version, const std::string& digest, const std::optional<std::string>& archive,
             const std::string& signature) {
    std::lock_guard hold(lock_);
    archives_[digest] = archive;
    manifest_ = "{\"version\":\"" + version + "\",\"url\":\"" + url() + "/updates/assets/" + digest +
                "\",\"signature\":\"" + signature + "\"}";
  }
  // Offers `archive` signed by `key`, as the release process publishes it.
  void offer_signed(const std::string& version, const std::string& archive, const KeyPair& key, const fs::path& scratch) {
    const fs::path file = scratch / "update.tgz";
    test_support::put_file(file, archive);
    offer(version, crypto::sha256_hex(archive), archive, base64_of(key.sign(file)));
  }

 private:
  test_support::TestPki pki_;
  test_support::Sink sink_{std::make_unique<httplib::SSLServer>(pki_.cert_file.c_str(), pki_.key_file.c_str())};
  std::mutex lock_;
  std::optional<std::string> manifest_;
  std::map<std::string, std::optional<std::string>> archives_;
};

// identity.json of a device enrolled with `sink_url`.
inline void enrol(const fs::path& state, const std::string& sink_url) {
  test_support::put_file(state / "identity.json", "{\"device_id\":\"d-1\",\"sink_url\":\"" + sink_url + "\"}");
}

// Starts the agent of `app` with `env` and waits in real time, up to 5 s, until agent.lock in
// `state` names it. Gives its process id, or -1.
inline pid_t start_agent(const fs::path& app, const fs::path& state, const std::vector<std::string>& env) {
  const std::string program = (app / "Contents/MacOS/tolvaran-agent").string();
  char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("run"), nullptr};
  std::vector<std::string> envs = env;
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, envp.data()) != 0) return -1;
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::exists(state / "agent.lock", ec) && test_support::slurp(state / "agent.lock") == std::to_string(pid) + "\n") {
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Kills every process whose program lies under `dir`: the agents a test and the swap started.
inline void kill_programs_under(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.native().starts_with(dir.native())) ::kill(std::stoi(entry.path().filename()), SIGKILL);
  }
}

// Answers for the installed app and for the new one; counts the assessments.
class FakeSigning final : public CodeSigning {
 public:
  fs::path installed_app;
  std::string installed_team = "TLVRN00001";
  std::string new_team = "TLVRN00001";
  std::vector<fs::path> assessed;
  std::function<void()> on_assess;

  Outcome<std::string> team_identifier(const fs::path& app) override {
    return app == installed_app ? installed_team : new_team;
  }
  Outcome<void> assess(const fs::path& app) override {
    assessed.push_back(app);
    if (on_assess) on_assess();
    return {};
  }
};

// What the routine wrote to its standard error.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// The installed Acme.app 1.2.3 alone in its folder, enrolled with the loopback sink.
class UpdateTest : public test_support::LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    ASSERT_TRUE(crypto::init());
    if (!testing::have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh)";
    key = testing::KeyPair{TOLVARAN_TEST_KEY_PUB, TOLVARAN_TEST_KEY_SEC};
    key_text = key.key_text();
    fs::create_directories(apps);
    fs::create_directories(state);
    testing::write_bundle(app, testing::fake_agent_bundle("1.2.3"));
    testing::enrol(state, sink.url());
    auto info = BundleInfo::read(app);
    ASSERT_TRUE(info) << info.error().full_text();
    inv.app = app;
    inv.info = *info;
    inv.state_dir = StateDir(state);
    inv.agent_args = {"run"};
    inv.start_dir = dir.path();
    inv.headless = true;
    signing.installed_app = app;
    system.key = key_text;
    system.signing = &signing;
    system.client.root_ca_pem = sink.ca_pem();
    system.err = err.file();
    ::setenv("FAKE_AGENT_STATE", state.c_str(), 1);
  }
  void TearDown() override {
    testing::kill_programs_under(dir.path());
    if (old_pid > 0) ::waitpid(old_pid, nullptr, 0);
    ::unsetenv("FAKE_AGENT_STATE");
    LoopbackTest::TearDown();
  }

  // The running agent of the installed app, as the launch checks found it.
  void start_agent() {
    const pid_t pid = testing::start_agent(app, state, {"FAKE_AGENT_STATE=" + state.string()});
    ASSERT_GT(pid, 0);
    old_pid = pid;
    inv.agent_pid = static_cast<std::uint32_t>(pid);
  }
  void offer(const std::string& version, const testing::BundleFiles& bundle) {
    sink.offer_signed(version, testing::bundle_archive(bundle).gzip(), key, dir.path());
  }
  Outcome<UpdateOutcome> headless() { return run_update(inv, HeadlessMode{slot}, system); }
  // The entries beside the installed app.
  std::set<std::string> beside_app() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(apps)) out.insert(e.path().filename().string());
    return out;
  }

  test_support::TempDir dir;
  fs::path apps = dir.path() / "Applications";
  fs::path app = apps / "Acme.app";
  fs::path state = dir.path() / "state";
  testing::UpdateSink sink{dir.path()};
  testing::KeyPair key;
  std::string key_text;
  FakeSigning signing;
  Captured err;
  VersionSlot slot;
  Invocation inv;
  UpdateSystem system;
  pid_t old_pid = -1;
};

}  // namespace tolvaran::updater::testing
