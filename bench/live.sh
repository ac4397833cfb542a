#!/usr/bin/env bash
# The live page's cost to the simulation: each run as fast as it goes,
# without the page and with it open in Debian's chromium (best of RUNS,
# default 3). A ratio of 1 is no cost; the page must keep it above 0.5.
# usage: bench/live.sh [RUNS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${2:-build/host}
[ -x "$build/tools/navsim" ] || { echo "live: no $build/tools/navsim (build the host preset first)" >&2; exit 1; }
tests/browser/install.sh "$build/browser" || { echo "live: playwright-core could not be installed" >&2; exit 1; }
exec node bench/live_bench.mjs "$build/tools/navsim" "$build/browser/node_modules" "$runs"
