/*
 * Follows the updater's steps from local state to an accepted download address: bounded file
 * reads, the sink taken from identity.json, the feed address built on that sink, the manifest
 * parsed from the feed's body, and the check that ties the archive address to the feed. Files live
 * in temporary directories and no network is used. Most rules are tested as tables of inputs with
 * the expected value or error text. Several inputs break two rules at once, so that the reported
 * error fixes which check comes first.
 */
#include "tolvaran/updater/feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/fd.hpp"

namespace tolvaran::updater {
namespace {

namespace fs = std::filesystem;
using test_support::put_file;
using test_support::TempDir;

// The limit is inclusive: 32 bytes pass a limit of 32 and 33 do not. A file that is too long gives
// an error, not its first 32 bytes, so a caller cannot mistake a cut file for a whole one.
TEST(ReadBounded, ReadsUpToTheLimitFollowingLinks) {
  TempDir dir;
  put_file(dir.path() / "exact", std::string(32, 'a'));
  put_file(dir.path() / "over", std::string(33, 'a'));
  put_file(dir.path() / "empty", "");
  fs::create_symlink(dir.path() / "exact", dir.path() / "link");
  EXPECT_EQ(read_bounded(dir.path() / "exact", 32).value(), std::string(32, 'a'));
  EXPECT_EQ(read_bounded(dir.path() / "link", 32).value(), std::string(32, 'a'));
  EXPECT_EQ(read_bounded(dir.path() / "empty", 32).value(), "");
  EXPECT_EQ(read_bounded(dir.path() / "over", 32).error().full_text(), "file exceeds its size limit");
  // Linux lets a directory be opened for reading, so this refusal has to come from a check of the
  // file type.
  EXPECT_EQ(read_bounded(dir.path(), 32).error().full_text(), "expected an ordinary file");
  auto missing = read_bounded(dir.path() / "missing", 32);
  ASSERT_FALSE(missing);
  // The outer message names the path and the cause holds the system's reason, so the reason is
  // looked for in the full text.
  EXPECT_EQ(missing.error().message(), "reading " + (dir.path() / "missing").string());
  EXPECT_NE(missing.error().full_text().find("No such file or directory"), std::string::npos);
}

TEST(ReadBounded, NeitherAHugeSparseFileNorAFifoHoldsItUp) {
  TempDir dir;
  const fs::path sparse = dir.path() / "sparse";
  {
    UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // Growing the file this way sets its size to 10 GiB without storing data, so the test needs
    // hardly any disk space. The LL suffix is needed because 10 shifted left by 30 does not fit in
    // a 32-bit int.
    ASSERT_EQ(::ftruncate(fd.get(), 10LL << 30), 0);
  }
  EXPECT_EQ(read_bounded(sparse, 65536).error().full_text(), "file exceeds its size limit");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer holds the FIFO open: a blocking open or read would hang here.
  EXPECT_EQ(read_bounded(fifo, 32).error().full_text(), "expected an ordinary file");
}

// The state folder's entries are read as the folder's layout says: through a link only for
// identity.json, each under its own cap.
TEST(ReadStateFile, RefusesLinksExceptForTheIdentity) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  put_file(elsewhere / "target", "{\"agent_version\":\"9.9.9\"}");
  // Each StateFile carries its own name, link rule and cap. The expectations below are taken from
  // those fields, so the loop checks that read_state_file obeys the description it is given.
  for (const StateFile* file : {&StateDir::live, &StateDir::agent_lock, &StateDir::identity_meta}) {
    SCOPED_TRACE(std::string(file->name));
    const fs::path entry = dir.path() / file->name;
    fs::create_symlink(elsewhere / "target", entry);
    auto read = read_state_file(StateDir(dir.path()), *file);
    if (file->links == statefile::Links::follow) {
      ASSERT_TRUE(read) << read.error().full_text();
      EXPECT_EQ(*read, "{\"agent_version\":\"9.9.9\"}");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "reading " + entry.string());
      // ELOOP is what the system reports when a link is met where none may be followed. It sits in
      // the cause, under the message that names the entry.
      EXPECT_EQ(read.error().cause()->message(), os_error(ELOOP));
    }
    // The link has to go before the next write: writing through it could change the shared target,
    // which later rounds still expect to hold its first text.
    fs::remove(entry);
    // The regular file: read whole up to the entry's cap, refused past it.
    put_file(entry, std::string(file->cap, '1'));
    EXPECT_EQ(read_state_file(StateDir(dir.path()), *file).value().size(), file->cap);
    put_file(entry, std::string(file->cap + 1, '1'));
    EXPECT_EQ(read_state_file(StateDir(dir.path()), *file).error().full_text(), "file exceeds its size limit");
  }
  // Enrolled through a link to identity.json, as the agent may keep it.
  put_file(elsewhere / "identity", R"({"device_id":"d1","sink_url":"https://s.example/"})");
  // A link cannot be created over an existing name, so a file left there by the loop is removed
  // first. Removing a name that does not exist is not an error.
  fs::remove(dir.path() / "identity.json");
  fs::create_symlink(elsewhere / "identity", dir.path() / "identity.json");
  EXPECT_EQ(enrolled_sink(StateDir(dir.path())).value(), "https://s.example/");
}

TEST(EnrolledSink, TakesTheSinkOfAnEnrolledDevice) {
  struct Case {
    const char* identity;
    const char* result;  // the sink, or the error's full text
    bool ok;
  };
  // The device is looked at before the sink: a null or absent device_id gives the enrolment error
  // even when a sink is present. With a device_id in place, a null or absent sink_url gives the
  // other text. A repeated field is an error, so neither of its two values wins.
  const Case cases[] = {
      {R"({"public_key":"k","salt":"s","device_id":"d1","sink_url":"https://s.example/"})", "https://s.example/", true},
      {R"({"device_id":"d1","sink_url":""})", "", true},
      {R"({"device_id":null,"sink_url":"https://s.example/"})", "Enrol with a provider before checking for updates.", false},
      {R"({"device_id":"","sink_url":"https://s.example/"})", "Enrol with a provider before checking for updates.", false},
      {R"({"sink_url":"https://s.example/"})", "Enrol with a provider before checking for updates.", false},
      {R"({"device_id":"d1","sink_url":null})", "This device has no enrolled sink.", false},
      {R"({"device_id":"d1"})", "This device has no enrolled sink.", false},
      {R"({"device_id":"d1","device_id":"d2","sink_url":"x"})", "duplicate field `device_id`", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    put_file(dir.path() / "identity.json", c.identity);
    auto sink = enrolled_sink(StateDir(dir.path()));
    // Stops the test on a mismatch, since the branches below read the value or the error and each
    // exists in only one of the two states.
    ASSERT_EQ(sink.has_value(), c.ok) << c.identity;
    if (c.ok) {
      EXPECT_EQ(*sink, c.result);
    } else {
      // Only the start is compared, because a parser's message may go on after the quoted part.
      EXPECT_TRUE(sink.error().full_text().starts_with(c.result)) << sink.error().full_text();
    }
  }
}

TEST(FeedUrl, BuildsTheFeedAddressOnTheSink) {
  // Each wanted address ends in this same tail, taken from the build's own system and
  // architecture, so the table varies only the sink.
  const std::string tail = "/updates/acme/" + std::string(build::os) + "/" + std::string(build::arch) + "/latest.json";
  struct Case {
    const char* sink;
    std::string want;
  };
  // One or more slashes at the end of the sink are dropped before the tail is joined on, so
  // "/x///" becomes "/x/updates/...". The sink's own path is kept. Port 443 is the default for
  // https and disappears from the address, while 8443 stays.
  const Case cases[] = {
      {"https://s.example", "https://s.example" + tail},
      {"https://s.example/", "https://s.example" + tail},
      {"https://s.example/x///", "https://s.example/x" + tail},
      {"https://s.example:8443/a/b/", "https://s.example:8443/a/b" + tail},
      {"https://s.example:443", "https://s.example" + tail},
  };
  for (const Case& c : cases) {
    auto url = feed_url(c.sink, "acme", build::arch);
    ASSERT_TRUE(url) << c.sink << ": " << url.error().full_text();
    EXPECT_EQ(url->href(), c.want);
  }
  EXPECT_EQ(build::os, "linux");
  // A brand of 64 characters is still accepted; the table of refusals below has one of 65. The
  // architecture is an argument, so it need not be the one this build runs on.
  EXPECT_TRUE(feed_url("https://s.example/", std::string(64, 'b'), "aarch64"));
}

TEST(FeedUrl, RefusesInTheOrderBrandArchitectureAddress) {
  struct Case {
    const char* sink;
    std::string brand;
    const char* arch;
    const char* error;
  };
  // Rows with two faults show the order of the checks. A plain http sink with the brand "-a"
  // reports the brand, and the unparsable "nonsense" with "mips" reports the architecture, so the
  // address is judged last. A bare "?" or "#" is refused too: a query or fragment counts by being
  // present, even with nothing after it.
  const Case cases[] = {
      {"http://s.example/", "acme", "x86_64", "updates require an HTTPS sink"},
      {"https://u@s.example/", "acme", "x86_64", "invalid sink URL"},
      {"https://u:p@s.example/", "acme", "x86_64", "invalid sink URL"},
      {"https://s.example/?", "acme", "x86_64", "invalid sink URL"},
      {"https://s.example/#", "acme", "x86_64", "invalid sink URL"},
      {"http://s.example/", "-a", "x86_64", "invalid brand"},
      {"https://s.example/", "", "x86_64", "invalid brand"},
      {"https://s.example/", "Acme", "x86_64", "invalid brand"},
      {"https://s.example/", "ac_me", "x86_64", "invalid brand"},
      {"https://s.example/", std::string(65, 'b'), "x86_64", "invalid brand"},
      {"nonsense", "acme", "mips", "unsupported Linux architecture"},
      {"", "acme", "x86_64", "relative URL without a base"},
  };
  for (const Case& c : cases) {
    auto url = feed_url(c.sink, c.brand, c.arch);
    ASSERT_FALSE(url) << c.sink;
    EXPECT_EQ(url.error().full_text(), c.error) << c.sink << " " << c.brand;
  }
}

// Puts the values into the JSON text without escaping, so they must not contain quotes or
// backslashes. The defaults are acceptable values, which lets a case spoil a single field and be
// sure which one caused the error.
std::string manifest(std::string_view version, std::string_view url = "https://s/updates/assets/x",
                     std::string_view signature = "c2ln") {
  return R"({"version":")" + std::string(version) + R"(","url":")" + std::string(url) + R"(","signature":")" +
         std::string(signature) + R"("})";
}

TEST(UpdateManifest, ParsesAStableOffer) {
  // An unknown field and white space after the closing brace do not stop the parse.
  auto m = UpdateManifest::parse(R"({"other":1,"version":"1.2.3","url":"https://s/u","signature":"c2ln"} )");
  ASSERT_TRUE(m) << m.error().full_text();
  EXPECT_EQ(*m, (UpdateManifest{"1.2.3", "https://s/u", "c2ln"}));
  // 16384 bytes exactly are read; one more is refused unread.
  std::string body = manifest("1.2.3");
  // Spaces after the object are valid JSON, so the padding changes the size and nothing else. The
  // same manifest then passes at 16384 bytes and fails at 16385.
  body += std::string(16384 - body.size(), ' ');
  EXPECT_TRUE(UpdateManifest::parse(body));
  body += ' ';
  EXPECT_EQ(UpdateManifest::parse(body).error().full_text(), "update manifest is too large");
}

TEST(UpdateManifest, RefusesWhatTheFeedMustNotOffer) {
  struct Case {
    std::string body;
    const char* error;  // the start of the error's text
  };
  // A pre-release or build suffix is a well-formed version but not a stable one, while "1.2" and
  // "v1.2.3" fail in the version parser. The bodies with a field of 65, 4097 or 2049 characters
  // stay well under 16384 bytes, so a limit on the single field refuses them. The 65 digits are no
  // valid version either, yet the size is reported, so lengths are checked before the version is
  // parsed.
  const Case cases[] = {
      {manifest("1.2.3-rc.1"), "updates require a stable version"},
      {manifest("1.2.3+b7"), "updates require a stable version"},
      {manifest("1.2"), "unexpected end of input"},
      {manifest("v1.2.3"), "unexpected character 'v'"},
      {manifest(std::string(65, '1')), "update metadata is too large"},
      {manifest("1.2.3", std::string(4097, 'u')), "update metadata is too large"},
      {manifest("1.2.3", "u", std::string(2049, 's')), "update metadata is too large"},
      {R"({"version":"1.2.3","url":"u"})", "missing field `signature`"},
      {R"({"version":"1.2.3","version":"1.2.4","url":"u","signature":"s"})", "duplicate field `version`"},
      {R"({"version":1,"url":"u","signature":"s"})", "invalid type"},
      {manifest("1.2.3") + "x", ""},
  };
  for (const Case& c : cases) {
    auto m = UpdateManifest::parse(c.body);
    ASSERT_FALSE(m) << c.body;
    // Parser messages can carry further detail after the expected words, so only the beginning has
    // to match.
    EXPECT_TRUE(m.error().full_text().starts_with(c.error)) << m.error().full_text();
  }
}

TEST(CheckDownloadUrl, AcceptsOnlyTheSinksDigestNamedAsset) {
  const std::string digest(64, 'a');
  auto feed = feed_url("https://s.example/x/", "acme", "x86_64");
  ASSERT_TRUE(feed);
  // An address that does not parse gets a word of its own, so it cannot pass for a refusal by
  // check_download_url.
  auto check = [&](const std::string& archive) -> std::string {
    auto url = Url::parse(archive);
    if (!url) return "unparsed";
    auto r = check_download_url(*feed, *url);
    return r ? "ok" : r.error().full_text();
  };
  EXPECT_EQ(check("https://s.example/x/updates/assets/" + digest), "ok");
  // 443 is the default port for https, so this address has the same origin as the feed, which
  // names no port.
  EXPECT_EQ(check("https://s.example:443/x/updates/assets/" + digest), "ok");
  // Parsing puts the host in lower case, so the capitals make no difference. The digest is 16 + 48
  // = 64 characters and uses every hexadecimal digit.
  EXPECT_EQ(check("https://S.EXAMPLE/x/updates/assets/0123456789abcdef" + std::string(48, 'f')), "ok");
  // The rows are grouped by the error they give. A different scheme, host or port means another
  // server. User info, a query or a fragment spoils the address itself. The path must start with
  // the feed's own prefix, so leaving out "/x" is refused even on the right host. What follows
  // "assets/" must be exactly 64 lower-case hexadecimal digits: 63, 65, a capital A or a further
  // path segment all fail.
  const std::pair<std::string, const char*> refused[] = {
      {"https://s.example:8443/x/updates/assets/" + digest, "the update must be served by the enrolled sink"},
      {"https://t.example/x/updates/assets/" + digest, "the update must be served by the enrolled sink"},
      {"http://s.example/x/updates/assets/" + digest, "the update must be served by the enrolled sink"},
      {"https://u@s.example/x/updates/assets/" + digest, "invalid archive URL"},
      {"https://s.example/x/updates/assets/" + digest + "?", "invalid archive URL"},
      {"https://s.example/x/updates/assets/" + digest + "#f", "invalid archive URL"},
      {"https://s.example/updates/assets/" + digest, "invalid archive path"},
      {"https://s.example/x/updates/asset/" + digest, "invalid archive path"},
      {"https://s.example/x/updates/assets/" + std::string(63, 'a'), "the archive URL must name its digest"},
      {"https://s.example/x/updates/assets/" + std::string(65, 'a'), "the archive URL must name its digest"},
      {"https://s.example/x/updates/assets/A" + std::string(63, 'a'), "the archive URL must name its digest"},
      {"https://s.example/x/updates/assets/" + digest + "/y", "the archive URL must name its digest"},
  };
  for (const auto& [archive, error] : refused) EXPECT_EQ(check(archive), error) << archive;
  // A brand named "updates": the prefix ends before the last "/updates/".
  auto twice = feed_url("https://s.example/", "updates", "x86_64");
  ASSERT_TRUE(twice);
  // The feed path here is "/updates/updates/linux/x86_64/latest.json". Its last "/updates/" is the
  // second one, which leaves "/updates" as the prefix, so the assets are expected under
  // "/updates/updates/assets/".
  EXPECT_TRUE(check_download_url(*twice, *Url::parse("https://s.example/updates/updates/assets/" + digest)));
  EXPECT_EQ(check_download_url(*twice, *Url::parse("https://s.example/updates/assets/" + digest)).error().full_text(),
            "invalid archive path");
  // Without "/updates/" in the feed's path no prefix can be worked out. The error then names the
  // feed, although the archive address is well formed.
  auto no_updates = Url::parse("https://s.example/feed.json");
  EXPECT_EQ(check_download_url(*no_updates, *Url::parse("https://s.example/updates/assets/" + digest)).error().full_text(),
            "invalid feed path");
}

}  // namespace
}  // namespace tolvaran::updater
