#!/bin/sh
# npm ci in the working directory, with npm's progress and errors on the terminal. Where the
# npm registry can't be reached, it fails within a minute and says so, instead of waiting for
# npm's default time-outs and retries (several minutes in silence).
#
# Usage: npm-ci.sh <npm>
set -u
npm=$1

# 15 s per request, one retry after a second or two: about 35 s at most without an answer.
if "$npm" ci --no-audit --no-fund --fetch-timeout=15000 --fetch-retries=1 \
  --fetch-retry-mintimeout=1000 --fetch-retry-maxtimeout=2000; then
  exit 0
fi
registry=$("$npm" config get registry 2>/dev/null || echo "the npm registry")
if ! "$npm" ping --fetch-timeout=5000 --fetch-retries=0 >/dev/null 2>&1; then
  echo "npm-ci: the npm registry $registry can't be reached (no answer within 15 s), so the" \
    "dashboard's packages can't be installed in $(pwd). Check the network, or name a reachable" \
    "registry or mirror: npm config set registry <address> (or npm_config_registry=<address>)." >&2
else
  echo "npm-ci: npm ci failed in $(pwd) (see npm's messages above)" >&2
fi
exit 1
