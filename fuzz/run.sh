#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on,
# the libraries instrumented for coverage) and runs each a bounded number of times from its
# committed seed corpus. New inputs go to a scratch folder: the committed corpus never changes.
#
#   fuzz/run.sh                 build into build/fuzz and run each target 20000 times
#   TARNWICK_FUZZ_RUNS=N        runs per target
#   TARNWICK_FUZZ_BUILD=DIR     build folder
# Needs the Debian packages clang-14 and libclang-rt-14-dev (libFuzzer and the sanitizers).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${TARNWICK_FUZZ_RUNS:-20000}"
build="${TARNWICK_FUZZ_BUILD:-$root/build/fuzz}"
targets=(request_decoders dispatcher channel relay_answers)

if ! command -v clang++-14 >/dev/null; then
    echo "fuzz/run.sh: clang++-14 is missing (Debian: clang-14 libclang-rt-14-dev)" >&2
    exit 1
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DTARNWICK_SANITIZE=ON -DTARNWICK_FUZZ=ON -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_APP=OFF \
    >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
    echo "== fuzz $target ($runs runs)"
    mkdir -p "$scratch/$target"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/fuzz/${target}_fuzz" -runs="$runs" -seed=1 -timeout=30 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/fuzz/" \
        "$scratch/$target" "$root/fuzz/corpus/$target"
done
echo "fuzz: ${#targets[@]} passed, 0 failed"
