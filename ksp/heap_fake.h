// Control of the tests' heap (heap_fake.cpp).
#pragma once

#include "ksp/heap.h"

namespace ksp::testing {

extern int allocations_before_failure;  // -1: never fail; n: fail from the (n+1)th allocation on
extern int blocks_outstanding;
// While set, freed blocks stay allocated (and counted as freed), so a test can hand a stale handle
// back in without that read being a fault of its own; release_kept_blocks gives them back.
extern bool keep_freed_blocks;
void release_kept_blocks();

}  // namespace ksp::testing
