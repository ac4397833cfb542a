#!/usr/bin/env bash
# Runs one fuzz target from the seed corpus with a fresh working corpus:
#   run_target.sh FUZZ_BIN TARGET [libFuzzer options...]
# Inputs that crash are kept under FUZZ_BIN/work/TARGET/artifacts.
set -euo pipefail
bin=$1 target=$2
shift 2
work=$bin/work/$target
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# Longest input worth mutating: a gps input is its header and one window.
case $target in
    fuzz_gps) max_len=260 ;;
    fuzz_str2num) max_len=64 ;;
    *) max_len=512 ;;
esac
cat "$bin/seeds/origin.txt"
exec "$bin/$target" -max_len=$max_len -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@" \
    "$work/corpus" "$bin/seeds/${target#fuzz_}"
