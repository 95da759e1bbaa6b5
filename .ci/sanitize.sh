#!/usr/bin/env bash
# Builds the tool and every test with clang 14 under AddressSanitizer and
# UndefinedBehaviorSanitizer (the sanitize preset of CMakePresets.json: the dev
# preset with clang 14 and warnings as errors), in build-sanitize/, and runs
# the whole test suite; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset sanitize -DCODEX_WERROR="${CODEX_WERROR:-ON}" >/dev/null
cmake --build --preset sanitize -j 2
ctest --preset sanitize -j 2
