// The files of an embedded web page, made into a table when building: each path with its
// brotli-compressed bytes and, for a script, the standard base64 text of the SHA-256 digest of
// its uncompressed bytes. The page's content policy allows exactly those scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvaran::webview {

struct Asset {
  std::string_view path;  // absolute: "/index.html", "/assets/index.js"
  std::span<const std::uint8_t> compressed;
  std::string_view sha256;  // base64 of the uncompressed bytes' digest; empty unless a script
};

class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

  // The uncompressed bytes of the entry with exactly this path; none when there is none or its
  // stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const Asset> entries() const { return entries_; }

 private:
  std::span<const Asset> entries_;
};

// The policy every page of `table` is served with: its own origin for everything, inline styles
// (the page sets styles from script), data images, and for scripts its own origin and the
// table's script digests. Commands travel in process, so nothing may be fetched from elsewhere.
std::string content_policy(const AssetTable& table);

// The media type of a path, by its extension; "application/octet-stream" for any other.
std::string_view media_type(std::string_view path);

// The largest file the table decompresses; the page's files are far smaller.
inline constexpr std::size_t max_asset_bytes = 32 * 1024 * 1024;

}  // namespace tolvaran::webview
