#!/usr/bin/env bash
# Long fuzz runs: each target for RUNS inputs (default 10,000,000), in
# libFuzzer's fork mode with VNX_FUZZ_JOBS processes (default: the cores, at
# most 8), from the seed corpus, with a fresh seed. Prints per target the
# inputs executed, the time, the coverage (cov: edges, ft: features, from
# libFuzzer's final stats) and the crashes found; exits non-zero on a crash.
#   bench/fuzz.sh [RUNS]
# Logs and crash inputs: build/fuzz/work/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${VNX_FUZZ_JOBS:-$((cores < 8 ? cores : 8))}
bin=$PWD/build/fuzz

cmake -DVNX_SOURCE="$PWD" -DFUZZ_BIN="$bin" -DLOG_DIR="$PWD/../shared/nmea-logs" -P fuzz/setup.cmake

mkdir -p "$bin/work"
printf '%-14s %12s %9s %6s %7s %8s %s\n' target inputs seconds cov ft crashes seed
failed=0
for target in fuzz_gps fuzz_str2num fuzz_output; do
    log=$bin/work/$target.log
    start=$(date +%s.%N)
    rc=0
    bash fuzz/run_target.sh "$bin" "$target" -fork="$jobs" -runs="$runs" >"$log" 2>&1 || rc=$?
    end=$(date +%s.%N)
    # Fork mode's progress lines: "#INPUTS: cov: C ft: F corp: N exec/s E oom/timeout/crash: O/T/K ...".
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
    inputs=$(sed -nE 's/^INFO: fuzzed for ([0-9]+) iterations.*/\1/p' "$log" | tail -1)
    [ -n "$inputs" ] || inputs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
    crashes=$(sed -nE 's#.*oom/timeout/crash: [0-9]+/[0-9]+/([0-9]+).*#\1#p' <<<"$last")
    found=$(find "$bin/work/$target/artifacts" -type f | wc -l)
    [ "${crashes:-0}" -ge "$found" ] || crashes=$found
    seed=$(sed -nE 's/^INFO: Seed: ([0-9]+).*/\1/p' "$log" | head -1)
    printf '%-14s %12s %9.1f %6s %7s %8s %s\n' "$target" "${inputs:-?}" "$(awk "BEGIN { print $end - $start }")" \
        "${cov:-?}" "${ft:-?}" "${crashes:-?}" "${seed:-?}"
    if [ "$rc" -ne 0 ] || [ "${crashes:-1}" -ne 0 ]; then
        echo "  $target failed (exit $rc); log: $log; inputs: $bin/work/$target/artifacts" >&2
        failed=1
    fi
done
exit $failed
