#!/usr/bin/env bash
# End to end under Wine with the development agent that scripts/test-windows.sh runs (its profile's
# Windows path in KORVALIN_E2E_PROFILE, its identities in KORVALIN_E2E_KEYS or beside the profile
# in keys/): the agent's RSA certificate, bound by KorvalinCLI -certificate to the CryptoAPI
# provider and the agent's key name, signs through CryptSignMessage; openssl checks the signature
# against the certificate; -remove then takes the certificate out of the store for good.
# Usage: e2e_csp_sign.sh KORVALINCLI_EXE E2E_SIGN_EXE
set -euo pipefail
cli=$1 signer=$2
source "$(dirname "$0")/../scripts/wine-env.sh"

if [ -z "${KORVALIN_E2E_PROFILE:-}" ]; then
  echo "KORVALIN_E2E_PROFILE is not set: no development agent"
  exit 77
fi
profile_linux=$(echo "${KORVALIN_E2E_PROFILE#[Zz]:}" | tr '\\' /)
keys=${KORVALIN_E2E_KEYS:-$(dirname "$profile_linux")/keys}
cert_pem=$keys/korvalin-rsa.cert.pem
[ -f "$cert_pem" ] || { echo "no agent certificate at $cert_pem" >&2; exit 1; }

work=$(mktemp -d)
serial_b64=
cleanup() {
  [ -n "$serial_b64" ] && in_profile "$cli" -remove "$serial_b64" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a Windows program with USERPROFILE at the agent's profile, where its port file is.
in_profile() {
  local program=$1 words="" w
  shift
  for w in "$@"; do words+=" $w"; done
  "$WINE" cmd /c "set USERPROFILE=$KORVALIN_E2E_PROFILE&& $(windows_path "$program")$words" </dev/null
}

openssl x509 -in "$cert_pem" -outform DER -out "$work/rsa.der"
# The serial in CryptoAPI's byte order (least significant first, DER's sign byte included).
hex=$(openssl x509 -in "$cert_pem" -noout -serial | cut -d= -f2)
[ $(( ${#hex} % 2 )) -eq 1 ] && hex=0$hex
[ $(( 16#${hex:0:2} )) -ge 128 ] && hex=00$hex
reversed=""
for ((i = ${#hex} - 2; i >= 0; i -= 2)); do reversed+="\\x${hex:i:2}"; done
serial_b64=$(printf "$reversed" | base64 -w0)

imported=$(in_profile "$cli" -certificate "$(windows_path "$work/rsa.der")" korvalin-rsa E2E | tr -d '\r')
[ "$imported" = "Certificate imported OK" ] || { echo "import said: $imported" >&2; exit 1; }

sign() {
  in_profile "$signer" "$(windows_path "$work/rsa.der")" "$(windows_path "$work/data")" "$(windows_path "$work/$1")"
}
verify() {
  openssl cms -verify -binary -inform DER -in "$work/$1" -content "$work/data" -noverify \
    -certfile "$cert_pem" -out /dev/null 2>/dev/null
}
printf 'signed through the Korvalin CSP\n' >"$work/data"
sign sig.p7s
verify sig.p7s || { echo "the signature does not verify" >&2; exit 1; }
printf 'tampered\n' >"$work/data"
if verify sig.p7s; then
  echo "a signature over other data verified" >&2
  exit 1
fi

in_profile "$cli" -remove "$serial_b64"
if sign sig2.p7s 2>/dev/null; then
  echo "the certificate is still in the store after -remove" >&2
  exit 1
fi
serial_b64=
echo "CryptSignMessage through KorvalinCSP verified; certificate removed"
