#include "fuzz/finding.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

void finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    std::abort();  // a fuzz target only: libFuzzer saves the input that did it
}

}  // namespace fuzzing
