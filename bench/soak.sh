#!/usr/bin/env bash
# Soak: the course, then hours of holding at the last waypoint, with faults on
# the GPS line and the encoder, on the host build and on the emulator at once.
# Each run ends with navsim's check (one power-up, index in the table, bursts
# of 0..55, every position one the receiver sent); the emulator's also gives
# the deepest stack use of each mode, to hold against a short run's.
# Ctrl-C ends both early, and each still prints its summary and check.
# Usage: bench/soak.sh [HOST_HOURS [ARM_HOURS [BUILD_DIR]]]   (default 6 1 build/host)
set -euo pipefail
host_h=${1:-6}
arm_h=${2:-1}
build=${3:-build/host}
navsim=$build/tools/navsim
out=${VNX_SOAK_OUT:-$build/soak}
mkdir -p "$out"
faults=(--gps-bit-errors 0.001 --gps-garbage --encoder-noise --soak --quiet)
seconds() { awk -v h="$1" 'BEGIN { printf "%d", h * 3600 }'; }

run() {  # name, args...
    local name=$1; shift
    local code=0
    /usr/bin/time -f "%e" -o "$out/$name.time" "$navsim" --console "$out/$name.txt" --steering "$out/$name.csv" \
        "$@" 2>"$out/$name.err" || code=$?
    echo "== $name: exit $code, $(cat "$out/$name.time") s real"
    grep -E 'check:|stack: deepest|simulated s in' "$out/$name.err" || true
}

echo "soak: host $host_h h (+3 % rate error), emulator $arm_h h (-3 %), short emulator run of 60 s; files in $out" >&2
run arm-short --target arm "${faults[@]}" --gps-rate-error -3 --seconds 60 &
run host --seconds "$(seconds "$host_h")" "${faults[@]}" --gps-rate-error 3 &
run arm --target arm --seconds "$(seconds "$arm_h")" "${faults[@]}" --gps-rate-error -3 &
trap 'kill -INT $(jobs -p) 2>/dev/null; wait' INT
wait
