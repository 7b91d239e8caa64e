// A record as a `Value`, for the places that hold an object among other values (a protocol
// envelope around any answer, a list of differently shaped parts): the record's own writer lays
// out its members, so no object is assembled member by member outside its field list.
#pragma once

#include "tolvaran/model/json.hpp"

namespace tolvaran::json {

// What the writer makes of `v`, read back: members in the record's field order, its absent
// members null or left out as its list says. Null only for a value nested deeper than the
// reader takes.
template <class T>
Value to_value(const T& v) {
  return parse(to_string(v)).value_or(Value::make_null());
}

}  // namespace tolvaran::json
