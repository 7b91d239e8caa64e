/*
 * Reads the tenant's meta key and gives its text through `wire::sink_words`, or nothing when the
 * read fails or the key is absent.
 */
#include "tolvaran/core/store/tenant_meta.hpp"

#include "tolvaran/core/store/meta_keys.hpp"
#include "tolvaran/core/wire/error.hpp"

namespace tolvaran::store {

std::optional<std::string> load_tenant(Store& store) {
  auto text = store.meta_get(meta_key::tenant);
  if (!text || !*text) return std::nullopt;
  return wire::sink_words(**text);
}

}  // namespace tolvaran::store
