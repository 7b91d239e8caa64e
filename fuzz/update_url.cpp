// The updater's URL parser and the address rules built on it.
//
// An accepted address serialises to a text that parses to itself (the same text, the same
// origin); the feed address built on it, when accepted, keeps the sink's origin and ends in the
// feed's file; an archive address checked against that feed is accepted only on the feed's
// origin. Every refusal is a sentence in UTF-8.
#include "support.hpp"
#include "tolvaran/updater/feed.hpp"
#include "tolvaran/updater/url.hpp"

namespace fuzz = tolvaran::fuzz;
namespace updater = tolvaran::updater;

TOLVARAN_FUZZ_TARGET(update_url) {
  if (size > 8192) return 0;
  const std::string_view text = fuzz::text_of(data, size);
  auto url = updater::Url::parse(text);
  if (!url) {
    if (url.error().empty() || !tolvaran::utf8::valid(url.error())) fuzz::fail("a URL refusal without a sentence");
  } else {
    const std::string href = url->href();
    auto again = updater::Url::parse(href);
    if (!again) fuzz::fail("a serialised URL does not parse", href + "\n  " + again.error());
    if (again->href() != href) fuzz::fail("a serialised URL parses to another URL", href + "\n  " + again->href());
    if (url->special() && !updater::same_origin(url->origin(), again->origin())) {
      fuzz::fail("a serialised URL changes its origin", href);
    }
  }
  // The first line is the sink, the rest an archive address.
  const std::size_t nl = text.find('\n');
  const std::string_view sink = text.substr(0, nl);
  auto feed = updater::feed_url(sink, "acme", "x86_64");
  if (!feed) return 0;
  if (!feed->path().ends_with("/updates/acme/linux/x86_64/latest.json")) fuzz::fail("a feed address off its file", feed->href());
  if (!updater::same_origin(feed->origin(), updater::Url::parse(sink)->origin())) {
    fuzz::fail("a feed address off the sink's origin", feed->href());
  }
  if (nl == std::string_view::npos) return 0;
  auto archive = updater::Url::parse(text.substr(nl + 1));
  if (archive && updater::check_download_url(*feed, *archive) &&
      !updater::same_origin(feed->origin(), archive->origin())) {
    fuzz::fail("an archive accepted off the feed's origin", archive->href());
  }
  return 0;
}
