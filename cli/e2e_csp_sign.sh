#!/usr/bin/env bash
# End to end under Wine: the development agent's RSA certificate, bound by KorvalinCLI -certificate
# to the CryptoAPI provider and the agent's key name, signs through CryptSignMessage; openssl checks
# the signature against the certificate alone. Leaves the prefix as it found it.
# Usage: e2e_csp_sign.sh DEVAGENT KORVALINCLI_EXE E2E_SIGN_EXE KORVALINCSP_DLL
set -euo pipefail
devagent=$1 cli=$2 signer=$3 csp=$4
source "$(dirname "$0")/../scripts/wine-env.sh"

work=$(mktemp -d)
agent_pid=
cleanup() {
  set +e
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  if [ -n "${serial_b64:-}" ]; then in_profile "$cli" -remove "$serial_b64" >/dev/null; fi
  "$WINE" regsvr32 /s /u "$csp" </dev/null >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { echo "Z:${1//\//\\}"; }
# Runs a Windows program with USERPROFILE pointing at the test's profile, where the agent's port file is.
in_profile() {
  local program=$1
  shift
  local words=""
  for w in "$@"; do words+=" $w"; done
  "$WINE" cmd /c "set USERPROFILE=$(winpath "$work/profile")&& $(winpath "$program")$words" </dev/null
}

mkdir -p "$work/profile/.korvalin"
"$devagent" --keys "$work/keys" --port 0 --port-file "$work/profile/.korvalin/korvalin.port" --port-second e2e \
  --log "$work/agent.log" >"$work/agent.out" 2>>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 150); do
  [ -s "$work/profile/.korvalin/korvalin.port" ] && grep -q '^listening on' "$work/agent.out" && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^listening on' "$work/agent.out" || { echo "devagent did not start" >&2; exit 1; }

cert_pem=$work/keys/korvalin-rsa.cert.pem
openssl x509 -in "$cert_pem" -outform DER -out "$work/rsa.der"
# The serial in CryptoAPI's byte order (least significant first, with DER's sign byte), for -remove.
hex=$(openssl x509 -in "$cert_pem" -noout -serial | cut -d= -f2)
[ $(( ${#hex} % 2 )) -eq 1 ] && hex=0$hex
[ $(( 16#${hex:0:2} )) -ge 128 ] && hex=00$hex
reversed=""
for ((i = ${#hex} - 2; i >= 0; i -= 2)); do reversed+="\\x${hex:i:2}"; done
serial_b64=$(printf "$reversed" | base64 -w0)

"$WINE" regsvr32 /s "$csp" </dev/null >/dev/null 2>&1

imported=$(in_profile "$cli" -certificate "$(winpath "$work/rsa.der")" korvalin-rsa E2E | tr -d '\r')
[ "$imported" = "Certificate imported OK" ] || { echo "import said: $imported" >&2; exit 1; }

printf 'signed through the Korvalin CSP\n' >"$work/data"
in_profile "$signer" "$(winpath "$work/rsa.der")" "$(winpath "$work/data")" "$(winpath "$work/sig.p7s")"
openssl cms -verify -binary -inform DER -in "$work/sig.p7s" -content "$work/data" -noverify \
  -certfile "$cert_pem" -out /dev/null
printf 'tampered\n' >"$work/data"
if openssl cms -verify -binary -inform DER -in "$work/sig.p7s" -content "$work/data" -noverify \
  -certfile "$cert_pem" -out /dev/null 2>/dev/null; then
  echo "a signature over other data verified" >&2
  exit 1
fi
# -remove takes the serial in CryptoAPI's byte order; after it the certificate is gone for good.
in_profile "$cli" -remove "$serial_b64"
if in_profile "$signer" "$(winpath "$work/rsa.der")" "$(winpath "$work/data")" "$(winpath "$work/sig2.p7s")" 2>/dev/null; then
  echo "the certificate is still in the store after -remove" >&2
  exit 1
fi
serial_b64=
grep -q 'CSP|SIGN_HASH|korvalin-rsa|' "$work/agent.log" || { echo "the agent saw no CSP signature request" >&2; exit 1; }
echo "CryptSignMessage through KorvalinCSP verified"
