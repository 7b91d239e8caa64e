// The argument and environment arrays a posix_spawn call takes, for the tests that run the built
// program: the texts and the pointers into them live together.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvaran::test_support {

class CStrings {
 public:
  explicit CStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (auto& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
  }
  // The pointers point into the texts, which a move of a short string would not carry along.
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;

  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

// This process's environment with HOME set to `home` and every variable whose "NAME=" starts
// with one of `drop` left out (HOME is always replaced).
inline CStrings child_environment(const std::filesystem::path& home, std::initializer_list<std::string_view> drop) {
  std::vector<std::string> text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool dropped = entry.starts_with("HOME=");
    for (std::string_view d : drop) dropped = dropped || entry.starts_with(d);
    if (!dropped) text.emplace_back(entry);
  }
  text.push_back("HOME=" + home.string());
  return CStrings(std::move(text));
}

// A started program with its standard error in a file.
struct Started {
  pid_t pid = -1;
  std::filesystem::path err;
};

// Starts `args` (the program first) with `child_environment(home, drop)`, standard input and
// output on the null device and standard error in `err`.
inline Started start_program(std::vector<std::string> args, const std::filesystem::path& home,
                             const std::filesystem::path& err, std::initializer_list<std::string_view> drop) {
  CStrings envp = child_environment(home, drop);
  CStrings argp(std::move(args));
  Started s;
  s.err = err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&s.pid, argp.data()[0], &actions, nullptr, argp.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

// The exit status, or -1 when it did not end normally within `limit` (it is then killed).
inline int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tolvaran::test_support
