/*
 * Keeps the update notice as JSON under one meta key; a failed read, an absent key and text that
 * `read` rejects all load as no notice.
 */
#include "tolvaran/core/store/update_notice_meta.hpp"

#include "tolvaran/core/store/meta_keys.hpp"

namespace tolvaran::store {

std::optional<update::UpdateNotice> load_update_notice(Store& store) {
  auto text = store.meta_get(meta_key::update_notice);
  if (!text || !*text) return std::nullopt;
  auto notice = update::UpdateNotice::read(**text);
  if (!notice) return std::nullopt;
  return std::move(*notice);
}

// The result of the write is dropped, so callers never see a failure.
void save_update_notice(Store& store, const update::UpdateNotice& notice) {
  (void)store.meta_set(meta_key::update_notice, notice.to_json());
}

}  // namespace tolvaran::store
