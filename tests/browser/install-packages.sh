#!/bin/sh
# Installs the browser tests' npm packages, exactly as package-lock.json
# pins them (npm ci checks each package's integrity), once per lock file.
# Chromium is Debian's; npm downloads no browser.
set -eu
cd "$(dirname "$0")"
if [ -f node_modules/.installed-lock ] && cmp -s package-lock.json node_modules/.installed-lock; then
    exit 0
fi
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --no-audit --no-fund --ignore-scripts
cp package-lock.json node_modules/.installed-lock
