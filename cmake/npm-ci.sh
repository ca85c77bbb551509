#!/bin/sh
# npm ci in the working directory, with npm's progress and errors on the terminal. Where the
# npm registry can't be reached, it says so within a minute instead of waiting in silence for
# npm's own time-outs (several minutes): packages that npm's cache holds still install then.
#
# Usage: npm-ci.sh <npm>
set -u
npm=$1

# Does the registry answer? A hard limit of 20 s: npm's own time-outs don't cover a registry
# that swallows every packet.
if timeout -k 5 20 "$npm" ping --fetch-retries=0 >/dev/null 2>&1; then
  exec "$npm" ci --no-audit --no-fund
fi
registry=$("$npm" config get registry 2>/dev/null || echo "the npm registry")
echo "npm-ci: the npm registry $registry doesn't answer (20 s); trying npm's cache alone" >&2
if "$npm" ci --no-audit --no-fund --offline; then
  exit 0
fi
echo "npm-ci: the npm registry $registry can't be reached, and npm's cache lacks packages, so" \
  "the packages of $(pwd) can't be installed. Check the network, or name a reachable registry" \
  "or mirror: npm config set registry <address> (or npm_config_registry=<address>)." >&2
exit 1
