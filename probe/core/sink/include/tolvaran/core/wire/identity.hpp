// The device identity: the Ed25519 key pair the device makes for itself once, and what the sink
// told it at enrolment.
//
// Two files in the state directory:
//   * `identity.key`: exactly 32 raw bytes, the Ed25519 secret seed; written once, create-only,
//     mode 0600, never rewritten; read only as a regular file, never through a symbolic link.
//   * `identity.json`: the `Meta` record (public key, salt, device id, sink address), pretty
//     printed, at most 4096 bytes when read; read through a symbolic link.
// Leaving moves both into a new folder under "left/" so that a fresh identity can be made.
//
// The secret bytes are wiped from memory when an `Identity` is dropped, and every working copy
// of them is wiped as soon as it is no longer needed.
//
// Needs `crypto::init()`: the Base64 functions, `public_key_string`, and every `Identity`
// function but `set_aside` and the plain accessors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/core/files/statefile.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::identity {

inline constexpr std::string_view key_file = StateDir::identity_key.name;
inline constexpr std::string_view meta_file = StateDir::identity_meta.name;
inline constexpr std::string_view left_folder = "left";
// The agent's own read of the file it writes: stricter than the state folder's cap, which is
// that of the most lenient reader.
inline constexpr std::uint64_t meta_cap = 4096;

using SecretKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using Signature = std::array<std::uint8_t, 64>;

// Standard Base64 and its strict inverse, from the base library.
using crypto::base64;
using crypto::base64_decode;

// "ed25519:" followed by the padded Base64 of the 32 bytes: 52 characters.
std::string public_key_string(const PublicKey& key);

// The record of identity.json; keys in this order, all four always written.
struct Meta {
  std::string public_key;
  std::string salt;
  std::optional<std::string> device_id;
  std::optional<std::string> sink_url;

  static constexpr auto json_fields() {
    return json::fields<Meta>("struct Meta", json::field("public_key", &Meta::public_key),
                              json::field("salt", &Meta::salt), json::null_if_none("device_id", &Meta::device_id),
                              json::null_if_none("sink_url", &Meta::sink_url));
  }
  static json::Result<Meta> from_json(const json::Value& v);
  // Pretty printed with a two-space indent, no newline after the closing brace.
  std::string to_json() const;
};

// Sleeps between the checks while another process creates the identity; tests pass a fake.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

class Identity {
 public:
  // A file that is there and cannot be read or does not pass its checks fails both loads with
  // its sentence and the file's path after it ("salt is not 16 bytes: <dir>/identity.json").
  //
  // Loads the identity of `state_dir`, making the folder and a new key pair when there is none.
  static statefile::IoResult<Identity> load_or_create(const StateDir& state_dir,
                                                      const Sleeper& sleep = {});
  // Loads the identity of `state_dir` without ever making one: none when either file is
  // missing.
  static statefile::IoResult<std::optional<Identity>> load(const StateDir& state_dir);
  // Moves both files of `state_dir` into a new folder "left/<label>-<at>" (then "-2" … "-100"
  // when taken) and gives that folder.
  static statefile::IoResult<std::filesystem::path> set_aside(const StateDir& state_dir,
                                                              std::string_view label, std::int64_t at);

  // An identity made from known parts, not stored anywhere (tests, and signing checks).
  static Identity from_parts(StateDir state_dir, const SecretKey& secret, const Salt& salt,
                             std::optional<std::string> device_id = std::nullopt,
                             std::optional<std::string> sink_url = std::nullopt);

  // Keeps the sink's answer in the record and rewrites identity.json; the record keeps the new
  // values even when the write fails.
  statefile::IoResult<void> set_enrolment(std::string device_id, std::string sink_url);

  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();
  // An owned copy, for a worker thread that signs on its own; copies are made only on purpose.
  Identity copy() const { return from_parts(state_dir_, secret_, salt_, device_id_, sink_url_); }

  const StateDir& state_dir() const { return state_dir_; }
  const PublicKey& public_key() const { return public_; }
  std::string public_key_text() const { return public_key_string(public_); }
  const Salt& salt() const { return salt_; }
  const std::optional<std::string>& device_id() const { return device_id_; }
  const std::optional<std::string>& sink_url() const { return sink_url_; }
  // Enrolled means both the device id and the sink address are known.
  bool enrolled() const { return device_id_.has_value() && sink_url_.has_value(); }

  // The Ed25519 signature (RFC 8032) of `message` with this device's key.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;

  // The record identity.json holds for this identity.
  Meta meta() const;

 private:
  Identity() = default;

  StateDir state_dir_;
  SecretKey secret_{};
  PublicKey public_{};
  Salt salt_{};
  std::optional<std::string> device_id_;
  std::optional<std::string> sink_url_;
};

}  // namespace tolvaran::identity
