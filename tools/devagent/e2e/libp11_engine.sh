#!/usr/bin/env bash
# OpenSSL signs through the libp11 engine with both keys, named by pkcs11 URI; openssl verifies.
# usage: libp11_engine.sh MODULE DEVAGENT
set -uo pipefail
module=$1 devagent=$2
. "$(dirname "$0")/lib.sh"
e2e_begin

start_agent "$devagent" "$work/keys" "$work/agent.log" || fail "agent did not start"
engine_config "$module" "$work/openssl.cnf"
echo "to be signed" >"$work/data"
for name in korvalin-rsa korvalin-ec; do
  if ! sign_engine "$work/openssl.cnf" "$name" "$work/data" "$work/$name.sig"; then
    # libp11 0.4.12 reads CKA_PUBLIC_EXPONENT of an RSA key; when that reads as empty it looks for
    # a public key object with the same modulus and, finding none, crashes.
    if grep -q 'FIND_OBJECTS_INIT|CKA_CLASS:CKO_PUBLIC_KEY|UNKNOW:288' "$work/agent.log" &&
      ! grep -q '|CKA_PUBLIC_EXPONENT$' "$work/agent.log"; then
      echo "the module did not ask the agent for CKA_PUBLIC_EXPONENT of $name" >&2
    fi
    fail "signing with $name"
  fi
  verify "$work/keys" "$name" "$work/data" "$work/$name.sig" || fail "$name signature does not verify"
  echo "$name: signed through the engine and verified"
done
echo "PASS"
