#!/usr/bin/env bash
# Inspects a built KorvalinKSP.dll without running it (the 32-bit build cannot run here):
#   inspect_dll.sh OBJDUMP DLL FORMAT
# FORMAT is objdump's file format: pei-i386 or pei-x86-64. Checks the machine type, that the only
# export is GetKeyStorageInterface (undecorated), that only system DLLs are imported, and in the
# 32-bit build that the export and every table entry are __stdcall (WINAPI): a function of another
# convention would unbalance CNG's stack at its first call.
set -euo pipefail
objdump=$1 dll=$2 format=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

"$objdump" -f "$dll" | grep -q "file format $format\$" || fail "$dll is not $format"

headers=$("$objdump" -p "$dll")
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^\s*\[ *[0-9]*\] //p')
[ "$exports" = "GetKeyStorageInterface" ] || fail "exports are [$exports], not exactly GetKeyStorageInterface"

imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
for name in $imports; do
  case "$name" in
    kernel32.dll|msvcrt.dll|ws2_32.dll|advapi32.dll|bcrypt.dll|ncrypt.dll|user32.dll|ntdll.dll) ;;
    *) fail "imports $name, which is not a system DLL" ;;
  esac
done

if [ "$format" = pei-i386 ]; then
  symbols=$("$objdump" -t "$dll" | awk '{print $NF}')
  entries=$(grep -cE '^__Z[0-9]+KorvalinKSP[A-Za-z]+.*@[0-9]+$' <<<"$symbols" || true)
  [ "$entries" -ge 26 ] || fail "only $entries KorvalinKSP entry points are __stdcall (26 expected)"
  if grep -E '^__Z[0-9]+KorvalinKSP' <<<"$symbols" | grep -vE '@[0-9]+$' | grep -q .; then
    fail "KorvalinKSP functions without __stdcall decoration: $(grep -E '^__Z[0-9]+KorvalinKSP' <<<"$symbols" | grep -vE '@[0-9]+$' | tr '\n' ' ')"
  fi
  first_ret=$("$objdump" -d --disassemble='_GetKeyStorageInterface@12' "$dll" | grep -m1 -E '\sret' || true)
  grep -q 'ret *\$0xc' <<<"$first_ret" || fail "GetKeyStorageInterface does not return with ret \$0xc: $first_ret"
fi
echo "OK: $dll ($format) exports GetKeyStorageInterface only, imports: $(echo $imports)"
