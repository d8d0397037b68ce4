#!/usr/bin/env bash
# Builds and runs every test: the native suite twice (plain, then AddressSanitizer+UBSan),
# then the Windows suite (64-bit under Wine; the 32-bit build is inspected).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for preset in native asan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

bash scripts/test-windows.sh
