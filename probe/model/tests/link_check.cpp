// A program built from the base library and the model alone. The ctest test of the same name runs
// ldd on it: neither library may bring in a network, database or desktop library, so the programs
// that need only them (the updater, most of the panel) stay free of those.
#include <cstdio>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/files.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/base/utf8.hpp"
#include "tolvaran/model/json.hpp"
#include "tolvaran/model/score.hpp"

int main(int argc, char** argv) {
  if (auto started = tolvaran::crypto::init(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  const auto parsed = tolvaran::json::parse(R"({"at":1})");
  const bool file = argc > 1 && tolvaran::statefile::read_small_file(argv[1], 4096).has_value();
  const auto ran = tolvaran::run_text({"/bin/true"});
  tolvaran::log::get("tolvaran_model::link_check")->debug("{} {}", tolvaran::crypto::sha256_hex("x"),
                                                           tolvaran::utf8::lossy(argc > 0 ? argv[0] : ""));
  return parsed && ran && (argc < 2 || file) ? 0 : 1;
}
