/*
 * Reads the entries of a gzip-compressed tar archive one after another, without unpacking it
 * whole. The gzip stream inflates just as much as is asked for, and the tar reader takes 512-byte
 * headers and entry contents from it. Each call for the next entry first drops what is unread of
 * the current one, then folds any extension headers into the ordinary header after them. Two
 * counters, the unread contents and their padding, tell how far the stream is from the next
 * header, so reading contents must keep them in step. The compressed bytes are only viewed and
 * must outlive the stream.
 */
#include "tolvaran/updater/tar.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace tolvaran::updater {

using Fail = std::unexpected<std::string>;

// zlib's inner state points back at its `z_stream`, so this must stay at one address after the
// start; holding it through a pointer sees to that. `input` is the part not yet handed to zlib.
struct GzipStream::State {
  z_stream z{};
  bool ready = false;
  bool ended = false;
  std::string_view input;
};

GzipStream::GzipStream(std::string_view compressed) : state_(std::make_unique<State>()) {
  state_->input = compressed;
  // 16 + MAX_WBITS: a gzip wrapper, not a bare zlib stream.
  state_->ready = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
  state_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  // No input is handed over yet; the first read finds this 0 and takes the first piece from
  // `input`.
  state_->z.avail_in = 0;
}

GzipStream::~GzipStream() {
  // A stream that failed to start has nothing to end.
  if (state_->ready) inflateEnd(&state_->z);
}

// Returns as soon as some bytes are out, often fewer than asked. 0 means the end of the stream or
// an empty `out`, so a caller that needs a full buffer uses read_exact.
std::expected<std::size_t, std::string> GzipStream::read_some(std::span<char> out) {
  State& s = *state_;
  if (!s.ready) return Fail("cannot start the gzip decompressor");
  if (s.ended || out.empty()) return 0;
  s.z.next_out = reinterpret_cast<Bytef*>(out.data());
  s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1U << 30));
  const uInt asked = s.z.avail_out;
  // inflate may take input, such as the gzip header, and produce nothing; the loop goes on until
  // there is output, the end or an error.
  while (s.z.avail_out == asked) {
    if (s.z.avail_in == 0 && !s.input.empty()) {
      // zlib counts its input in 32-bit sizes: hand it over in pieces.
      const std::size_t piece = std::min<std::size_t>(s.input.size(), 1U << 30);
      s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.input.data()));
      s.z.avail_in = static_cast<uInt>(piece);
      s.input.remove_prefix(piece);
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.ended = true;
      break;
    }
    // Z_BUF_ERROR only says that no progress was possible. It means a cut stream when no input is
    // left; otherwise the next round hands over more.
    if (rc == Z_BUF_ERROR && s.z.avail_in == 0 && s.input.empty()) return Fail("the gzip stream ends early");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(std::string("corrupt gzip stream: ") + (s.z.msg != nullptr ? s.z.msg : "unknown error"));
    }
  }
  return asked - s.z.avail_out;
}

std::expected<void, std::string> GzipStream::read_exact(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(out.subspan(got));
    if (!n) return Fail(n.error());
    // There is still room in `out` here, so 0 can only be the end of the stream.
    if (*n == 0) return Fail("the archive ends early");
    got += *n;
  }
  return {};
}

namespace {

constexpr std::size_t block = 512;
// Long names and PAX headers beyond this are refused rather than held.
constexpr std::uint64_t meta_limit = 1 << 20;

std::string_view field(const std::array<char, block>& h, std::size_t at, std::size_t len) {
  std::string_view f(h.data() + at, len);
  // A field that fills its whole width, such as a 100-byte name, has no NUL. The view points into
  // `h`.
  const std::size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// An octal number field (space or NUL padded) or, with the high bit of its first byte set, a
// big-endian base-256 number.
std::expected<std::uint64_t, std::string> number(const std::array<char, block>& h, std::size_t at, std::size_t len,
                                                 std::string_view what) {
  const auto first = static_cast<unsigned char>(h[at]);
  if (first & 0x80) {
    if (first & 0x40) return Fail("negative " + std::string(what) + " in a tar header");
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < len; ++i) {
      // Tested before the shift, which would push any of the top eight bits out unseen.
      if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return Fail(std::string(what) + " too large in a tar header");
      v = (v << 8) | static_cast<unsigned char>(h[at + i]);
    }
    return v;
  }
  std::string_view f(h.data() + at, len);
  while (!f.empty() && (f.front() == ' ')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  if (f.empty()) return 0;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 8);
  // The whole field must be octal digits: "0000644" gives 420, while "12 34" stops at the space
  // and is refused.
  if (ec != std::errc() || ptr != f.data() + f.size()) return Fail("invalid " + std::string(what) + " in a tar header");
  return v;
}

bool checksum_ok(const std::array<char, block>& h) {
  auto stored = number(h, 148, 8, "checksum");
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < block; ++i) {
    // The checksum was computed with its own eight bytes taken as spaces, so they are counted that
    // way here.
    const char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  // Some old tar writers summed signed bytes. The sums differ only for bytes from 0x80 up: 0xC3
  // adds 195 to one and takes 61 from the other.
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The records of a PAX header: "<length> <key>=<value>\n".
std::expected<void, std::string> read_pax(std::string_view data, std::optional<std::string>& path,
                                          std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos) return Fail("invalid PAX header record");
    std::size_t length = 0;
    auto [ptr, ec] = std::from_chars(data.data(), data.data() + space, length);
    // The length counts the whole record, itself and the newline included: "12 path=a/b\n" is 12
    // bytes, of which 8 remain as "path=a/b". A length over `space + 1` keeps the subtraction
    // below from wrapping, and the size test must come before the last byte is read.
    if (ec != std::errc() || ptr != data.data() + space || length <= space + 1 || length > data.size() ||
        data[length - 1] != '\n') {
      return Fail("invalid PAX header record");
    }
    std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return Fail("invalid PAX header record");
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    // A repeated key replaces the earlier value; keys not named here are passed over.
    if (key == "path") path = std::string(value);
    else if (key == "linkpath") link = std::string(value);
    else if (key == "size") {
      std::uint64_t n = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (e != std::errc() || p != value.data() + value.size()) return Fail("invalid PAX size");
      size = n;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> TarReader::skip_rest() {
  std::array<char, 65536> sink;
  // A stream cannot seek, so the rest is inflated and dropped. With 300 of 1000 bytes read, 700
  // remain plus 24 of padding.
  std::uint64_t rest = left_ + padding_;
  while (rest > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, sink.size()));
    if (auto r = gz_.read_exact(std::span(sink.data(), n)); !r) return r;
    rest -= n;
  }
  left_ = 0;
  padding_ = 0;
  return {};
}

std::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  if (done_) return std::nullopt;
  if (auto r = skip_rest(); !r) return Fail(r.error());
  // These outlive one turn of the loop because an extension header describes the ordinary header
  // after it. They start empty on each call, so nothing carries over to a later entry.
  std::optional<std::string> long_path, long_link, pax_path, pax_link;
  std::optional<std::uint64_t> pax_size;
  for (;;) {
    std::array<char, block> h{};
    // A plain read_some tells a clean end, 0 bytes, from a header cut short, which read_exact
    // would report alike.
    auto got = gz_.read_some(std::span(h.data(), h.size()));
    if (!got) return Fail(got.error());
    std::size_t have = *got;
    if (have == 0) {
      // The stream ends at a block boundary: the end of the archive.
      done_ = true;
      if (long_path || pax_path || pax_size) return Fail("the archive ends early");
      return std::nullopt;
    }
    if (have < block) {
      if (auto r = gz_.read_exact(std::span(h.data() + have, block - have)); !r) return Fail(r.error());
    }
    // Must come before the checksum test, which a zero block fails: it stores 0 but sums to 8 * 32
    // = 256.
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) {
      done_ = true;
      return std::nullopt;
    }
    if (!checksum_ok(h)) return Fail("invalid checksum in a tar header");
    auto size = number(h, 124, 12, "size");
    if (!size) return Fail(size.error());
    // Old archives mark a regular file with NUL; callers see '0' for both.
    const char type = h[156] == '\0' ? '0' : h[156];
    if (type == 'L' || type == 'K' || type == 'x') {
      // The size comes from the archive, so it is bounded before memory is set aside for it.
      if (*size > meta_limit) return Fail("tar extension header too large");
      std::string data(static_cast<std::size_t>(*size), '\0');
      if (auto r = gz_.read_exact(data); !r) return Fail(r.error());
      // The outer remainder turns a full block into none: 100 bytes need 412 more, 1024 need 0.
      const std::uint64_t pad = (block - *size % block) % block;
      std::array<char, block> skip;
      if (auto r = gz_.read_exact(std::span(skip.data(), static_cast<std::size_t>(pad))); !r) return Fail(r.error());
      if (type == 'x') {
        if (auto r = read_pax(data, pax_path, pax_link, pax_size); !r) return Fail(r.error());
      } else {
        while (!data.empty() && data.back() == '\0') data.pop_back();
        (type == 'L' ? long_path : long_link) = std::move(data);
      }
      continue;
    }
    TarEntry e;
    e.type = type;
    // Both lengths are given as 6 because the NUL belongs to the magic. GNU headers have a space
    // there and use the prefix bytes for other fields.
    const std::string_view magic(h.data() + 257, 6);
    std::string name(field(h, 0, 100));
    if (magic == std::string_view("ustar\0", 6)) {
      // POSIX ustar: a prefix field stands before the name.
      std::string_view prefix = field(h, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    // PAX values win over GNU long names, which win over the header's own short field.
    e.path = pax_path ? *pax_path : long_path ? *long_path : name;
    e.link = pax_link ? *pax_link : long_link ? *long_link : std::string(field(h, 157, 100));
    auto mode = number(h, 100, 8, "mode");
    if (!mode) return Fail(mode.error());
    e.mode = static_cast<std::uint32_t>(*mode & 07777);
    auto mtime = number(h, 136, 12, "modification time");
    if (!mtime) return Fail(mtime.error());
    // Capped first, so that a huge unsigned time does not turn negative in the cast.
    e.mtime = static_cast<std::int64_t>(std::min<std::uint64_t>(*mtime, std::numeric_limits<std::int64_t>::max()));
    // The PAX size must also drive the counters below, or the next header would be looked for at
    // the wrong place.
    e.size = pax_size ? *pax_size : *size;
    left_ = e.size;
    padding_ = (block - e.size % block) % block;
    return e;
  }
}

std::expected<std::size_t, std::string> TarReader::read_data(std::span<char> out) {
  // 0 marks the end of the contents. The padding is left for skip_rest, so a caller may stop
  // reading at any point and ask for the next entry.
  if (left_ == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
  if (auto r = gz_.read_exact(out.subspan(0, n)); !r) return Fail(r.error());
  left_ -= n;
  return n;
}

}  // namespace tolvaran::updater
