// The panel's texts from the built-in verdict rulebook spec/verdict.json. Each accessor reads
// only the section or sections it names, from the text compiled into the program, once on its
// first call (one parse even when several threads call at once), and hands out the same
// read-only record for the rest of the run; the accessors do not share a parse, so a run parses
// the rulebook once for each accessor it uses. A rulebook that does not read is a fault of the
// build: the accessor stops the program with "spec/verdict.json parses: " and the reader's error.
// The texts are templates: "{elapsed}", "{loss}", "{mbps}" and the like are filled by the caller.
#pragma once

#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::panel::view {

// `route`: the note while the router is not measured.
struct RouteWords {
  struct Route {
    std::string unprobed_notice;
    static constexpr auto json_fields() {
      return json::fields<Route>("struct Route", json::field("unprobed_notice", &Route::unprobed_notice));
    }
  };
  Route route;
  static constexpr auto json_fields() {
    return json::fields<RouteWords>("struct Spec", json::field("route", &RouteWords::route));
  }
  static json::Result<RouteWords> read(std::string_view text);
};

// `local_loss`: the near leg's loss, "{loss}" in it.
struct LocalLossWords {
  struct Block {
    std::string title;
    static constexpr auto json_fields() { return json::fields<Block>("struct Block", json::field("title", &Block::title)); }
  };
  Block local_loss;
  static constexpr auto json_fields() {
    return json::fields<LocalLossWords>("struct Spec", json::field("local_loss", &LocalLossWords::local_loss));
  }
  static json::Result<LocalLossWords> read(std::string_view text);
};

// `lookups`: the note while name lookups fail, with "{elapsed}" and without.
struct LookupWords {
  struct Lookups {
    std::string notice;
    std::string notice_untimed;
    static constexpr auto json_fields() {
      return json::fields<Lookups>("struct LookupWords", json::field("notice", &Lookups::notice),
                                   json::field("notice_untimed", &Lookups::notice_untimed));
    }
  };
  Lookups lookups;
  static constexpr auto json_fields() {
    return json::fields<LookupWords>("struct Spec", json::field("lookups", &LookupWords::lookups));
  }
  static json::Result<LookupWords> read(std::string_view text);
};

// `captive` and the short form of `sentences_short`, from one parse.
struct CaptiveWords {
  struct Block {
    std::string notice;
    std::string notice_untimed;
    std::string withheld;
    static constexpr auto json_fields() {
      return json::fields<Block>("struct Block", json::field("notice", &Block::notice),
                                 json::field("notice_untimed", &Block::notice_untimed),
                                 json::field("withheld", &Block::withheld));
    }
  };
  struct Short {
    std::string captive;
    static constexpr auto json_fields() { return json::fields<Short>("struct Short", json::field("captive", &Short::captive)); }
  };
  Block captive;
  Short sentences_short;
  static constexpr auto json_fields() {
    return json::fields<CaptiveWords>("struct Spec", json::field("captive", &CaptiveWords::captive),
                                      json::field("sentences_short", &CaptiveWords::sentences_short));
  }
  static json::Result<CaptiveWords> read(std::string_view text);
};

// `own_traffic`: this computer's own traffic and its tip.
struct OwnTrafficWords {
  struct Words {
    std::string rate;
    std::string most;
    std::string most_tether;
    std::string down;
    std::string up;
    std::string tip_rates;
    std::string tip_share;
    std::string tip_line;
    std::string tip_no_line;
    static constexpr auto json_fields() {
      using T = Words;
      return json::fields<T>("struct OwnTrafficWords", json::field("rate", &T::rate), json::field("most", &T::most),
                             json::field("most_tether", &T::most_tether), json::field("down", &T::down),
                             json::field("up", &T::up), json::field("tip_rates", &T::tip_rates),
                             json::field("tip_share", &T::tip_share), json::field("tip_line", &T::tip_line),
                             json::field("tip_no_line", &T::tip_no_line));
    }
  };
  Words own_traffic;
  static constexpr auto json_fields() {
    return json::fields<OwnTrafficWords>("struct Spec", json::field("own_traffic", &OwnTrafficWords::own_traffic));
  }
  static json::Result<OwnTrafficWords> read(std::string_view text);
};

// `part`: the note while part of the internet does not answer.
struct PartWords {
  struct Part {
    std::string notice;
    static constexpr auto json_fields() { return json::fields<Part>("struct PartWords", json::field("notice", &Part::notice)); }
  };
  Part part;
  static constexpr auto json_fields() { return json::fields<PartWords>("struct Spec", json::field("part", &PartWords::part)); }
  static json::Result<PartWords> read(std::string_view text);
};

const RouteWords& route_words();
const LocalLossWords& local_loss_words();
const LookupWords& lookup_words();
const CaptiveWords& captive_words();
const OwnTrafficWords& own_traffic_words();
const PartWords& part_words();

// How many times this process has parsed the rulebook for each accessor (0 or 1 each), in the
// order above.
struct WordsParses {
  int route = 0;
  int local_loss = 0;
  int lookups = 0;
  int captive = 0;
  int own_traffic = 0;
  int part = 0;
  friend bool operator==(const WordsParses&, const WordsParses&) = default;
};
WordsParses words_parses();

// What an accessor does with a rulebook text: the record, or the program stopped with
// "spec/verdict.json parses: " and the reader's error. T is one of the records above.
template <class T>
T read_words_or_stop(std::string_view text);

}  // namespace tolvaran::panel::view
