// The argument and environment arrays a posix_spawn call takes, for the tests that run the built
// program: the texts and the pointers into them live together.
#pragma once

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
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

}  // namespace tolvaran::test_support
