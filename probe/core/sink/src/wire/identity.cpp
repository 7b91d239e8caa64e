/*
 * Keeps a device's Ed25519 key pair, salt and enrolment as two files in the state folder: the
 * 32-byte secret seed, and a JSON file with everything public. load gives an identity when both
 * files are there, and load_or_create makes a new one when they are not. The key file is written
 * first and create-only, so of several processes starting at once one wins and the others wait for
 * its JSON file. Buffers and identities holding the seed are wiped when they end. set_aside moves
 * the files away, after which the folder counts as having no identity.
 */
#include "tolvaran/core/wire/identity.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "tolvaran/base/crypto.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::identity {

namespace fs = std::filesystem;
using statefile::ErrorKind;
using statefile::IoError;
using statefile::IoResult;

namespace {

auto logger() { return log::get("tolvaran_core::identity"); }

// Wipes a block of secret bytes when it goes out of scope, whatever the path out.
template <std::size_t N>
struct Wiped {
  std::array<std::uint8_t, N> bytes{};
  Wiped() = default;
  // Not copyable, so a secret cannot gain a second buffer through an accidental copy.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // sodium_memzero is used because a compiler may drop an ordinary memset on storage that is about
  // to end.
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The seed alone determines the public key. libsodium also writes out its expanded 64-byte secret
// key, which is not wanted here but is still secret, so it goes into a wiped buffer.
PublicKey derive_public(const SecretKey& secret) {
  crypto::require_ready("the identity's key pair");
  PublicKey pk{};
  Wiped<crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(pk.data(), expanded.bytes.data(), secret.data());
  return pk;
}

// Whether an entry of that name can be looked up (following links).
bool exists_following(const fs::path& p) {
  struct stat st{};
  // Any failure of stat gives false, so a link whose target is gone counts as an absent file.
  return ::stat(p.c_str(), &st) == 0;
}

IoError from_error_code(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// Reads identity.key: a regular file of exactly 32 bytes, never through a link. The bytes go
// straight into `out` (no buffer of the capped reads, which would not be wiped).
IoResult<void> read_key(const fs::path& path, SecretKey& out) {
  auto file = statefile::open_regular(path, statefile::Links::refuse);
  // An invalid_data error from opening shares the message below with a file of the wrong size.
  // Other errors, such as a missing file, keep their own kind and text.
  if (!file && file.error().kind != ErrorKind::invalid_data) return std::unexpected(std::move(file.error()));
  if (!file || file->size != 32) return std::unexpected(IoError::invalid_data("identity.key is not a 32-byte file"));
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on from where it stopped: after
  // 20 bytes it asks for the remaining 12. A read interrupted by a signal is tried again.
  while (got < out.size()) {
    ssize_t n = ::read(file->fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // The size was 32 when the file was opened, so an early end means that it was shortened since.
    if (n == 0) return std::unexpected(IoError{ErrorKind::os, 0, "identity.key ended before its 32 bytes"});
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// The caller picks the mode: the recovery path creates only, while a new identity and an enrolment
// replace the file.
IoResult<void> write_meta(const fs::path& dir, const Meta& meta, statefile::WriteMode mode) {
  return statefile::write_atomic(dir / meta_file, meta.to_json(), mode);
}

}  // namespace

// This text is stored in identity.json and compared again in read_both, so changing its form would
// make existing files fail to match their keys.
std::string public_key_string(const PublicKey& key) { return "ed25519:" + base64(key); }


// ---- Identity ----

Identity::Identity(Identity&& other) noexcept
    : state_dir_(std::move(other.state_dir_)),
      secret_(other.secret_),
      public_(other.public_),
      salt_(other.salt_),
      device_id_(std::move(other.device_id_)),
      sink_url_(std::move(other.sink_url_)) {
  // Moving a fixed array copies its bytes, so the source would still hold the seed. After this the
  // moved-from identity has an all-zero secret and must not be used to sign.
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

Identity& Identity::operator=(Identity&& other) noexcept {
  // Without this test a self-move would end by wiping the identity's own secret.
  if (this != &other) {
    state_dir_ = std::move(other.state_dir_);
    secret_ = other.secret_;
    public_ = other.public_;
    salt_ = other.salt_;
    device_id_ = std::move(other.device_id_);
    sink_url_ = std::move(other.sink_url_);
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

Identity::~Identity() { sodium_memzero(secret_.data(), secret_.size()); }

Identity Identity::from_parts(StateDir state_dir, const SecretKey& secret, const Salt& salt,
                              std::optional<std::string> device_id, std::optional<std::string> sink_url) {
  Identity id;
  id.state_dir_ = std::move(state_dir);
  id.secret_ = secret;
  // Derived here and not taken from the caller, so the public key cannot disagree with the secret.
  // sign depends on that match.
  id.public_ = derive_public(secret);
  id.salt_ = salt;
  id.device_id_ = std::move(device_id);
  id.sink_url_ = std::move(sink_url);
  return id;
}

Meta Identity::meta() const {
  // The secret is left out: this record is what goes into identity.json.
  return Meta{public_key_string(public_), base64(salt_), device_id_, sink_url_};
}

Signature Identity::sign(std::span<const std::uint8_t> message) const {
  crypto::require_ready("identity signing");
  Signature sig{};
  // libsodium's secret key is the seed followed by the public key.
  Wiped<crypto_sign_SECRETKEYBYTES> expanded;
  std::copy(secret_.begin(), secret_.end(), expanded.bytes.begin());
  // Offset 32 is the length of the seed. Using the stored public key saves deriving it again for
  // every signature.
  std::copy(public_.begin(), public_.end(), expanded.bytes.begin() + 32);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.bytes.data());
  return sig;
}

Signature Identity::sign(std::string_view message) const {
  return sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

namespace {

// The failure of a file that is there and cannot be taken, with the file's path after its
// sentence: every later start stops on it until a person mends or moves that file.
std::unexpected<IoError> unread(IoError e, const fs::path& file) {
  // Only the message changes; the error's kind stays, so callers can still branch on it.
  e.message += ": " + file.string();
  return std::unexpected(std::move(e));
}

// Reads and checks both files; the first failure in the order the checks are listed.
IoResult<Identity> read_both(const fs::path& dir) {
  const fs::path key_path = dir / key_file;
  const fs::path meta_path = dir / meta_file;
  // Declared before any check, so the early returns below wipe the seed as well.
  Wiped<32> secret;
  if (auto read = read_key(key_path, secret.bytes); !read) return unread(std::move(read.error()), key_path);
  const PublicKey pk = derive_public(secret.bytes);

  // identity.json may be a link, unlike the key file, and its size is capped by meta_cap.
  auto text = statefile::read_small_file(meta_path, meta_cap, statefile::Links::follow);
  if (!text) return unread(std::move(text.error()), meta_path);
  auto meta = json::read<Meta>(*text);
  if (!meta) return unread(IoError::invalid_data(meta.error().text()), meta_path);
  auto salt = base64_decode(meta->salt);
  if (!salt) return unread(IoError::invalid_data(salt.error()), meta_path);
  if (salt->size() != 16) return unread(IoError::invalid_data("salt is not 16 bytes"), meta_path);
  // Catches a pair whose halves come from different identities, for example after one of the two
  // files was restored on its own.
  if (public_key_string(pk) != meta->public_key) {
    return unread(IoError::invalid_data("identity.json does not match identity.key"), meta_path);
  }

  Salt s{};
  std::copy(salt->begin(), salt->end(), s.begin());
  return Identity::from_parts(StateDir(dir), secret.bytes, s, std::move(meta->device_id), std::move(meta->sink_url));
}

}  // namespace

// Has three outcomes: nothing when either file is absent, an error when both are there but cannot
// be used, and otherwise the identity. A pair that is still being created therefore reads as
// absent, which the waiting loop in load_or_create relies on.
IoResult<std::optional<Identity>> Identity::load(const StateDir& state_dir) {
  const fs::path& dir = state_dir.folder();
  if (!exists_following(dir / key_file) || !exists_following(dir / meta_file)) return std::optional<Identity>();
  return std::optional<Identity>(TOLVARAN_TRY(read_both(dir)));
}

IoResult<Identity> Identity::load_or_create(const StateDir& state_dir, const Sleeper& sleep) {
  const fs::path& dir = state_dir.folder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(from_error_code(ec));

  // A damaged pair returns its error here; no new key is made over the existing one.
  if (exists_following(dir / key_file) && exists_following(dir / meta_file)) return read_both(dir);

  crypto::require_ready("identity creation");
  Wiped<32> secret;
  Salt salt{};
  randombytes_buf(secret.bytes.data(), secret.bytes.size());
  randombytes_buf(salt.data(), salt.size());
  Identity fresh = from_parts(StateDir(dir), secret.bytes, salt);

  // The create-only write decides between processes that start together: one creates the key file
  // and the others get already_exists. Replacing here would let two processes each believe that
  // their own key is the stored one.
  auto wrote = statefile::write_atomic(
      dir / key_file,
      std::string_view(reinterpret_cast<const char*>(secret.bytes.data()), secret.bytes.size()),
      statefile::WriteMode{.replace = false, .flush = true});
  if (!wrote) {
    if (wrote.error().kind != ErrorKind::already_exists) return std::unexpected(std::move(wrote.error()));
    // Another process (or thread) is creating the identity at this moment: wait for its
    // identity.json to appear and match.
    const Sleeper& pause = sleep ? sleep : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    // The pauses grow from 5 ms in steps of 5 to 50 ms at k = 9 and then stay there, about 4.8
    // seconds in all. An error from load is treated like an absent pair and tried again, since the
    // other process may not have finished.
    for (int k = 0; k < 100; ++k) {
      if (auto got = load(StateDir(dir)); got && *got) return std::move(**got);
      pause(std::chrono::milliseconds(std::min(5 * k, 45) + 5));
    }
    // One last look, because the loop ends with a pause.
    if (auto got = load(StateDir(dir)); got && *got) return std::move(**got);

    // Still no identity.json: the process that wrote the key died before writing it. A key
    // without its identity file would stop every later start, so give the key a fresh,
    // unenrolled identity file (create-only: a late writer that got there first wins).
    Wiped<32> kept;
    // The key is read back from disk: the secret generated in this call lost the race and matches
    // no file. The absence of identity.json is checked again just before writing.
    if (read_key(dir / key_file, kept.bytes) && !exists_following(dir / meta_file)) {
      Salt new_salt{};
      randombytes_buf(new_salt.data(), new_salt.size());
      Identity recovered = from_parts(StateDir(dir), kept.bytes, new_salt);
      auto meta = write_meta(dir, recovered.meta(), statefile::WriteMode{.replace = false, .flush = true});
      if (meta) {
        logger()->warn("identity: identity.key had no identity.json; wrote a new unenrolled one for it");
        return recovered;
      }
      // The create-only write can fail because a late writer got there first, in which case its
      // pair is taken.
      if (auto got = load(StateDir(dir)); got && *got) return std::move(**got);
    }
    // Reached when the kept key could not be read or no usable pair came of it. The caller gets
    // the first error, already_exists.
    return std::unexpected(std::move(wrote.error()));
  }

  // Replacing matters when an old identity.json was left without its key: it would not match the
  // key just written, and later loads would fail.
  TOLVARAN_TRY(write_meta(dir, fresh.meta(), statefile::WriteMode{.replace = true, .flush = true}));
  logger()->info("identity: made a new device key in {}", dir.string());
  return fresh;
}

IoResult<void> Identity::set_enrolment(std::string device_id, std::string sink_url) {
  // The members are set first because meta() builds the file from them. After an error the new
  // enrolment is held in memory, with no assurance that it reached the disk.
  device_id_ = std::move(device_id);
  sink_url_ = std::move(sink_url);
  return write_meta(state_dir_.folder(), meta(), statefile::WriteMode{.replace = true, .flush = true});
}

IoResult<fs::path> Identity::set_aside(const StateDir& state_dir, std::string_view label, std::int64_t at) {
  const fs::path& dir = state_dir.folder();
  const bool has_key = exists_following(dir / key_file);
  const bool has_meta = exists_following(dir / meta_file);
  if (!has_key && !has_meta)
    return std::unexpected(IoError{ErrorKind::not_found, 0, "there is no identity here to set aside"});

  const fs::path left = dir / left_folder;
  // A folder left by an earlier call is fine. lstat does not follow links, so a link standing at
  // this name is refused even if it leads to a directory.
  if (::mkdir(left.c_str(), 0700) != 0) {
    int e = errno;
    if (e != EEXIST) return std::unexpected(IoError::from_errno(e));
    struct stat st{};
    if (::lstat(left.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::invalid_data(fmt::format("{} is not a directory", left.string())));
  }

  std::string name;
  // Dropping all but letters, digits, '-' and '_' keeps separators and dots out of the folder
  // name. Label "Lab PC/2" with at = 1700 gives "LabPC2-1700", and a label with nothing left gives
  // "device-1700".
  for (char c : label) {
    if (name.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      name += c;
  }
  if (name.empty()) name = "device";
  name += "-" + std::to_string(at);

  fs::path folder;
  // mkdir is itself the test for a free name, so two callers cannot end up sharing a folder. The
  // second try is "LabPC2-1700-2" and the last ends in "-100"; other errors stop the search at
  // once.
  for (int n = 1; n <= 100; ++n) {
    fs::path candidate = left / (n == 1 ? name : fmt::format("{}-{}", name, n));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      folder = std::move(candidate);
      break;
    }
    int e = errno;
    if (e != EEXIST || n == 100) return std::unexpected(IoError::from_errno(e));
  }

  // The key moves first, and nothing is moved back on failure. If the second rename fails, the
  // folder has no key any more and load reports no identity.
  for (std::string_view file : {key_file, meta_file}) {
    // Half an identity can be set aside too, which frees a folder where just one of the files is
    // present.
    if (!exists_following(dir / file)) continue;
    if (::rename((dir / file).c_str(), (folder / file).c_str()) != 0)
      return std::unexpected(IoError::from_errno(errno));
  }
  return folder;
}

json::Result<Meta> Meta::from_json(const json::Value& v) { return json::read_record<Meta>(v); }
std::string Meta::to_json() const { return json::to_string(*this, true); }

}  // namespace tolvaran::identity
