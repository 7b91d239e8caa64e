// Makes the asset table of an embedded page when building: every file under a folder, in path
// order, brotli-compressed, with the SHA-256 digest (standard base64) of each script's
// uncompressed bytes, written as a C++ source that defines one function giving the table. Names
// given after the folder (a file or a folder directly under it) are left out: the page's own
// tests and their settings live beside it but are never served. A file of an overlay folder
// (--overlay=DIR, made when configuring) takes the place of the page's file at the same path: a
// value the build sets, such as an address, without writing into the source folder.
//
//   tolvaran-embed-assets OUT.cpp NAMESPACE FUNCTION FOLDER [LEFT-OUT ...] [--overlay=DIR]
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvaran/base/crypto.hpp"

namespace fs = std::filesystem;

namespace {

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli could not compress");
  }
  out.resize(size);
  return out;
}

std::string digest(const std::string& bytes) {
  std::uint8_t d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return tolvaran::crypto::base64(d);
}

bool is_script(const fs::path& p) { return p.extension() == ".js" || p.extension() == ".mjs"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: tolvaran-embed-assets OUT.cpp NAMESPACE FUNCTION FOLDER [LEFT-OUT ...] [--overlay=DIR]\n";
    return 2;
  }
  if (!tolvaran::crypto::init()) return 1;
  const fs::path root = argv[4];
  constexpr std::string_view overlay_flag = "--overlay=";
  std::vector<std::string> left_out;
  std::optional<fs::path> overlay;
  for (int i = 5; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(overlay_flag)) overlay = fs::path(arg.substr(overlay_flag.size()));
    else left_out.emplace_back(arg);
  }
  // Each served path with the file that gives its bytes, in path order.
  std::map<std::string, fs::path> by_path;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string top = e.path().lexically_relative(root).begin()->string();
    if (e.is_regular_file() && std::ranges::find(left_out, top) == left_out.end()) {
      by_path[e.path().lexically_relative(root).generic_string()] = e.path();
    }
  }
  if (overlay) {
    for (const auto& e : fs::recursive_directory_iterator(*overlay)) {
      if (e.is_regular_file()) by_path[e.path().lexically_relative(*overlay).generic_string()] = e.path();
    }
  }
  std::vector<std::pair<std::string, fs::path>> files(by_path.begin(), by_path.end());

  std::ostringstream src;
  src << "// Made when building from the files of " << root.filename().string() << "; not edited by hand.\n"
      << "#include <cstdint>\n\n#include \"tolvaran/webview/assets.hpp\"\n\nnamespace {\n";
  std::ostringstream rows;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i].second, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string packed = compress(bytes);
    src << "constexpr std::uint8_t asset" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      src << (j % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(static_cast<std::uint8_t>(packed[j])) << ',';
    }
    src << "\n};\n";
    rows << "    tolvaran::webview::Asset{\"/" << files[i].first << "\", asset" << i << ", \""
         << (is_script(files[i].second) ? digest(bytes) : "") << "\"},\n";
  }
  src << "constexpr tolvaran::webview::Asset entries[] = {\n" << rows.str() << "};\n}  // namespace\n\n"
      << "namespace " << argv[2] << " {\n"
      << "const tolvaran::webview::AssetTable& " << argv[3] << "() {\n"
      << "  static constexpr tolvaran::webview::AssetTable table(entries);\n  return table;\n}\n}\n";

  // Written only when it changed, so a build that changed no page file compiles nothing again.
  const std::string text = src.str();
  std::ifstream old(argv[1], std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (before != text) std::ofstream(argv[1], std::ios::binary) << text;
  return 0;
}
