#!/usr/bin/env bash
# Verifies the PKCS#7 signature that CryptSignMessage made through KorvalinCSP (csp_cryptoapi_test
# leaves csp-message.p7s and csp-message.txt in the working directory) against the agent's
# certificate.
set -euo pipefail
if [ -z "${KORVALIN_E2E_KEYS:-}" ] || [ ! -f csp-message.p7s ]; then
  echo "no signed message (the development agent did not run)"
  exit 77
fi
openssl cms -verify -binary -inform DER -in csp-message.p7s -content csp-message.txt \
  -CAfile "$KORVALIN_E2E_KEYS/korvalin-rsa.cert.pem" -purpose any -out /dev/null
