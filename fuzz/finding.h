// How a fuzz target reports a broken property: libFuzzer records the input like a crash.
#pragma once

namespace fuzzing {

[[noreturn]] void finding(const char* what);

}  // namespace fuzzing
