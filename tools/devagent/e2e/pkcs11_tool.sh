#!/usr/bin/env bash
# pkcs11-tool (OpenSC) lists the agent's certificates and private keys through the token module
# and signs with RSA-PKCS and ECDSA by key id; openssl verifies each signature.
# usage: pkcs11_tool.sh MODULE DEVAGENT
set -uo pipefail
module=$1 devagent=$2
. "$(dirname "$0")/lib.sh"
e2e_begin

start_agent "$devagent" "$work/keys" "$work/agent.log" || fail "agent did not start"

certs=$(consumer pkcs11-tool --module "$module" --list-objects --type cert </dev/null) || fail "listing certificates"
echo "$certs"
for name in korvalin-rsa korvalin-ec; do
  grep -q "label: *$name\$" <<<"$certs" || fail "certificate $name not listed"
done
[ "$(grep -c '^Certificate Object' <<<"$certs")" = 2 ] || fail "expected exactly two certificates"

keys=$(consumer pkcs11-tool --module "$module" --login --pin "$E2E_PIN" --list-objects --type privkey </dev/null) ||
  fail "listing private keys"
echo "$keys"
for name in korvalin-rsa korvalin-ec; do
  grep -q "label: *$name\$" <<<"$keys" || fail "private key $name not listed"
  grep -qi "ID: *$(key_id "$work/keys" "$name")\$" <<<"$keys" || fail "private key $name has not its certificate's id"
done
grep -q '^Private Key Object; RSA' <<<"$keys" || fail "no RSA private key"
grep -q '^Private Key Object; EC' <<<"$keys" || fail "no EC private key"

echo "to be signed" >"$work/data"
sign_pkcs11_tool "$module" "$work/keys" korvalin-rsa RSA-PKCS "$work/data" "$work/rsa.sig" || fail "RSA-PKCS signing"
verify "$work/keys" korvalin-rsa "$work/data" "$work/rsa.sig" || fail "RSA-PKCS signature does not verify"
sign_pkcs11_tool "$module" "$work/keys" korvalin-ec ECDSA "$work/data" "$work/ec.sig" || fail "ECDSA signing"
verify "$work/keys" korvalin-ec "$work/data" "$work/ec.sig" || fail "ECDSA signature does not verify"

# The agent saw the real program and both mechanisms.
grep -q "> PKCS11|SIGN_HASH|10001||$(command -v pkcs11-tool | xargs readlink -f)|" "$work/agent.log" ||
  fail "no RSA-PKCS request carrying pkcs11-tool's path"
grep -q "> PKCS11|SIGN_HASH|10002|EC|" "$work/agent.log" || fail "no ECDSA request"
echo "PASS"
