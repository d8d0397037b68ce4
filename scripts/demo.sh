#!/usr/bin/env bash
# The main job: builds the token module and shows it to a real PKCS#11 consumer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset native >/dev/null
cmake --build --preset native >/dev/null
module=build/native/pkcs11/libkorvalin_pkcs11.so
pkcs11-tool --module "$module" -L -T -M
