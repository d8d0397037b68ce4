#!/usr/bin/env bash
# The Windows suite: builds both DLL sets, runs the 64-bit tests under wine64 with a warm wineserver,
# and inspects the 32-bit artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh

wine_start
trap wine_stop EXIT

for preset in win64 win32; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" --no-tests=ignore
done
