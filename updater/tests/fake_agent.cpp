// A stand-in for the agent, copied into a test bundle as Contents/MacOS/tolvaran-agent so that the
// kernel names the bundle's agent executable for its process. It behaves as the agent's start does
// towards the updater: it takes agent.lock in $FAKE_AGENT_STATE (leaving at once when another
// holds it), writes its process id there and live.json with the version in
// Contents/Resources/fake-version, and on SIGTERM removes live.json and exits.
// Contents/Resources/fake-mode changes that: "ignore-term" ignores SIGTERM, "exit1" exits with
// status 1 two seconds after its start, "idle" takes no lock and waits for SIGTERM, "linger" lets
// go of its lock on SIGTERM and stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

}  // namespace

int main() {
  const fs::path resources = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Resources";
  const std::string mode = slurp(resources / "fake-mode");
  const char* state = std::getenv("FAKE_AGENT_STATE");
  if (state == nullptr) return 2;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (mode == "exit1") {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 1;
  }
  if (mode == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
  } else {
    sigprocmask(SIG_BLOCK, &term, nullptr);
  }
  int fd = -1;
  if (mode != "idle") {
    const fs::path lock = fs::path(state) / "agent.lock";
    fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 0;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) return 3;
    const fs::path live = fs::path(state) / "live.json";
    const fs::path temp = fs::path(state) / ("live.json." + std::to_string(::getpid()));
    std::ofstream(temp) << "{\"t\":1,\"agent_version\":\"" << slurp(resources / "fake-version") << "\"}";
    fs::rename(temp, live);
  }
  if (mode == "ignore-term") {
    for (;;) ::pause();
  }
  int sig = 0;
  sigwait(&term, &sig);
  if (mode == "linger") {
    ::close(fd);
    for (;;) ::pause();
  }
  std::error_code ec;
  if (mode != "idle") fs::remove(fs::path(state) / "live.json", ec);
  return 0;
}
