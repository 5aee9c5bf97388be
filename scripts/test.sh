#!/usr/bin/env bash
# Sets up, builds and runs every test suite: native (plain and sanitized, the relay queues also
# under ThreadSanitizer), interface modules, the browser edition in Chromium and the desktop app
# under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
sudo_if_needed() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
sudo_if_needed bash scripts/setup.sh

jobs="$(nproc)"
# Each stage says when it starts, so a slow or stuck one shows in the log.
stage() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
# A stuck test fails its stage with its name in the log instead of running out the clock.
bounded() { timeout -k 30s "$@"; }
build="$root/build/test"
asan="$root/build/asan"

stage "native build (test build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TEST_BUILD=ON >/dev/null
cmake --build "$build" -j "$jobs"

stage "native tests"
ctest --test-dir "$build" -L native --output-on-failure --no-tests=error -j "$jobs"

stage "native tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_APP=OFF >/dev/null
cmake --build "$asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$asan" -L native --output-on-failure --no-tests=error -j "$jobs"

stage "relay queue tests with ThreadSanitizer"
# The queues' worker threads, run by their unit tests and by the core host under the queue suites.
tsan="$root/build/tsan"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE_THREADS=ON \
  -DTARNWICK_BUILD_APP=OFF -DTARNWICK_TEST_BUILD=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target transfer_queue_tests native_upload_tests \
  native_download_tests relay_http_tests tarnwick_core_host
races="$(mktemp -d)"
# A report ends the process that saw it; one seen at a core host's exit only leaves its log.
export TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/native/tsan.supp log_path=$races/race"
for suite in transfer_queue/transfer_queue_tests native_upload/native_upload_tests \
  native_download/native_download_tests relay_http_tests; do
  bounded 10m "$tsan/tests/native/$suite" --gtest_brief=1
done
TARNWICK_CORE_HOST="$tsan/tests/native/core_host/tarnwick_core_host" bounded 15m node --test --test-timeout=300000 tests/web/relay_queue/
unset TSAN_OPTIONS
if compgen -G "$races/race.*" >/dev/null; then cat "$races"/race.*; exit 1; fi

stage "decoder, dispatcher and relay answer fuzzing (bounded)"
bounded 10m bash fuzz/run.sh

stage "interface module tests and the loopback server"
TARNWICK_CORE_HOST="$build/tests/native/core_host/tarnwick_core_host" bounded 20m node --test --test-timeout=300000 tests/web/ tests/server/

stage "browser edition (Chromium)"
bounded 25m node --test --test-timeout=600000 tests/e2e/browser/

stage "desktop app (WebKitWebDriver under Xvfb)"
TARNWICK_BUILD_DIR="$build" bounded 25m xvfb-run -a -s "-screen 0 1600x1200x24" node --test --test-concurrency=1 --test-timeout=600000 tests/e2e/desktop/
