// The entry libFuzzer calls in a program that holds several targets: the program is started
// through a link named fuzz_NAME (the build makes one per target) and runs target NAME.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support.hpp"

namespace {

const tolvaran::fuzz::Target* chosen = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view name = *argc > 0 ? std::string_view((*argv)[0]) : std::string_view();
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view prefix = "fuzz_";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  const auto& all = tolvaran::fuzz::targets();
  const auto found = all.find(name);
  if (found == all.end() || found->second.entry == nullptr) {
    std::fprintf(stderr, "fuzz: this program runs the target its name gives (fuzz_NAME), not '%.*s'; its targets:",
                 static_cast<int>(name.size()), name.data());
    for (const auto& [known, target] : all) std::fprintf(stderr, " %.*s", static_cast<int>(known.size()), known.data());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  chosen = &found->second;
  return chosen->start != nullptr ? chosen->start() : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return chosen->entry(data, size);
}
