// The handle records' memory: the process heap in the module, a scripted heap in tests that
// exhaust it. Linked in, not switched at run time, so the module has no global state for it.
#pragma once

#include <cstddef>

namespace ksp {

void* heap_alloc(std::size_t bytes) noexcept;  // null when the heap is exhausted
void heap_free(void* block) noexcept;

}  // namespace ksp
