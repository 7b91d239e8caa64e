// The small rules of the automatic-update bookkeeping that need no daemon: the journal detail's
// cap, the words of the updater's mode, and each device's own wait after a version first shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvaran::autoupdate {

// The longest journal detail about an update, in bytes.
inline constexpr std::size_t event_detail_cap = 480;

// A text longer than 480 bytes cut at the last character boundary at or before byte 477, with
// "…" appended, so it never exceeds 480 bytes and never ends inside a UTF-8 sequence.
std::string cap_event_detail(std::string_view text);

// " by hand" for "attended", " unattended" for "unattended", the empty text otherwise.
std::string_view update_mode_words(std::string_view mode);

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// The seconds a device waits after first seeing a newer version before installing it on its
// own: FNV-1a of its device id modulo 21601 (0 to 21600 s), 21511 for an empty id. Devices that
// see a version at the same moment mostly start at different times.
std::uint64_t install_spread_s(std::string_view device_id);

}  // namespace tolvaran::autoupdate
