#!/usr/bin/env bash
# Runs the desktop end-to-end suite under a virtual X server.
# TARNWICK_BUILD_DIR names the build folder of a test build (default: <repo>/build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec xvfb-run -a node --test "$here/"
