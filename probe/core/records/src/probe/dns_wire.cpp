// The DNS message format of the client: the query it sends and the reading of a reply against
// its question (RFC 1035). Plain functions over bytes, apart from the exchange and the probe, so
// that a reader of network bytes can be fuzzed on its own.
#include <span>

#include "tolvaran/core/probe/dns_common.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::probe::dns_common {
namespace {

// Network byte order, high byte first: 0x81 0x80 gives 0x8180. Nothing is checked here, so the
// caller must already know that at + 1 lies inside the packet.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::unexpected<Refusal> refuse(std::string reason) { return std::unexpected(Refusal{std::move(reason)}); }

// Lets "example.com." and "example.com" count as one name, both when a query is built and when a
// reply is matched against it. A name of dots alone becomes empty.
std::string_view without_trailing_dots(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Changes A to Z only, whatever the locale; bytes of multi-byte characters pass through as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Twelve header bytes, then one question. The flags 0x0100 ask for recursion, and the count after
// them is the single question. The name "a.example" goes out as 1 "a" 7 "example" 0.
Bytes build_query(std::uint16_t id, std::string_view name) {
  Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view rest = without_trailing_dots(name);
  while (true) {
    const std::size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // A length byte has six usable bits, since its top two mark other kinds of label such as
    // pointers.
    if (piece.size() > 63) piece = piece.substr(0, 63);
    // An empty piece must not be written: its length byte of 0 would end the name early.
    if (!piece.empty()) {
      q.push_back(static_cast<std::uint8_t>(piece.size()));
      q.insert(q.end(), piece.begin(), piece.end());
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});  // QTYPE A, QCLASS IN
  return q;
}

// Follows compression pointers by moving `pos` while `end` remembers where the name stops in
// place, which is where the caller reads on. Pointing back is not enough to end the loop: a
// pointer at 20 to 12 can be reached again by the labels between. The pointer count and the total
// length, both kept across jumps, bound it.
std::expected<Name, Refusal> read_name(std::span<const std::uint8_t> packet, std::size_t start) {
  const std::size_t size = packet.size();
  if (start >= size) return refuse("the name starts past the end of the packet");
  std::string raw;
  std::size_t pos = start;
  std::optional<std::size_t> end;
  int pointers = 0;
  std::size_t length = 0;  // the sum of (label length + 1)
  while (true) {
    const std::uint8_t b = packet[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= size) return refuse("a compression pointer is cut off");
      // Six bits of the first byte and all of the second: 0xC0 0x0C gives 0 * 256 + 12, the name
      // right after the header.
      const std::size_t target = static_cast<std::size_t>(b & 0x3F) * 256 + packet[pos + 1];
      if (target >= pos) return refuse("a compression pointer does not point back");
      if (++pointers > max_pointers) return refuse("a name follows more than 16 compression pointers");
      // Only the first pointer sets the end. Later ones lie elsewhere in the packet and say
      // nothing about where this name stops.
      if (!end) end = pos + 2;
      pos = target;
    } else if ((b & 0xC0) != 0) {
      return refuse("a label has a reserved kind");
    } else if (b == 0) {
      Name name;
      // Lowered here so that `parse_answer` can compare names without regard to case. The root
      // name gives empty text.
      name.text = ascii_lower(utf8::lossy(raw));
      name.end = end ? *end : pos + 1;
      return name;
    } else {
      // The top two bits are clear here, so b is 1 to 63.
      if (pos + 1 + b > size) return refuse("a label runs past the end of the packet");
      length += static_cast<std::size_t>(b) + 1;
      if (length > 255) return refuse("a name is longer than 255 bytes");
      if (!raw.empty()) raw.push_back('.');
      raw.append(reinterpret_cast<const char*>(packet.data() + pos + 1), b);
      pos += 1 + static_cast<std::size_t>(b);
    }
    // Keeps the read at the top of the loop in bounds when the packet ends after a label without a
    // closing 0.
    if (pos >= size) return refuse("a name runs past the end of the packet");
  }
}

// The id, the reply bit and the question are matched before the error code is looked at, so an
// error counts only when it belongs to this question. Only the first answer record is read. If it
// is not a four-byte A record, such as a CNAME, the result is still an Answer, with no address
// filled in, and not a refusal.
std::expected<Answer, Refusal> parse_answer(std::span<const std::uint8_t> reply, std::uint16_t id,
                                            std::string_view name) {
  if (reply.size() < 12) return refuse("the reply is shorter than a header");
  if (be16(reply, 0) != id) return refuse("the reply's id is not the question's");
  const std::uint16_t flags = be16(reply, 2);
  if ((flags & 0x8000) == 0) return refuse("the packet is not a reply");
  if (be16(reply, 4) != 1) return refuse("the reply does not hold exactly one question");
  auto question = read_name(reply, 12);
  if (!question) return std::unexpected(std::move(question.error()));
  if (question->text != ascii_lower(without_trailing_dots(name))) return refuse("the reply answers another name");
  std::size_t pos = question->end;
  if (pos + 4 > reply.size()) return refuse("the question is cut off");
  if (be16(reply, pos) != 1 || be16(reply, pos + 2) != 1) return refuse("the question is not for an A record");
  pos += 4;
  if ((flags & 0x000F) != 0) return refuse("the reply carries an error code");
  if (be16(reply, 6) < 1) return refuse("the reply has no answer");
  auto owner = read_name(reply, pos);
  if (!owner) return std::unexpected(std::move(owner.error()));
  pos = owner->end;
  // The fixed part of a record is type 2, class 2, TTL 4 and data length 2 bytes, which puts the
  // length at offset 8.
  if (pos + 10 > reply.size()) return refuse("the answer record is cut off");
  const std::uint16_t type = be16(reply, pos);
  const std::uint16_t klass = be16(reply, pos + 2);
  const std::uint16_t rdlength = be16(reply, pos + 8);
  pos += 10;
  if (pos + rdlength > reply.size()) return refuse("the answer's data is cut off");
  Answer answer;
  if (type == 1 && klass == 1 && rdlength == 4) answer.address = platform::IpAddr::v4_bytes(reply.data() + pos);
  return answer;
}

}  // namespace tolvaran::probe::dns_common
