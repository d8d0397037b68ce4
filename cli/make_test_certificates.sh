#!/usr/bin/env bash
# Test certificates for the administration tool, made afresh at build time: DER files with fixed
# serial numbers (high bit clear, so DER adds no leading zero), one in PEM, one sharing a serial.
set -euo pipefail
out=$1
mkdir -p "$out"
make() {  # name serial subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/$1.key" \
    -subj "/CN=$3" -set_serial "$2" -days 3650 -outform DER -out "$out/$1.der" 2>/dev/null
}
make first 0x4B5601020304 "Korvalin CLI test first"
make twin 0x4B5601020304 "Korvalin CLI test twin"
make other 0x4B5605060708 "Korvalin CLI test other"
openssl x509 -inform DER -in "$out/first.der" -out "$out/first.pem"
