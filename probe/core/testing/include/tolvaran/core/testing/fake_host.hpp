// A host that answers what a test set.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tolvaran/core/platform/host.hpp"

namespace tolvaran::platform {

// Answers the facts a test set. The state directory is `state_root` / folder, or the error
// sentence when no root is set. Safe to share between threads.
class FakeHost final : public Host {
  // Declared before the members that call it: its return type is deduced from its body.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(lock_);
    return f();
  }

 public:
  void set_os_version(std::string v) { with([&] { os_version_ = std::move(v); }); }
  void set_tz_offset(std::optional<std::int32_t> v) { with([&] { tz_ = v; }); }
  void set_computer_name(std::string v) { with([&] { name_ = std::move(v); }); }
  void set_state_root(std::optional<std::filesystem::path> v) { with([&] { root_ = std::move(v); }); }

  std::string os_version() override { return with([&] { return os_version_; }); }
  std::optional<std::int32_t> tz_offset_s() override { return with([&] { return tz_; }); }
  std::string computer_name() override { return with([&] { return name_; }); }
  std::expected<std::filesystem::path, StateDirError> default_state_dir(std::string_view folder) override {
    return with([&]() -> std::expected<std::filesystem::path, StateDirError> {
      if (!root_) {
        return std::unexpected(StateDirError{
            "no home folder is known for this user, so there is no default state directory: name one with "
            "--state-dir"});
      }
      return *root_ / folder;
    });
  }

 private:
  std::mutex lock_;
  std::string os_version_;
  std::optional<std::int32_t> tz_;
  std::string name_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace tolvaran::platform
