// Gzip-compressed tar archives for tests, built header by header so that a test can hold any
// entry type, a GNU long name, a PAX header or a recorded size without data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvaran::updater::testing {

class TarBuilder {
 public:
  // One header; `data` follows it padded to 512 bytes, unless `recorded` gives another size
  // (then no data is written at all).
  TarBuilder& entry(std::string_view name, char type, std::string_view data = {}, unsigned mode = 0644,
                    std::optional<std::uint64_t> recorded = std::nullopt, std::string_view link = {}) {
    std::string h(512, '\0');
    name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
    octal(h, 100, 8, mode);
    octal(h, 108, 8, 0);
    octal(h, 116, 8, 0);
    const std::uint64_t size = recorded ? *recorded : data.size();
    if (size > 077777777777ULL) {
      // Base-256 for sizes beyond the octal field.
      h[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) h[124 + 11 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    } else {
      octal(h, 124, 12, size);
    }
    octal(h, 136, 12, 1700000000);
    h[156] = type;
    link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 100));
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    tar_ += h;
    if (!recorded) {
      tar_ += data;
      tar_.append((512 - data.size() % 512) % 512, '\0');
    }
    return *this;
  }
  TarBuilder& file(std::string_view name, std::string_view data = "x", unsigned mode = 0644) {
    return entry(name, '0', data, mode);
  }
  TarBuilder& dir(std::string_view name, unsigned mode = 0755) { return entry(name, '5', {}, mode); }
  TarBuilder& gnu_long_name(std::string_view name) {
    return entry("././@LongLink", 'L', std::string(name) + '\0');
  }
  TarBuilder& pax(std::string_view key, std::string_view value) {
    std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return entry("PaxHeaders/x", 'x', std::to_string(len) + body);
  }
  // The raw tar bytes (with the two closing blocks when `close`).
  std::string tar(bool close = true) const { return close ? tar_ + std::string(1024, '\0') : tar_; }
  std::string gzip(bool close = true) const { return compress(tar(close)); }

  static std::string compress(std::string_view raw) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

 private:
  // len - 1 octal digits and a NUL.
  static void octal(std::string& h, std::size_t at, std::size_t len, std::uint64_t v) {
    for (std::size_t i = len - 1; i-- > 0; v >>= 3) h[at + i] = static_cast<char>('0' + (v & 7));
    h[at + len - 1] = '\0';
  }
  std::string tar_;
};

}  // namespace tolvaran::updater::testing
