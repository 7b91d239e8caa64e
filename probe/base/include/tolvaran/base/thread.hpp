// Threads that need more than a thread's usual stack.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tolvaran {

// Runs `body` on a thread of its own with a stack of `stack_bytes` and waits for it; the
// system's sentence when no such thread can be made. An exception that leaves `body` is a panic.
std::expected<void, std::string> run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace tolvaran
