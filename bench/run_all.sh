#!/usr/bin/env bash
# Every benchmark in one command, and one table of figures.
#
# Usage: bench/run_all.sh [--no-build] [--no-tests] [--no-speed] [--jobs N]
#
#   --no-build   use the build trees as they are (default: configure when
#                needed and build both)
#   --no-tests   leave out the test suite's wall time (saves a few minutes)
#   --no-speed   leave out bench/speed.sh (saves about ten minutes)
#   --jobs N     benchmarks run at once (default and most 8)
#
# Trees: build/bench-arm (the flash image) and build/bench (host, with
# VNX_IMAGE_DIR pointing at build/bench-arm); override with BENCH_BUILD and
# BENCH_ARM_BUILD. Raw outputs go to $BENCH_BUILD/results/. The table goes to
# standard output and, as Markdown with the date, the machine and the commit,
# to bench/RESULTS.md. Progress goes to standard error. The test suite runs
# first, alone, then bench/speed.sh, alone; then the benches run in
# parallel. A full run takes about a quarter of an hour, most of it the
# emulator's exact course in speed.sh (near real time, 350 simulated s).
#
# Figures: flash and static RAM by component; deepest stack use of each
# processor mode and the RAM headroom; the cost of crossTrack on the chip;
# the guidance period and the delay from a GGA sentence to the steering
# burst, from the logic trace; the software serial's tolerance of GPS rate
# error and the timing of the steering line's edges; the simulator's speed
# and the test suite's wall time; the course on both targets and with noise.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BENCH_BUILD:-build/bench}
armbuild=${BENCH_ARM_BUILD:-build/bench-arm}
do_build=1 do_tests=1 do_speed=1 maxj=8
while [ $# -gt 0 ]; do
    case $1 in
    --no-build) do_build=0 ;;
    --no-tests) do_tests=0 ;;
    --no-speed) do_speed=0 ;;
    --jobs) maxj=${2:?--jobs needs a number}; shift ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run_all: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done
[ "$maxj" -ge 1 ] 2>/dev/null && [ "$maxj" -le 8 ] || { echo "run_all: --jobs is 1 to 8" >&2; exit 2; }

t0=$(date +%s.%N)
# Whole seconds from a start time (date +%s.%N) to now.
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }'; }
since() { elapsed "$t0"; }
say() { echo "[run_all +$(since)s] $*" >&2; }

# shellcheck source=../tools/deps.sh
. tools/deps.sh
vnx_ensure_packages python3
py=/usr/bin/python3

if [ "$do_build" = 1 ]; then
    say "building the flash image in $armbuild and the host tree in $build"
    { [ -f "$armbuild/CMakeCache.txt" ] || cmake --preset arm -B "$armbuild"; } >/dev/null &&
        cmake --build "$armbuild" -j8 >/dev/null &&
        { [ -f "$build/CMakeCache.txt" ] || cmake --preset host -B "$build" -DVNX_IMAGE_DIR="$root/$armbuild"; } >/dev/null &&
        cmake --build "$build" -j8 >/dev/null || { say "build failed"; exit 1; }
fi
navsim=$build/tools/navsim
elf=$armbuild/firmware.elf
for f in "$navsim" "$build/bench/course_probe" "$build/bench/crosstrack_cost" "$build/bench/serial_tolerance" "$elf" \
    "$armbuild/firmware.map"; do
    [ -e "$f" ] || { say "missing $f (build first, or drop --no-build)"; exit 1; }
done
image_dir=$(sed -n 's/^VNX_IMAGE_DIR:PATH=//p' "$build/CMakeCache.txt")
[ "$(realpath -m "$image_dir")" = "$(realpath -m "$armbuild")" ] ||
    say "note: $build takes its image from $image_dir, not $armbuild; navsim --target arm runs that one"

R=$build/results
rm -rf "$R"
mkdir -p "$R/running"
# What is measured: the commit built, and whether the tree differed from it.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=0
git diff --quiet HEAD -- 2>/dev/null || dirty=1
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# The test suite alone, before the load of the benches.
if [ "$do_tests" = 1 ]; then
    say "test suite: ctest --test-dir $build -j8"
    ts=$(date +%s.%N)
    ctest --test-dir "$build" -j8 >"$R/ctest.out" 2>&1
    rc=$?
    wall=$(elapsed "$ts")
    result=$(grep -E 'tests passed' "$R/ctest.out" | tail -n 1)
    printf 'wall_s %s\nresult %s\nrc %s\n' "$wall" "${result:-see ctest.out}" "$rc" >"$R/ctest.summary"
    say "test suite: $wall s, ${result:-exit $rc}"
fi

# The simulator's speed, also alone.
if [ "$do_speed" = 1 ]; then
    say "simulator speed: bench/speed.sh (about ten minutes)"
    bench/speed.sh "$build" "$R/speed" >"$R/speed.md" 2>"$R/speed.err" || say "speed: see $R/speed.err"
fi

# A pool of at most $maxj jobs; each writes NAME.out and NAME.err.
heartbeat=
running() { jobs -rp | grep -cvx "${heartbeat:-none}"; }
job() {
    local name=$1
    shift
    while [ "$(running)" -ge "$maxj" ]; do wait -n; done
    say "start $name"
    (
        s=$(date +%s.%N)
        touch "$R/running/$name"
        "$@" >"$R/$name.out" 2>"$R/$name.err"
        rc=$?
        rm -f "$R/running/$name"
        echo "[run_all +$(since)s] done $name (exit $rc, $(elapsed "$s") s)" >&2
    ) &
}
(
    while sleep 60; do
        left=$(ls "$R/running" 2>/dev/null | tr '\n' ' ')
        [ -n "$left" ] && echo "[run_all +$(since)s] running: $left" >&2
    done
) &
heartbeat=$!

# The long emulator runs first.
job nav-arm "$navsim" --quiet --target arm --console "$R/nav-arm.txt" --vcd "$R/nav-arm.vcd" --steering "$R/nav-arm.csv"
job speed-arm "$navsim" --quiet --target arm --console "$R/speed-arm.txt"
job probe-arm "$build/bench/course_probe" --target arm
job probe-arm-console "$build/bench/course_probe" --target arm --console-input
job inject "$navsim" --quiet --target arm --console "$R/inject.txt" --seconds 100 \
    --inject undef@20 --inject pabort@40 --inject dabort@60 --inject spurious-irq@80
job tol-arm "$build/bench/serial_tolerance" --target arm 2000
job nav-host "$navsim" --quiet --console "$R/nav-host.txt" --vcd "$R/nav-host.vcd" --steering "$R/nav-host.csv" \
    --track "$R/course.svg"
job speed-host "$navsim" --quiet --console "$R/speed-host.txt"
job probe-host "$build/bench/course_probe" --target host
job swi "$navsim" --quiet --target arm --console "$R/swi.txt" --seconds 12 --inject swi@10
for seed in 1 2 3; do
    job "noise$seed" "$navsim" --quiet --console "$R/noise$seed.txt" --gps-noise 3 --compass-noise 5 --seed "$seed"
done
job tol-host "$build/bench/serial_tolerance" 2000
job sweep "$build/bench/crosstrack_cost" "$elf"
job footprint "$py" bench/footprint.py "$armbuild/firmware.map" "$elf"
while [ "$(running)" -gt 0 ]; do wait -n; done
kill "$heartbeat" 2>/dev/null
wait "$heartbeat" 2>/dev/null

say "decoding the logic traces"
for target in host arm; do
    "$py" bench/trace_figures.py "$R/nav-$target.vcd" >"$R/trace-$target.out" 2>"$R/trace-$target.err" ||
        say "trace of $target: see $R/trace-$target.err"
done
if cmp -s "$R/speed-host.txt" "$R/speed-arm.txt"; then same=1; else same=0; fi
printf 'identical %s\nbytes %s\n' "$same" "$(wc -c <"$R/speed-host.txt")" >"$R/consoles.out"

{
    echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "commit $commit"
    echo "dirty $dirty"
    echo "load_start $load_start"
    echo "load_end $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "cores $(nproc)"
    echo "jobs $maxj"
    echo "wall_s $(since)"
} >"$R/meta.out"
"$py" bench/report.py "$R" bench/RESULTS.md
say "all done in $(since) s; table in bench/RESULTS.md, raw outputs in $R"
