// The records of live.json that the assistant's status tool reads member by member, each from an
// object or from an array of its values in field order. The first byte picks the reader (byte %
// 5: 'A' a leg's statistics, 'B' the edge legs, 'C' the removal, 'D' the update notice, 'E' the
// lookup finding); the rest is the text.
//
// Beyond the two oracles: an array that reads gives the very record that the object of the same
// values under the record's keys gives.
#include <array>
#include <memory>

#include "support.hpp"
#include "tolvaran/core/live/live_file.hpp"
#include "tolvaran/core/probe/dns_check.hpp"
#include "tolvaran/core/wire/leave.hpp"
#include "tolvaran/core/wire/update_notice.hpp"
#include "tolvaran/model/series.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;

namespace {

template <class T>
void read_either_form(std::string_view text) {
  auto record = fuzz::check_reader(text, fuzz::read_as<T>, fuzz::compact);
  if (!record) return;
  const json::Value v = *json::parse(text);
  if (!v.is_array()) return;
  const auto keys = json::field_keys<T>();
  json::Value object = json::Value::make_object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    object.members().push_back(json::Member{std::string(keys[i]), {}, std::make_unique<json::Value>(v.items()[i])});
  }
  auto keyed = json::read_record<T>(object);
  if (!keyed) fuzz::fail("an array reads while the object of its values does not", keyed.error().text());
  if (!(*keyed == *record)) fuzz::fail("an array reads as another record than the object of its values", text);
}

using Reader = void (*)(std::string_view);

constexpr std::array<Reader, 5> readers{
    read_either_form<tolvaran::Stats>,
    read_either_form<tolvaran::live::LiveEdgeLegs>,
    read_either_form<tolvaran::leave::Removal>,
    read_either_form<tolvaran::update::UpdateNotice>,
    read_either_form<tolvaran::probe::dns_check::Finding>,
};

}  // namespace

TOLVARAN_FUZZ_TARGET(live_records) {
  fuzz::pick_reader(readers, data, size);
  return 0;
}
