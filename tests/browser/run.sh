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

mkdir -p "$dir"
if ! cmp -s "$here/package-lock.json" "$dir/package-lock.json" || [ ! -d "$dir/node_modules/playwright-core" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$dir/"
    export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1
    if ! (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund >npm.log 2>&1); then
        cat "$dir/npm.log"
        rm -f "$dir/package-lock.json"
        skip "npm could not install playwright-core from its cache or the npm registry"
    fi
fi
VNX_NAVSIM=$navsim VNX_NODE_MODULES=$dir/node_modules VNX_CHROMIUM=$chromium VNX_SCREENSHOT=$dir/live.png \
    exec node --test "$here/live.test.mjs"
