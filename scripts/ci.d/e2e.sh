#!/bin/sh
# Installs the browser driver of the end-to-end tests (playwright-core) from
# the lock file under tests/e2e/browser, before the test suite runs.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo/tests/e2e/browser"
npm ci --no-audit --no-fund
