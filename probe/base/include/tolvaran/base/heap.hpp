// How a program's heap hands freed memory back to the system.
#pragma once

#include <cstddef>

namespace tolvaran::heap {

// Freed memory at the top of the heap kept for the next use, at most this much, instead of being
// handed back to the system as soon as it is free.
inline constexpr std::size_t kept_free_bytes = std::size_t{64} << 20;
// Blocks up to this size come from the heap (and are kept like the rest); larger ones are mapped
// on their own and unmapped when freed.
inline constexpr std::size_t heap_block_limit = std::size_t{32} << 20;

// Called once at the start of a program, before it starts a thread. A history read of a day or a
// week builds megabytes of rows that are freed when the answer is made; handing those pages back
// at once and faulting them in again on the next read cost more than the read itself. Keeping
// them leaves the peak resident set as it was (the pages were resident at the peak anyway); a
// program whose reads never grow the heap that far keeps nothing more. Without the C library
// that offers the setting, it does nothing.
void keep_freed_memory();

}  // namespace tolvaran::heap
