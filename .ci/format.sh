#!/usr/bin/env bash
# Checks that every C++ source under cmd/, internal/, tests/, bench/ and fuzz/
# is laid out as .clang-format says, with clang-format 14 (another version
# lays out some lines differently). Lists the files that are not and fails.
# To fix them: clang-format-14 -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-}
if [[ -z $format ]]; then
  if command -v clang-format-14 >/dev/null; then
    format=clang-format-14
  elif command -v clang-format >/dev/null && clang-format --version | grep -q 'version 14\.'; then
    format=clang-format
  else
    echo "format: clang-format 14 not found (Debian: clang-format-14, which ./dev installs)" >&2
    exit 1
  fi
fi

mapfile -t files < <(git ls-files -- 'cmd/*.cpp' 'cmd/*.hpp' 'internal/*.cpp' 'internal/*.hpp' \
  'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
status=0
for f in "${files[@]}"; do
  if ! "$format" --dry-run --Werror "$f" 2>/dev/null; then
    echo "format: $f is not formatted" >&2
    status=1
  fi
done
exit "$status"
