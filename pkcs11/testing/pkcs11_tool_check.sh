#!/bin/sh
# pkcs11-tool, a real consumer, must list the slot, the token and both mechanisms.
set -e
module="$1"
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT
mkdir -p "$HOME/.korvalin/log"
out=$(pkcs11-tool --module "$module" -L -T -M 2>&1)
echo "$out"
for expected in "Quenlora Korvalin" "Korvalin User Certificates" "RSA-PKCS, keySize={512,4096}" "ECDSA, keySize={160,521}"; do
  echo "$out" | grep -qF "$expected" || { echo "missing: $expected"; exit 1; }
done
grep -q -- "- C_GetMechanismInfo" "$HOME"/.korvalin/log/korvalin-p11.*.log || { echo "no log"; exit 1; }
