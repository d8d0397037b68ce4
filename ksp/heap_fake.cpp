// The heap seen by the provider code linked into the tests: the process heap, except that a test
// can make the next allocations fail, and every block is counted so leaks show.
#include "ksp/heap_fake.h"

#include <windows.h>

#include <vector>

namespace ksp {

namespace testing {
int allocations_before_failure = -1;
int blocks_outstanding = 0;
bool keep_freed_blocks = false;

namespace {
std::vector<void*>& kept() {
    static std::vector<void*> blocks;
    return blocks;
}
}  // namespace

void release_kept_blocks() {
    for (void* block : kept()) HeapFree(GetProcessHeap(), 0, block);
    kept().clear();
}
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
    if (testing::keep_freed_blocks) {
        testing::kept().push_back(block);
        return;
    }
    HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace ksp
