#!/usr/bin/env bash
# Runs clang-tidy 14 with the repository's .clang-tidy over the tool's own
# sources (cmd/ and internal/), from the compile commands of a configured,
# unbuilt release preset in build-tidy/; any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=$(command -v run-clang-tidy-14 || true)
[[ -n $tidy ]] || { echo "tidy: run-clang-tidy-14 not found (Debian: clang-tidy-14, which ./dev installs)" >&2; exit 1; }
cmake --preset release -B build-tidy -DCODEX_BUILD_TESTS=OFF >/dev/null
"$tidy" -clang-tidy-binary "$(command -v clang-tidy-14)" -p build-tidy -j "${CODEX_JOBS:-2}" -quiet \
  "$PWD/cmd/.*\\.cpp\$" "$PWD/internal/codex/.*\\.cpp\$"
