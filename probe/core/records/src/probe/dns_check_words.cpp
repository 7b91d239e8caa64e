/*
 * Puts a DNS lookup finding into words for display: sentence, short form, notice, tips, alert and
 * event. The templates come from one shared table for verdict.json; the cause picks the template
 * and, where it has a {whose} mark, whose picks the phrase that fills it. alert() hands out a view
 * into texts filled on its first call, while the other forms build new strings each time.
 */
#include "tolvaran/core/probe/dns_check.hpp"

#include <array>

#include "tolvaran/core/platform/vpn.hpp"
#include "tolvaran/model/builtin.hpp"

// The words of a lookup finding, apart from the check itself: the panel, the assistant and the
// report word a finding without linking the probes that make one.

namespace tolvaran::probe::dns_check {
namespace {

using platform::IpAddr;

constexpr std::string_view log_target = "tolvaran_core::probe::dns_check";
constexpr std::string_view words_prefix = "spec/verdict.json parses: ";

constinit builtin::Table<WordsSpec> words_table{"verdict.json", words_prefix, log_target};

std::string joined(const std::vector<IpAddr>& addresses) {
  std::string out;
  for (const IpAddr& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.text();
  }
  return out;
}

// alert() turns the enum values into positions, so this list and the next must stand in the enums'
// own order.
constexpr std::array<Cause, 3> causes{Cause::silent, Cause::refused, Cause::blocked};
constexpr std::array<Whose, 3> whose_all{Whose::vpn, Whose::router, Whose::server};

}  // namespace

const std::string& ByWhose::of(Whose w) const {
  switch (w) {
    case Whose::vpn: return vpn;
    case Whose::router: return router;
    // Leaves the switch so that the return below serves both server and a value outside the enum,
    // and every path returns a reference.
    case Whose::server: break;
  }
  return server;
}

const std::string& ByCause::of(Cause c) const {
  switch (c) {
    case Cause::silent: return silent;
    case Cause::refused: return refused;
    case Cause::blocked: break;
  }
  return blocked;
}

WordsSpec read_builtin_or_stop(std::string_view text) {
  return builtin::read_or_stop<WordsSpec>(text, words_prefix, log_target);
}

const CauseWords& words() { return words_table.get().lookups.causes; }

int words_parse_count() { return words_table.parse_count(); }

std::string Finding::sentence() const {
  const CauseWords& w = words();
  return vpn::fill(w.sentence.of(cause), "{whose}", w.whose.of(whose));
}

std::string Finding::short_form() const {
  const CauseWords& w = words();
  return vpn::fill(w.short_.of(cause), "{whose}", w.whose_short.of(whose));
}

std::string Finding::notice(std::string_view elapsed) const {
  const CauseWords& w = words();
  // The fills run one after another, each on the text the last one gave, so all three marks can
  // stand in one template.
  std::string text = vpn::fill(w.notice.of(cause), "{whose}", w.whose.of(whose));
  text = vpn::fill(text, "{resolver}", resolver.text());
  return vpn::fill(text, "{elapsed}", elapsed);
}

// Gives up to two lines, or none: one listing the addresses when there are any, and one about the
// tunnel when an interface is known.
std::vector<std::string> Finding::tip() const {
  const CauseWords& w = words();
  std::vector<std::string> lines;
  if (!addresses.empty()) {
    // A blocked lookup has its own wording for the list; silent and refused share the other.
    lines.push_back(vpn::fill(cause == Cause::blocked ? w.tip.blocked : w.tip.public_, "{list}", joined(addresses)));
  }
  if (interface) {
    lines.push_back(vpn::fill(vpn::fill(w.tip.tunnel, "{resolver}", resolver.text()), "{iface}", *interface));
  }
  return lines;
}

// Returns a view that stays valid for the rest of the run, so callers may keep it without copying.
// The language guards the static's first fill, so threads calling at once still build the table
// only once.
std::string_view Finding::alert() const {
  // Every (cause, whose) pair, filled once; never freed, so it outlives every caller.
  static const std::array<std::string, 9>* const table = [] {
    auto* t = new std::array<std::string, 9>();
    const CauseWords& w = words();
    std::size_t i = 0;
    for (Cause c : causes) {
      // Whose varies fastest, so each cause takes three slots in a row; the lookup below relies on
      // this layout.
      for (Whose who : whose_all) (*t)[i++] = vpn::fill(w.alert.of(c), "{whose}", w.whose.of(who));
    }
    return t;
  }();
  const auto c = static_cast<std::size_t>(cause);
  const auto who = static_cast<std::size_t>(whose);
  // A value beyond the lists gives an empty view rather than a read past the nine slots.
  if (c >= causes.size() || who >= whose_all.size()) return {};
  // Cause 2 with whose 1 is slot 2 * 3 + 1 = 7.
  return (*table)[c * whose_all.size() + who];
}

// These texts are returned as they stand, with no marks filled, which is why silent and refused
// each have one per owner.
std::string Finding::event() const {
  const Events& e = words().event;
  switch (cause) {
    case Cause::silent:
      return whose == Whose::vpn ? e.silent_vpn : whose == Whose::router ? e.silent_router : e.silent_server;
    case Cause::refused:
      return whose == Whose::vpn ? e.refused_vpn : whose == Whose::router ? e.refused_router : e.refused_server;
    case Cause::blocked: break;
  }
  // A blocked lookup reads the same whoever runs the resolver.
  return e.blocked;
}

json::Result<WordsSpec> WordsSpec::read(std::string_view text) { return json::read<WordsSpec>(text); }

}  // namespace tolvaran::probe::dns_check
