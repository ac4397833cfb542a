#!/usr/bin/env bash
# The live page's browser test, as CTest runs it: installs playwright-core
# (from the npm cache or the npm registry, never a browser of its own) into
# the build folder and runs the test against Debian's chromium. Skips, with
# exit code 77, where node, npm or chromium is missing.
# usage: run.sh NAVSIM BUILD_DIR
set -uo pipefail
navsim=$1 dir=$2
here=$(cd "$(dirname "$0")" && pwd)
chromium=${VNX_CHROMIUM:-/usr/bin/chromium}

skip() { echo "skipped: $*"; exit 77; }
command -v node >/dev/null || skip "no node on the PATH (apt-get install nodejs npm)"
command -v npm >/dev/null || skip "no npm on the PATH (apt-get install npm)"
[ -x "$chromium" ] || skip "no browser at $chromium (apt-get install chromium)"

"$here/install.sh" "$dir" || skip "npm could not install playwright-core from its cache or the npm registry"
VNX_NAVSIM=$navsim VNX_NODE_MODULES=$dir/node_modules VNX_CHROMIUM=$chromium VNX_SCREENSHOT=$dir/live.png \
    exec node --test "$here/live.test.mjs"
