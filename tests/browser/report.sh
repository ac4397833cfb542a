#!/usr/bin/env bash
# The campaign report's browser test, as CTest runs it: the smoke campaign
# run and merged, then its report.html opened in Debian's chromium through
# playwright-core (tests/browser/install.sh). Skips, with exit code 77,
# where GNU parallel, node, npm or chromium is missing.
# usage: report.sh CAMPAIGN SOURCE_DIR BUILD_DIR
set -uo pipefail
campaign=$1 src=$2 dir=$3
here=$(cd "$(dirname "$0")" && pwd)
chromium=${VNX_CHROMIUM:-/usr/bin/chromium}

skip() { echo "skipped: $*"; exit 77; }
command -v parallel >/dev/null || skip "GNU parallel is not installed (apt-get install parallel)"
command -v node >/dev/null || skip "no node on the PATH (apt-get install nodejs npm)"
command -v npm >/dev/null || skip "no npm on the PATH (apt-get install npm)"
[ -x "$chromium" ] || skip "no browser at $chromium (apt-get install chromium)"
"$here/install.sh" "$dir" || skip "npm could not install playwright-core from its cache or the npm registry"

out=$dir/campaign-report
rm -rf "$out"
"$campaign" run "$src/examples/campaigns/smoke.toml" --out "$out" -j 2 2>"$dir/campaign-report.err" ||
    { cat "$dir/campaign-report.err"; exit 1; }
"$campaign" merge "$out" >/dev/null || { echo "merge failed"; exit 1; }
VNX_REPORT=$out/report.html VNX_NODE_MODULES=$dir/node_modules VNX_CHROMIUM=$chromium \
    VNX_SCREENSHOT=$dir/campaign-report.png exec node --test "$here/report.test.mjs"
