# Sourced by the scripts that run Windows programs: one private prefix, no GUI, no Mono/Gecko prompts.
export WINEPREFIX="${KORVALIN_WINEPREFIX:-/tmp/korvalin-wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

# Creates the prefix if needed and keeps one wineserver warm, so each test program starts in ~0.2 s.
wine_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINE" wineboot -i >/dev/null 2>&1 </dev/null || true
    "$WINESERVER" -w
    # A crash must not print a debugger dump or wait for one.
    "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f >/dev/null 2>&1 </dev/null || true
    "$WINESERVER" -w
  fi
  # Fails when a server for this prefix already runs, which is as good.
  "$WINESERVER" -p 2>/dev/null || true
  "$WINE" wineboot >/dev/null 2>&1 </dev/null || true
}

wine_stop() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
}

# Starts the (native) development agent on a free port, its identities in KEYS and its port file
# in PROFILE/.korvalin/korvalin.port, so Wine programs whose USERPROFILE is PROFILE reach it.
# Output goes to OUT. Sets agent_pid; fails when the agent does not listen within 10 s.
#   devagent_start DEVAGENT KEYS PROFILE OUT
devagent_start() {
  local devagent=$1 keys=$2 profile=$3 out=$4
  mkdir -p "$keys" "$profile/.korvalin/log"
  "$devagent" --keys "$keys" --port 0 --port-file "$profile/.korvalin/korvalin.port" >"$out" 2>&1 &
  agent_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$out" && return 0
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

devagent_stop() {
  if [ -n "${agent_pid:-}" ]; then
    kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
    agent_pid=
  fi
}

# A Linux path as the Windows path Wine programs see it.
windows_path() { local p=$1; echo "Z:${p//\//\\}"; }
