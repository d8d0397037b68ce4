// The heap seen by the provider code linked into the tests: the process heap, except that a test
// can make the next allocations fail, and every block is counted so leaks show.
#include "ksp/heap_fake.h"

#include <windows.h>

namespace ksp {

namespace testing {
int allocations_before_failure = -1;
int blocks_outstanding = 0;
}  // namespace testing

void* heap_alloc(std::size_t bytes) noexcept {
    if (testing::allocations_before_failure == 0) return nullptr;
    if (testing::allocations_before_failure > 0) --testing::allocations_before_failure;
    void* block = HeapAlloc(GetProcessHeap(), 0, bytes);
    if (block != nullptr) ++testing::blocks_outstanding;
    return block;
}

void heap_free(void* block) noexcept {
    if (block == nullptr) return;
    --testing::blocks_outstanding;
    HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace ksp
