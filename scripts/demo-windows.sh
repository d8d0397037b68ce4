#!/usr/bin/env bash
# The Windows part of the demo: builds the 64-bit Windows modules, starts the development agent
# on a free port with a port file in a temporary Windows profile, and signs through
# KorvalinKSP.dll under Wine (loaded and driven as CNG drives it); bcrypt verifies every signature.
# Then it registers KorvalinCSP.dll with regsvr32 and signs through CryptoAPI, verified by the
# Microsoft provider.
#
#   scripts/demo-windows.sh [KEYS_DIR [DEVAGENT]]
# KEYS_DIR holds the agent's identities (default $KORVALIN_DEMO_KEYS, else fresh ones); DEVAGENT is
# the native development agent (default $KORVALIN_DEVAGENT, else built here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/wine-env.sh

work=$(mktemp -d /tmp/korvalin-demo-win.XXXXXX)
keys=${1:-${KORVALIN_DEMO_KEYS:-$work/keys}}
devagent=${2:-${KORVALIN_DEVAGENT:-}}
winbuild=${KORVALIN_WIN_BUILD_DIR:-$root/build/win64}
cleanup() {
  devagent_stop
  wine_stop
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$devagent" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native --target devagent -j2 >/dev/null
  devagent=$root/build/native/tools/devagent/devagent
fi
echo "== Building the Windows modules (win64 preset) in $winbuild"
cmake --preset win64 -B "$winbuild" >/dev/null
cmake --build "$winbuild" -j2 --target KorvalinKSP ksp_demo KorvalinCSP csp_demo >/dev/null

# The Windows modules find the agent through %USERPROFILE%\.korvalin\korvalin.port.
profile=$work/profile
if ! devagent_start "$devagent" "$keys" "$profile" "$work/agent.out"; then
  echo "demo-windows: the development agent did not start:" >&2
  cat "$work/agent.out" >&2
  exit 1
fi
echo "== Development agent $(grep -o 'listening on .*' "$work/agent.out"), port file $profile/.korvalin/korvalin.port"

wine_start
export KORVALIN_DEMO_PROFILE=$(windows_path "$profile")
failed=0
echo "== Summary (Windows under Wine)"
# pipefail: a failed signature or verification fails the line.
if ! "$WINE" "$winbuild/ksp/ksp_demo.exe" </dev/null | tr -d '\r' | sed 's/^/   /'; then failed=1; fi
log=$(ls "$profile"/.korvalin/log/rolling-log-ksp-*.log 2>/dev/null | head -n1 || true)
if [ -n "$log" ]; then
  echo "   KSP requests the agent saw:"
  tr -d '\r' <"$log" | grep -o 'Send: KSP|SIGN_HASH|.*' | cut -c7- |
    awk '{ print "     " (length($0) > 100 ? substr($0, 1, 100) "..." : $0) }'
fi
# The CryptoAPI provider registers itself with regsvr32; advapi32 then loads it by its name.
"$WINE" regsvr32 /s "$winbuild/csp/KorvalinCSP.dll" </dev/null || failed=1
if ! "$WINE" "$winbuild/csp/csp_demo.exe" </dev/null | tr -d '\r' | sed 's/^/   /'; then failed=1; fi
exit $failed
