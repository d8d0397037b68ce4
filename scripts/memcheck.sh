#!/usr/bin/env bash
# Runs every native GoogleTest executable of a build once under valgrind's memcheck: any invalid
# access, use of an undefined value or leak (definite, indirect or possible) fails the run.
#   bash scripts/memcheck.sh BUILD_DIR
# Not run here: the ctest entries that are shell scripts around outside programs (pkcs11-tool,
# openssl, the libp11 engine, devagent's command line), whose own memory is not ours to check.
# Nor the development agent's own tests (devagent_test): a test tool, not a module, whose key
# generations take minutes under valgrind.
# Tests that use the agent's fixed port run in their own network namespace (scripts/isolated).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}

mapfile -t tests < <(find "$build" -type f -executable -name '*_test' ! -name devagent_test | sort)
[ ${#tests[@]} -gt 0 ] || { echo "no test executables in $build" >&2; exit 1; }

failed=()
for test in "${tests[@]}"; do
  log="$test.memcheck.log"
  started=$(date +%s)
  if scripts/isolated valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
       --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
       --track-origins=yes --log-file="$log" "$test" --gtest_brief=1 >"$test.memcheck.out" 2>&1; then
    echo "memcheck clean: $(basename "$test") ($(( $(date +%s) - started )) s)"
  else
    echo "memcheck FAILED: $(basename "$test") (valgrind log: $log)"
    grep -E "^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|.*definitely|.*indirectly|.*possibly| +at | +by )" "$log" | head -40 || true
    tail -20 "$test.memcheck.out"
    failed+=("$(basename "$test")")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "memcheck failed: ${failed[*]}"; exit 1; }
