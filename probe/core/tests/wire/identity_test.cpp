/*
 * Exercises a device identity kept as two files in a state folder, a 32-byte secret key and a JSON
 * file with the public key, salt and enrolment. Most tests let load_or_create build the pair,
 * alter the files by hand, then look at what the next call makes of them. load only reports what
 * is there, with an empty result for no identity, while load_or_create also writes what is missing
 * but refuses files that are spoilt. set_enrolment rewrites the JSON file, and set_aside moves the
 * pair into a subfolder so that a new identity can be made. Error sentences, file modes and JSON
 * text are compared exactly, so changing any of them means changing these tests.
 */
#include "tolvaran/core/wire/identity.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace tolvaran;
using identity::Identity;
using statefile::ErrorKind;

namespace {

// Gives each test a temporary folder of its own. The state folder below it is only named, not
// created, so a test that writes files before calling load_or_create has to create it; root_
// serves as a place outside it.
class IdentityDir : public testing::Test {
 protected:
  IdentityDir() : temp_("tolvaran-id"), root_(temp_.path()), dir_(root_ / "state") {}

  static std::string slurp(const fs::path& p) { return tolvaran::test_support::slurp(p); }
  static void put(const fs::path& p, std::string_view bytes) { tolvaran::test_support::put_file(p, bytes); }
  fs::path key() const { return dir_ / "identity.key"; }
  fs::path json() const { return dir_ / "identity.json"; }

  // Declared before root_ and dir_, which are built from it: members are initialised in the order
  // of their declaration.
  tolvaran::test_support::TempDir temp_;
  fs::path root_;
  fs::path dir_;
};

// A seed with every byte the same gives a repeatable key, and a different byte gives a different
// one.
identity::SecretKey seed_of(std::uint8_t b) {
  identity::SecretKey s{};
  s.fill(b);
  return s;
}

}  // namespace

TEST(IdentityMeta, GoldenTextAndRoundTrip) {
  // The values only need to be text here: reading a Meta does not judge them, as "x" and "y" below
  // show. Their form is checked when Identity::load reads the file.
  identity::Meta m{"ed25519:" + std::string(44, 'A'), "AAAAAAAAAAAAAAAAAAAAAA==", std::nullopt, "https://sink.example"};
  const std::string golden =
      "{\n"
      "  \"public_key\": \"ed25519:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\n"
      "  \"salt\": \"AAAAAAAAAAAAAAAAAAAAAA==\",\n"
      "  \"device_id\": null,\n"
      "  \"sink_url\": \"https://sink.example\"\n"
      "}";
  // Pins the layout to the byte: the order of the keys, the two-space indent, null for an absent
  // value and no newline at the end.
  EXPECT_EQ(m.to_json(), golden);
  auto back = json::read<identity::Meta>(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), golden);

  // Missing optional keys read as null, unknown keys are skipped, a missing key is refused.
  auto lean = json::read<identity::Meta>(R"({"salt":"x","public_key":"y","extra":[1]})");
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->device_id);
  auto missing = json::read<identity::Meta>(R"({"salt":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `public_key`");
}

TEST_F(IdentityDir, AnEmptyFolderGetsAKeyAndAnUnenrolledIdentityFile) {
  // The state folder does not exist yet, and that is no error: the outer result succeeds and the
  // optional inside it is empty.
  auto none = Identity::load(StateDir(dir_));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto made = Identity::load_or_create(StateDir(dir_));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(fs::file_size(key()), 32u);
  struct stat st{};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(json().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = slurp(json());
  // The lengths follow from Base64: 32 key bytes make 11 groups of four, 43 characters and one
  // "="; 16 salt bytes make 6 groups, 22 characters and two "=".
  EXPECT_THAT(text, testing::MatchesRegex("\\{\n  \"public_key\": \"ed25519:[A-Za-z0-9+/]{43}=\",\n"
                                          "  \"salt\": \"[A-Za-z0-9+/]{22}==\",\n"
                                          "  \"device_id\": null,\n  \"sink_url\": null\n\\}"));
  EXPECT_FALSE(made->enrolled());
  // 8 characters of "ed25519:" and 44 of Base64.
  EXPECT_EQ(made->public_key_text().size(), 52u);

  auto again = Identity::load(StateDir(dir_));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->public_key(), made->public_key());
  EXPECT_EQ((*again)->salt(), made->salt());
  // With a complete pair on disk load_or_create must behave like load and not draw a new key.
  auto third = Identity::load_or_create(StateDir(dir_));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->public_key(), made->public_key());
}

TEST_F(IdentityDir, EveryCheckGivesItsSentenceAndChangesNothing) {
  ASSERT_TRUE(Identity::load_or_create(StateDir(dir_)));
  const std::string good_key = slurp(key());
  const std::string good_json = slurp(json());
  // Each variant starts from the good file and differs in one field, so only the check for that
  // field can refuse it.
  auto meta = *json::read<identity::Meta>(good_json);

  auto changed_key = meta;
  // Index 20 lies beyond the 8-character prefix, inside the Base64 part. Swapping in A, or B where
  // A already stands, always changes the key but keeps it readable, so it is the comparison with
  // identity.key that fails.
  changed_key.public_key[20] = changed_key.public_key[20] == 'A' ? 'B' : 'A';
  auto short_salt = meta;
  // 15 bytes encode to 20 characters without padding: proper Base64, so decoding succeeds and the
  // length check is what refuses it.
  short_salt.salt = identity::base64(std::vector<std::uint8_t>(15, 7));
  auto bad_salt = meta;
  bad_salt.salt = "not base64!";
  // Ten two-byte characters and "/w==": 24 bytes that libsodium alone reads as 16 bytes of FF.
  auto non_ascii_salt = meta;
  non_ascii_salt.salt = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9/w==";

  // Each sentence ends with the path of the file to mend, named once.
  struct Case {
    // spoil runs later, in the loop, and uses the good contents by reference. text is how the
    // error must begin, and file is the path it must end with.
    std::string name;
    std::function<void()> spoil;
    std::string text;
    fs::path file;
  };
  // Each case breaks one thing. The 4097-byte file is the good JSON padded with spaces, which
  // would still parse, so its size alone is the reason; the keys of 31 and 33 bytes sit on either
  // side of the one valid size.
  std::vector<Case> cases = {
      {"key of 31 bytes", [&] { put(key(), good_key.substr(0, 31)); }, "identity.key is not a 32-byte file", key()},
      {"key of 33 bytes", [&] { put(key(), good_key + "x"); }, "identity.key is not a 32-byte file", key()},
      {"key is a folder",
       [&] {
         fs::remove(key());
         fs::create_directory(key());
       },
       "identity.key is not a 32-byte file", key()},
      {"json of 4097 bytes", [&] { put(json(), good_json + std::string(4097 - good_json.size(), ' ')); },
       "file too large", json()},
      {"json not an object", [&] { put(json(), "[1]"); }, "invalid type: sequence, expected struct Meta", json()},
      {"json not json", [&] { put(json(), "garbage{"); }, "expected ident at line 1 column 1", json()},
      {"salt of 15 bytes", [&] { put(json(), short_salt.to_json()); }, "salt is not 16 bytes", json()},
      {"salt not base64", [&] { put(json(), bad_salt.to_json()); }, "not canonical padded Base64 text", json()},
      {"salt not ascii", [&] { put(json(), non_ascii_salt.to_json()); }, "not canonical padded Base64 text", json()},
      {"public key changed", [&] { put(json(), changed_key.to_json()); }, "identity.json does not match identity.key",
       json()},
      {"json is a fifo",
       [&] {
         // Opening a fifo for reading normally blocks until a writer comes, so load has to refuse
         // it without hanging.
         fs::remove(json());
         ASSERT_EQ(mkfifo(json().c_str(), 0600), 0);
       },
       "not a regular file", json()},
  };
  for (const Case& c : cases) {
    c.spoil();
    // Only regular files are read, here and after the calls: a folder has no bytes to compare, and
    // reading the fifo would block the test.
    const std::string key_before = fs::is_regular_file(key()) ? slurp(key()) : "";
    const std::string json_before = fs::is_regular_file(json()) ? slurp(json()) : "";
    auto loaded = Identity::load(StateDir(dir_));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, ErrorKind::invalid_data) << c.name;
    EXPECT_THAT(loaded.error().text(), testing::StartsWith(c.text)) << c.name;
    EXPECT_THAT(loaded.error().text(), testing::EndsWith(": " + c.file.string())) << c.name;
    // The first and last place of the path in the text are the same only when it occurs once.
    EXPECT_EQ(loaded.error().text().find(c.file.string()), loaded.error().text().rfind(c.file.string())) << c.name;
    // The call that is allowed to write must give the same refusal and leave both files as they
    // were; replacing a damaged key would lose the identity.
    auto created = Identity::load_or_create(StateDir(dir_));
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().text(), loaded.error().text()) << c.name;
    if (fs::is_regular_file(key())) {
      EXPECT_EQ(slurp(key()), key_before) << c.name;
    }
    if (fs::is_regular_file(json())) {
      EXPECT_EQ(slurp(json()), json_before) << c.name;
    }
    // Mend for the next case.
    fs::remove_all(key());
    fs::remove_all(json());
    put(key(), good_key);
    put(json(), good_json);
  }
  // The mended pair still loads, so the refusals above came from the spoiling and not from damage
  // carried over between cases.
  ASSERT_TRUE(Identity::load(StateDir(dir_)));
}

TEST_F(IdentityDir, TheKeyIsNeverReadThroughALinkButTheIdentityFileIs) {
  ASSERT_TRUE(Identity::load_or_create(StateDir(dir_)));
  // The JSON file stays behind its link for the second half as well. Since it has just loaded that
  // way, the refusal there can only come from the key.
  fs::rename(json(), root_ / "elsewhere.json");
  fs::create_symlink(root_ / "elsewhere.json", json());
  auto through_link = Identity::load(StateDir(dir_));
  ASSERT_TRUE(through_link && *through_link);

  fs::rename(key(), root_ / "elsewhere.key");
  fs::create_symlink(root_ / "elsewhere.key", key());
  auto refused = Identity::load(StateDir(dir_));
  ASSERT_FALSE(refused);
  // ELOOP is the error that open gives for a symbolic link when told not to follow one.
  EXPECT_EQ(refused.error().os_code, ELOOP);
}

TEST_F(IdentityDir, AKeyWithoutItsFileWaitsThenGetsAFreshUnenrolledFile) {
  fs::create_directories(dir_);
  const auto secret = seed_of(9);
  put(key(), std::string_view(reinterpret_cast<const char*>(secret.data()), 32));
  ::chmod(key().c_str(), 0600);

  // A key on its own reads as no identity yet, not as damage.
  auto none = Identity::load(StateDir(dir_));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::vector<long> sleeps;
  // The waits are recorded instead of slept. No other process writes identity.json meanwhile, so
  // load_or_create goes through its whole wait before it makes the file itself.
  auto got = Identity::load_or_create(StateDir(dir_), [&](std::chrono::milliseconds d) { sleeps.push_back(d.count()); });
  ASSERT_TRUE(got) << got.error().text();
  // The waits grow by 5 ms up to 50 ms: 5 + 10 + ... + 45 = 225 for the first nine, then 91 x 50 =
  // 4550, together 4775 ms.
  ASSERT_EQ(sleeps.size(), 100u);
  EXPECT_EQ(sleeps[0], 5);
  EXPECT_EQ(sleeps[1], 10);
  EXPECT_EQ(sleeps[8], 45);
  EXPECT_EQ(sleeps[9], 50);
  EXPECT_EQ(sleeps[99], 50);
  EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), 0L), 4775);

  // The key was kept, and the new file names it.
  EXPECT_EQ(slurp(key()), std::string(reinterpret_cast<const char*>(secret.data()), 32));
  // The public key depends on the seed alone, so an empty salt will do for the comparison.
  EXPECT_EQ(got->public_key(), Identity::from_parts(StateDir(dir_), secret, {}).public_key());
  EXPECT_FALSE(got->device_id());
  auto loaded = Identity::load(StateDir(dir_));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->salt(), got->salt());
}

TEST_F(IdentityDir, AFileWithoutItsKeyIsReplacedByANewUnenrolledIdentity) {
  auto first = Identity::load_or_create(StateDir(dir_));
  ASSERT_TRUE(first);
  // Enrolled first, so that the null device_id at the end shows the old enrolment was dropped and
  // not carried over to the new key.
  ASSERT_TRUE(first->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", "https://sink.example"));
  fs::remove(key());
  auto second = Identity::load_or_create(StateDir(dir_));
  ASSERT_TRUE(second);
  EXPECT_NE(second->public_key(), first->public_key());
  EXPECT_FALSE(second->enrolled());
  EXPECT_THAT(slurp(json()), testing::HasSubstr("\"device_id\": null"));
}

TEST_F(IdentityDir, SetEnrolmentRewritesTheFile) {
  auto id = Identity::load_or_create(StateDir(dir_));
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->set_enrolment("d_0123456789ABCDEFGHJKMNPQRS", "https://sink.example/api"));
  EXPECT_TRUE(id->enrolled());
  auto loaded = Identity::load(StateDir(dir_));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->device_id(), "d_0123456789ABCDEFGHJKMNPQRS");
  EXPECT_EQ((*loaded)->sink_url(), "https://sink.example/api");
  EXPECT_TRUE((*loaded)->enrolled());

  // A failed write still leaves the new values in the record.
  fs::remove(json());
  // A folder in the file's place makes the write fail.
  fs::create_directory(json());
  auto failed = id->set_enrolment("d_ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "https://other.example");
  EXPECT_FALSE(failed);
  // After a failure the record in memory is ahead of the disk; a caller cannot take the error to
  // mean that nothing changed.
  EXPECT_EQ(id->device_id(), "d_ZZZZZZZZZZZZZZZZZZZZZZZZZZ");
}

TEST_F(IdentityDir, TwoProcessesCreatingAtOnceEndWithOneKey) {
  int pipes[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      auto id = Identity::load_or_create(StateDir(dir_));
      std::string out = id ? id->public_key_text() + " " + identity::base64(id->salt()) : "error: " + id.error().text();
      (void)!write(pipes[i][1], out.data(), out.size());
      // Leaves the child without unwinding: returning would run the rest of the test and the
      // fixture's cleanup there, deleting the folder the parent still uses.
      _exit(id ? 0 : 1);
    }
    // The parent must drop its own writing end, or the read loop below would never see the end of
    // the data.
    close(pipes[i][1]);
  }
  std::string answers[2];
  for (int i = 0; i < 2; ++i) {
    char buf[256];
    ssize_t n;
    while ((n = read(pipes[i][0], buf, sizeof buf)) > 0) answers[i].append(buf, static_cast<std::size_t>(n));
    close(pipes[i][0]);
    int status = 0;
    waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answers[i];
  }
  // Key and salt must both agree: the process that comes second has to take over the first one's
  // whole identity, not just its key.
  EXPECT_EQ(answers[0], answers[1]);
  auto loaded = Identity::load(StateDir(dir_));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->public_key_text() + " " + identity::base64((*loaded)->salt()), answers[0]);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Nothing else may be left in the folder, such as a temporary file from either process.
  EXPECT_THAT(names, testing::UnorderedElementsAre("identity.key", "identity.json"));
}

TEST_F(IdentityDir, SetAsideNumbersRepeatedNamesWithinOneSecond) {
  const std::int64_t ts = 1700000000;
  std::vector<std::string> folders;
  std::vector<identity::PublicKey> keys;
  for (int i = 0; i < 3; ++i) {
    auto id = Identity::load_or_create(StateDir(dir_));
    ASSERT_TRUE(id);
    keys.push_back(id->public_key());
    // The same time each round forces the names to collide, and the empty label gives "device".
    // The first folder has no number, and the next two get -2 and -3.
    auto moved = Identity::set_aside(StateDir(dir_), "", ts);
    ASSERT_TRUE(moved) << moved.error().text();
    folders.push_back(moved->lexically_relative(dir_).string());
    // Both files have to be gone, or the next round's load_or_create would return the old identity
    // again.
    EXPECT_FALSE(fs::exists(key()));
    EXPECT_FALSE(fs::exists(json()));
  }
  EXPECT_THAT(folders, testing::ElementsAre("left/device-1700000000", "left/device-1700000000-2",
                                            "left/device-1700000000-3"));
  // Each folder holds the identity that was set aside into it.
  for (int i = 0; i < 3; ++i) {
    // A folder set aside is a complete state folder, so the ordinary load can open it.
    auto old = Identity::load(StateDir(dir_ / folders[i]));
    ASSERT_TRUE(old && *old);
    EXPECT_EQ((*old)->public_key(), keys[i]);
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "left").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(IdentityDir, SetAsideLabels) {
  struct Case {
    std::string label, folder;
  };
  // Letters and digits of ASCII, "-" and "_" are kept and the rest is dropped: "ünï-cödé_1"
  // becomes "n-cd_1". A label with nothing left becomes "device", and 100 characters are cut to 64
  // before the time is added.
  for (const Case& c : {Case{"?!.,", "device-42"}, Case{std::string(100, 'x'), std::string(64, 'x') + "-42"},
                        Case{"Acme Fibre", "AcmeFibre-42"}, Case{"ünï-cödé_1", "n-cd_1-42"}}) {
    ASSERT_TRUE(Identity::load_or_create(StateDir(dir_)));
    auto moved = Identity::set_aside(StateDir(dir_), c.label, 42);
    ASSERT_TRUE(moved) << c.label;
    EXPECT_EQ(moved->filename().string(), c.folder) << c.label;
  }
}

TEST_F(IdentityDir, SetAsideRefusals) {
  fs::create_directories(dir_);
  auto nothing = Identity::set_aside(StateDir(dir_), "x", 1);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(nothing.error().text(), "there is no identity here to set aside");

  ASSERT_TRUE(Identity::load_or_create(StateDir(dir_)));
  put(dir_ / "left", "a plain file");
  auto blocked = Identity::set_aside(StateDir(dir_), "x", 1);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(blocked.error().text(), (dir_ / "left").string() + " is not a directory");
  // The refusal has to come before either file is moved; the link case below also needs the
  // identity to be still in place.
  EXPECT_TRUE(fs::exists(key()));
  EXPECT_TRUE(fs::exists(json()));

  fs::remove(dir_ / "left");
  // The link leads to a real folder and is refused all the same, so the check looks at the link
  // and not at its target.
  fs::create_symlink(root_, dir_ / "left");
  auto linked = Identity::set_aside(StateDir(dir_), "x", 1);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), (dir_ / "left").string() + " is not a directory");
}

TEST(IdentitySigning, SignaturesVerifyWithThePublicKey) {
  // Built from its parts, the identity needs no files, so a folder that does not exist will do.
  auto id = Identity::from_parts(StateDir("/nowhere"), seed_of(1), identity::Salt{});
  const std::string msg = "some bytes";
  auto sig = id.sign(msg);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                        id.public_key().data()),
            0);
  // RFC 8032 test vector 1: the seed 9d61b1…7f60 gives the public key d75a98…511a.
  identity::SecretKey seed{};
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Takes two hex digits for each byte: "9d" gives 157, then "61" gives 97.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  auto rfc = Identity::from_parts(StateDir("/nowhere"), seed, identity::Salt{});
  EXPECT_EQ(rfc.public_key_text(), "ed25519:11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // This vector signs the empty message, and Ed25519 signatures are deterministic, so the result
  // can be compared with a fixed text. A default string_view has a null pointer, which sign must
  // accept with length 0.
  auto empty_sig = rfc.sign(std::string_view());
  EXPECT_EQ(identity::base64(empty_sig),
            "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
}
