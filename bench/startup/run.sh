#!/usr/bin/env bash
# Runs the start-up benchmark under a virtual X server: ./run.sh [rounds]
# TARNWICK_BUILD_DIR names the build folder of a test build (default: <repo>/build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec xvfb-run -a node "$here/run.mjs" "$@"
