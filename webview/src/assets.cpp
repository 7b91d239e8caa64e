/*
 * Finds an entry by exact path and unpacks its brotli stream anew on every call, in steps of 16384
 * bytes, into a string the caller owns. The policy is built from the same entries, so the digests
 * it names and the scripts that get returns come from one table. The table holds only a view of
 * the entries, which must outlive it.
 */
#include "tolvaran/webview/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tolvaran::webview {

std::optional<std::string> AssetTable::get(std::string_view path) const {
  for (const Asset& a : entries_) {
    if (a.path != path) continue;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::size_t in_left = a.compressed.size();
    const std::uint8_t* in = a.compressed.data();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The size is tested between chunks, so the output can pass the cap by up to 16384 bytes
    // before the loop ends. All input is offered at once, so a request for more of it also ends
    // the loop.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= max_asset_bytes) {
      std::array<std::uint8_t, 16384> chunk;
      std::size_t out_left = chunk.size();
      std::uint8_t* next = chunk.data();
      r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - out_left);
    }
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early, is corrupt, or runs past the cap is no asset.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0 || out.size() > max_asset_bytes) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string content_policy(const AssetTable& table) {
  std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
      "script-src 'self'";
  for (const Asset& a : table.entries()) {
    if (a.sha256.empty()) continue;
    policy += " 'sha256-";
    policy += a.sha256;
    policy += '\'';
  }
  return policy;
}

std::string_view media_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
  };
  // The compare minds case: "/A.PNG" gets the default.
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tolvaran::webview
