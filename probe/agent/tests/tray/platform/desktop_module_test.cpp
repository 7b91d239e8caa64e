// The loader of the desktop module, on stand-in modules (stand_in_module.cpp): each way a module
// can be found wanting is a sentence, and only a module of this version is taken.
#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "tolvaran/agent/tray/platform/linux/desktop_module.hpp"
#include "tolvaran/build_constants.hpp"

namespace tolvaran::tray {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

fs::path stand_in(std::string_view variant) {
  return fs::path(TOLVARAN_STAND_IN_DIR) / ("agent_stand_in_" + std::string(variant) + ".so");
}

TEST(DesktopModule, AModuleThatCannotServeIsASentenceAndOnlyThisVersionsModuleIsTaken) {
  TempDir dir;
  const fs::path missing = dir.path() / "tolvaran-agent-desktop.so";
  const fs::path text = dir.path() / "text.so";
  put_file(text, "not a library\n");
  struct Case {
    fs::path file;
    std::string error;  // the sentence's start; empty: the module is taken
  };
  const std::vector<Case> cases{
      {missing, "the desktop module cannot be loaded (" + missing.string()},
      {text, "the desktop module cannot be loaded (" + text.string()},
      {stand_in("no_entry"),
       "the desktop module " + stand_in("no_entry").string() + " has no entry point tolvaran_desktop_module ("},
      {stand_in("other_version"), "the desktop module " + stand_in("other_version").string() +
                                      " belongs to version 0.0.1, not to this program's " +
                                      std::string(build::agent_version)},
      {stand_in("this_version"), ""},
  };
  for (const Case& c : cases) {
    auto module = load_desktop_module(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(module.has_value()) << c.file << ": " << module.error();
      EXPECT_EQ(std::string_view((*module)->version), build::agent_version);
      EXPECT_EQ((*module)->run_tray(TrayStart{}), 42);
    } else {
      ASSERT_FALSE(module.has_value()) << c.file;
      EXPECT_TRUE(module.error().starts_with(c.error)) << module.error();
    }
  }
}

}  // namespace
}  // namespace tolvaran::tray
