// Enrolment entries: what a person types or pastes to enrol this computer (a link, a code with
// the server's address, or a code alone when the brand names a default sink) turned into the two
// things enrolment needs, the sink address and the normalised code. Also the host rule every sink
// address passes, the host part of a URL, the name an enrolled service is shown under, and
// `EnrolError`, the one error of entry reading, enrolling and connect requests.
//
// Pure text functions: nothing here touches the network or the state directory, and nothing is
// logged; the only other input is the brand pack's default sink.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolvaran/core/wire/enrolcode.hpp"

namespace tolvaran::enrol {

// Every way reading an entry or enrolling can fail; `text()` is the sentence shown to the person.
class EnrolError {
 public:
  // The code a person gave is not a code: the code error's own sentence.
  struct Code {
    enrolcode::CodeError error;
  };
  // A code without a server, and no default sink.
  struct NoSink {};
  // A refusal of the entry readers or of the sink-address rule.
  struct Entry {
    std::string text;
  };
  struct AlreadyEnrolled {
    std::string device_id;
    std::string sink_url;
  };
  struct CodeRefused {};
  struct DeviceExists {};
  // The sink could not be reached: its host part and the failure's text.
  struct Unreachable {
    std::string host;
    std::string text;
  };
  struct Other {
    std::string text;
  };

  using Variant = std::variant<Code, NoSink, Entry, AlreadyEnrolled, CodeRefused, DeviceExists, Unreachable, Other>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, EnrolError>)
  EnrolError(T&& v) : value_(std::forward<T>(v)) {}

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  std::string text() const;

 private:
  Variant value_;
};

// The sink address ("http://" or "https://" and a host part, nothing after it) and the code.
struct SinkAndCode {
  std::string sink;
  std::string code;
  friend bool operator==(const SinkAndCode&, const SinkAndCode&) = default;
};

// A refusal of a reader below: a sentence.
template <class T>
using Read = std::expected<T, std::string>;

// The longest link read, in bytes after trimming.
inline constexpr std::size_t max_link_bytes = 512;

// What the command line and the status item's dialog pass: the link or code a person gave and the
// server address when one was given. A link in the text wins and the server is then ignored;
// otherwise the code with the server (it must carry its scheme), else with the default sink.
// The first form reads the brand pack's default sink; the second takes it (empty: none).
std::expected<SinkAndCode, EnrolError> parse_entry(std::string_view text, std::optional<std::string_view> server);
std::expected<SinkAndCode, EnrolError> parse_entry(std::string_view text, std::optional<std::string_view> server,
                                                   std::string_view default_sink);

// The one enrolment link among the words of `text` (split at white space, a word with "://" being
// a link): none when no word is one, refused when two or more are.
Read<std::optional<SinkAndCode>> parse_link(std::string_view text);

// One enrolment link: scheme "http" or "https" in lower case, "://", the host part, "/e/" and the
// code; what follows the code ("/", "?" or "#" and on) is ignored.
Read<SinkAndCode> parse_link_text(std::string_view text);

// The dialog's separate server field with the code field (or a connect request's): a server
// without a scheme is taken as https, and a whole link in the server field wins over the code
// field. The code field is passed through unchanged.
Read<SinkAndCode> parse_server_and_code(std::string_view server, std::string_view code);

// The `entry` and `server` fields of a connect request that is not a sign-in.
std::expected<SinkAndCode, EnrolError> parse_request_entry(std::string_view entry, std::string_view server);
std::expected<SinkAndCode, EnrolError> parse_request_entry(std::string_view entry, std::string_view server,
                                                           std::string_view default_sink);

// A sink address given on its own, trimmed, with its trailing slashes removed.
Read<std::string> normalise_sink(std::string_view text);

// The host-part rule: a host name of ASCII letters, digits, "-" and "." (not starting or ending
// with "-"), an IPv4-like text or a bracketed IPv6 address, optionally ":" and a decimal port.
bool valid_host(std::string_view text);

// The host part of a URL, port kept: between the first "://" and the next "://" or the end (the
// whole text without "://"), up to the first "/", "?" or "#". May be empty.
std::string_view url_host(std::string_view url);

// The name an enrolled service is shown under: the tenant name as the sink's words accept it
// (trimmed; none with control characters, blank or overlong), else the sink's host part.
std::string service_name(const std::optional<std::string>& tenant, std::string_view sink_url);

}  // namespace tolvaran::enrol
