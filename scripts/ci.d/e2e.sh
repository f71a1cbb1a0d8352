#!/bin/sh
# Installs the browser driver of the end-to-end tests (playwright-core) from
# the lock file of tests/e2e/browser, before the test suite runs. npm works
# in the build tree (<build>/e2e-browser, where the configure step copied
# the package files), never in the source tree.
set -eu
dir=${VELKCGI_BUILD_DIR:?}/e2e-browser
if [ ! -f "$dir/package-lock.json" ]; then
  echo "e2e.sh: $dir/package-lock.json is missing (copied there when the tree is configured)" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "e2e.sh: npm is missing (CI=true): the browser test cannot run" >&2
    exit 1
  fi
  echo "e2e.sh: npm is missing: the browser test will be skipped" >&2
  exit 0
fi
cd "$dir"
npm ci --no-audit --no-fund
