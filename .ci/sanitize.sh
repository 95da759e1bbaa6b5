#!/usr/bin/env bash
# Builds the tool and every test with clang 14 under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own, and runs the
# whole test suite; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${CODEX_SANITIZE_BUILD_DIR:-build-sanitize}
FLAGS="-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DCODEX_WERROR="${CODEX_WERROR:-ON}" >/dev/null
cmake --build "$BUILD_DIR" -j 2
ctest --test-dir "$BUILD_DIR" --output-on-failure -j 2
