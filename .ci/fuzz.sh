#!/usr/bin/env bash
# Fuzzes the config.toml merge, the auth.json check and the JSON writer with
# libFuzzer (clang 14, AddressSanitizer and UndefinedBehaviorSanitizer) for a
# bounded time each, then runs every saved input of fuzz/corpus/ once as a
# regression test. New inputs go to a scratch folder, not into the sources.
#   FUZZ_SECONDS  seconds per target (default 20)
#   FUZZ_SEED     libFuzzer's random seed (default 1, so that a failure in CI
#                 can be replayed; 0 lets libFuzzer pick one)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${CODEX_FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
SEED=${FUZZ_SEED:-1}
TARGETS=(merge auth json_writer)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCODEX_FUZZ=ON -DCODEX_BUILD_TESTS=OFF -DCODEX_FAULT_INJECTION=OFF -DCODEX_WERROR="${CODEX_WERROR:-ON}" >/dev/null
cmake --build "$BUILD_DIR" -j 2 --target "${TARGETS[@]/#/codex_fuzz_}" >/dev/null

status=0
for t in "${TARGETS[@]}"; do
  bin="$BUILD_DIR/codex_fuzz_$t"
  seeds="fuzz/corpus/$t"
  # The saved corpus first: every input once, as a regression test.
  if ! "$bin" -runs=0 "$seeds" >"$BUILD_DIR/regress_$t.log" 2>&1; then
    echo "fuzz: $t fails on its saved corpus" >&2
    tail -n 30 "$BUILD_DIR/regress_$t.log" >&2
    status=1
    continue
  fi
  work="$BUILD_DIR/corpus_$t"
  mkdir -p "$work"
  if ! "$bin" -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -seed="$SEED" -print_final_stats=1 \
      -artifact_prefix="$BUILD_DIR/$t-" "$work" "$seeds" >"$BUILD_DIR/fuzz_$t.log" 2>&1; then
    echo "fuzz: $t found a failing input (saved as $BUILD_DIR/$t-*)" >&2
    tail -n 40 "$BUILD_DIR/fuzz_$t.log" >&2
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD_DIR/fuzz_$t.log")
  echo "fuzz: $t ran clean, $runs executions in ${SECONDS_PER_TARGET}s" >&2
done
exit "$status"
