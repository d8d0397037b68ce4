#!/usr/bin/env bash
# The 32-bit KorvalinCLI.exe, which cannot run here: an i386 console program (PE32, Windows CUI)
# that imports nothing but system DLLs (no runtime DLL of the compiler, neither provider).
set -euo pipefail
exe=$1
dump=$(i686-w64-mingw32-objdump -p "$exe")
fail() { echo "$exe: $*" >&2; exit 1; }

grep -q 'file format pei-i386' <<<"$dump" || fail "not a 32-bit x86 image"
grep -Eq '^Magic[[:space:]]+010b' <<<"$dump" || fail "not PE32"
grep -Eq '^Subsystem[[:space:]]+00000003' <<<"$dump" || fail "not a console program"

allowed=" advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll ncrypt.dll "
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u)
[ -n "$imports" ] || fail "no imports found"
for dll in $imports; do
  [[ "$allowed" == *" $dll "* ]] || fail "imports $dll"
done
echo "$exe: PE32 console program importing $(echo $imports)"
