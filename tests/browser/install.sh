#!/usr/bin/env bash
# Installs playwright-core for the live page's browser drivers into DIR
# (from the npm cache or the npm registry; never a browser of its own).
# Exit 0 when it is there, 1 (with npm's words) when it cannot be.
# usage: install.sh DIR
set -uo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cmp -s "$here/package-lock.json" "$dir/package-lock.json" && [ -d "$dir/node_modules/playwright-core" ] && exit 0
cp "$here/package.json" "$here/package-lock.json" "$dir/"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1
if ! (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund >npm.log 2>&1); then
    cat "$dir/npm.log" >&2
    rm -f "$dir/package-lock.json"
    exit 1
fi
