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
