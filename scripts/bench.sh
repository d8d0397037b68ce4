#!/usr/bin/env bash
# Benchmarks of the token module (bench/pkcs11_bench.cpp): C_Sign and C_GetAttributeValue of a
# 1.2 KB certificate through the loaded module (logging on) against a bare client making the same
# exchange with the same instant-answer agent, C_Sign from 1, 2, 4 and 8 threads, the check of the
# agent's owner, and the bytes each opened session keeps. Prints the table, then the ratios (medians
# of 5 interleaved runs, and of the same pairs timed call by call); then the session soak
# (bench/session_soak.cpp).
#   bash scripts/bench.sh [pkcs11_bench options, e.g. --no-log or --benchmark_filter=...]
# (--against=PATH pairs the module with another build of it in place of the bare exchange, and
# --against-no-log loads that one without a log directory: steadier than two runs on a busy machine.)
# BENCH_BUILD names the build directory (build/native by default). The agent takes the module's
# port 42419, so the run has its own network namespace where the system allows (scripts/isolated).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build/native}
cmake --preset native -B "$build" >/dev/null
cmake --build "$build" -j2 --target pkcs11_bench session_soak
scripts/isolated "$build/bench/pkcs11_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.3 "$@"
# Two million sessions opened and closed: the memory they leave behind.
"$build/bench/session_soak"
