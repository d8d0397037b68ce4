// Control of the tests' heap (heap_fake.cpp).
#pragma once

#include "ksp/heap.h"

namespace ksp::testing {

extern int allocations_before_failure;  // -1: never fail; n: fail from the (n+1)th allocation on
extern int blocks_outstanding;

}  // namespace ksp::testing
