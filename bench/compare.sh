#!/usr/bin/env bash
# Whole-process and throughput figures of the tool, each as a ratio against
# its floor, measured side by side in one run.
#
#   bench/compare.sh [--build-dir DIR] [--rounds N] [--quick]
#
# Builds a Release tool and bench/codex_bench in DIR (default build-bench),
# then measures:
#   1. `status` wall time against `cat config.toml auth.json` on the same
#      provider-mode home: N rounds (default 20) of 10 runs of each with
#      hyperfine -N, the order swapped every round; medians of all runs.
#   2. `status` peak memory against `cat` (maximum resident set size).
#   3. applyManagedConfig, looksManageableConfig and detectMode per line at
#      1,000, 100,000 and 1,000,000 lines (slowest over fastest), and the
#      merge of 100,000 lines against one pass that only splits them.
#   4. The wizard's peak memory on a 50 MiB config.toml against the file size,
#      for a file of tables and for one of plain root keys only.
#   5. status and the wizard on crafted files (bench/slow_shapes.hpp): 16 MiB
#      config.toml texts heavy in string bytes, and auth.json texts at its
#      4 MiB bound and at 64 MiB; each within 1 s of CPU and 200 MB.
# Needs cmake, a C++ compiler, Google Benchmark, hyperfine and GNU time
# (Linux) or the BSD /usr/bin/time (macOS); valgrind, when present, adds
# instruction counts for the start-up comparison.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=build-bench
ROUNDS=20
RSS_RUNS=41
WIZARD_BYTES=$((50 * 1024 * 1024))
while (($#)); do
  case $1 in
    --build-dir) BUILD_DIR=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --quick) ROUNDS=4; RSS_RUNS=11; WIZARD_BYTES=$((5 * 1024 * 1024)); shift ;;
    *) sed -n '5p' "$0" >&2; exit 2 ;;
  esac
done

for tool in cmake hyperfine awk; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is required" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "compare.sh: /usr/bin/time is required (Debian: apt-get install time)" >&2; exit 1; }

JOBS=${CODEX_JOBS:-2}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCODEX_BUILD_TESTS=OFF -DCODEX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target codex-qelvix-config codex_bench >/dev/null
TOOL=$(cd "$BUILD_DIR" && pwd)/codex-qelvix-config
BENCH=$(cd "$BUILD_DIR" && pwd)/bench/codex_bench

WORK=$(mktemp -d "${TMPDIR:-/tmp}/codex-compare.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/nopgrep"

# A home configured by the tool itself, in provider mode. PATH holds no
# pgrep, so the running-app check finds nothing.
wizard() {  # wizard HOME [PREFIX...]: runs PREFIX... env ... the tool
  local home=$1
  shift
  printf '1\nsk-compare-0123456789\nsk-compare-0123456789\n' |
    "$@" env -i HOME="$home" CODEX_QELVIX_CONFIG_HOME="$home" PATH="$WORK/nopgrep" "$TOOL"
}
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
wizard "$HOME_DIR" >/dev/null
CODEX_DIR=$HOME_DIR/.codex
env -i CODEX_QELVIX_CONFIG_HOME="$HOME_DIR" "$TOOL" status | grep -qx 'State: provider' || {
  echo "compare.sh: the measured home is not in provider mode" >&2
  exit 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v limit="$2" -v op="$3" 'BEGIN { ok = op == "<=" ? r <= limit : r < limit; print ok ? "ok" : "OVER" }'; }
report() {  # report LABEL RATIO OP LIMIT DETAIL
  printf '  %-44s %6s  (limit %s %s)  %-4s  %s\n' "$1" "$2" "$3" "$4" "$(verdict "$2" "$4" "$3")" "$5"
}

# Prints every run time (seconds) of the command at index $2 in the
# hyperfine JSON file $1, one a line.
times_of() {
  awk -v want="$2" '
    /"times": \[/ { idx++; inside = (idx - 1 == want); next }
    inside && /\]/ { inside = 0; next }
    inside { gsub(/[ ,]/, ""); if ($0 != "") print }
  ' "$1"
}

echo "Machine: $( (lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1) || sysctl -n machdep.cpu.brand_string), $(getconf _NPROCESSORS_ONLN) cores"
if command -v readelf >/dev/null; then
  echo "Tool: $(LC_ALL=C readelf -h "$TOOL" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p'), needs $(LC_ALL=C readelf -d "$TOOL" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')"
fi
echo "Load before: $(uptime | sed 's/.*load average/load average/')"
echo

# --- 1. Start-up --------------------------------------------------------------
CAT_CMD="cat config.toml auth.json"
STATUS_CMD="$TOOL status"
: >"$WORK/cat.times"
: >"$WORK/status.times"
(
  cd "$CODEX_DIR"
  export CODEX_QELVIX_CONFIG_HOME=$HOME_DIR
  for ((round = 0; round < ROUNDS; round++)); do
    if ((round % 2 == 0)); then order=("$CAT_CMD" "$STATUS_CMD"); else order=("$STATUS_CMD" "$CAT_CMD"); fi
    hyperfine -N --style none --warmup 2 --runs 10 --export-json "$WORK/round.json" "${order[@]}" >/dev/null 2>&1
    if ((round % 2 == 0)); then cat_at=0 status_at=1; else cat_at=1 status_at=0; fi
    times_of "$WORK/round.json" "$cat_at" >>"$WORK/cat.times"
    times_of "$WORK/round.json" "$status_at" >>"$WORK/status.times"
  done
)
cat_ms=$(median <"$WORK/cat.times" | awk '{ printf "%.3f", $1 * 1000 }')
status_ms=$(median <"$WORK/status.times" | awk '{ printf "%.3f", $1 * 1000 }')
runs=$(wc -l <"$WORK/status.times" | tr -d ' ')

echo "Start-up and memory of status (floor: cat config.toml auth.json)"
report "status wall time / cat" "$(ratio "$status_ms" "$cat_ms")" "<=" 1.25 \
  "medians of $runs alternating runs: $status_ms ms / $cat_ms ms"

if command -v valgrind >/dev/null; then
  instructions() {
    (cd "$CODEX_DIR" && CODEX_QELVIX_CONFIG_HOME=$HOME_DIR valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null) |
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
  }
  cat_ir=$(instructions cat config.toml auth.json)
  status_ir=$(instructions "$TOOL" status)
  report "status instructions / cat (callgrind)" "$(ratio "$status_ir" "$cat_ir")" "<=" 1.25 \
    "$status_ir / $cat_ir instructions, loader included"
fi

# --- 2. Peak memory -----------------------------------------------------------
if /usr/bin/time -f %M true >/dev/null 2>&1; then
  max_rss_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
else
  max_rss_kib() { /usr/bin/time -l "$@" 2>&1 >/dev/null | awk '/maximum resident set size/ { print int($1 / 1024) }'; }
fi
: >"$WORK/cat.rss"
: >"$WORK/status.rss"
(
  cd "$CODEX_DIR"
  export CODEX_QELVIX_CONFIG_HOME=$HOME_DIR
  for ((i = 0; i < RSS_RUNS; i++)); do
    max_rss_kib cat config.toml auth.json >>"$WORK/cat.rss"
    max_rss_kib "$TOOL" status >>"$WORK/status.rss"
  done
)
cat_rss=$(median <"$WORK/cat.rss")
status_rss=$(median <"$WORK/status.rss")
report "status max RSS / cat" "$(ratio "$status_rss" "$cat_rss")" "<=" 1.5 \
  "medians of $RSS_RUNS runs: $status_rss KiB / $cat_rss KiB"
echo

# --- 3. Scale -----------------------------------------------------------------
echo "Scale (CPU time per line; floor for the merge: one line-splitting pass)"
# Only the per-line benchmarks: the CSV reporter stops at a run without the
# "lines" counter once one with it has come first.
"$BENCH" --benchmark_filter='^BM_(SplitLines|ApplyManagedConfig|LooksManageableConfig|DetectMode)/' \
  --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.1 --benchmark_format=csv >"$WORK/bench.csv" 2>/dev/null
# name,iterations,real_time,cpu_time,time_unit,...; the rows wanted are
# "BM_<Name>/<lines>_median".
per_line() {  # per_line NAME LINES -> CPU nanoseconds per line
  awk -F, -v row="\"BM_$1/$2_median\"" '
    $1 == row {
      t = $4; unit = $5; gsub(/"/, "", unit)
      f = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9
      printf "%.4f", t * f / lines
    }' lines="$2" "$WORK/bench.csv"
}
for name in ApplyManagedConfig LooksManageableConfig DetectMode SplitLines; do
  a=$(per_line "$name" 1000) b=$(per_line "$name" 100000) c=$(per_line "$name" 1000000)
  spread=$(printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f", hi / lo }')
  report "$name: slowest/fastest ns per line" "$spread" "<=" 1.5 "$a / $b / $c ns at 1k / 100k / 1M lines"
done
merge=$(per_line ApplyManagedConfig 100000)
split=$(per_line SplitLines 100000)
report "merge / line split at 100,000 lines" "$(ratio "$merge" "$split")" "<=" 3 "$merge / $split ns per line"
echo

# --- 4. The wizard on a large config.toml --------------------------------------
echo "Wizard on a large config.toml (floor: the file's size)"
BIG_HOME=$WORK/big
mkdir -p "$BIG_HOME/.codex"
"$BENCH" generate-config "$WIZARD_BYTES" "$BIG_HOME/.codex/config.toml"
size_kib=$(($(wc -c <"$BIG_HOME/.codex/config.toml") / 1024))
start=$(date +%s.%N 2>/dev/null || date +%s)
wizard_rss=$(wizard "$BIG_HOME" max_rss_kib)
end=$(date +%s.%N 2>/dev/null || date +%s)
env -i CODEX_QELVIX_CONFIG_HOME="$BIG_HOME" "$TOOL" status | grep -qx 'State: provider' || {
  echo "compare.sh: the wizard did not configure the large home" >&2
  exit 1
}
report "wizard max RSS / config.toml size" "$(ratio "$wizard_rss" "$size_kib")" "<" 4 \
  "$wizard_rss KiB for $size_kib KiB in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"

# The same size made only of plain root keys: few enough '.', '[' and '{'
# bytes that the wizard also parses the merged text as TOML.
FLAT_HOME=$WORK/flat
mkdir -p "$FLAT_HOME/.codex"
awk -v bytes="$WIZARD_BYTES" 'BEGIN {
  for (i = 0; n < bytes; i++) { line = sprintf("key_%d = \"a value of some length\"", i); print line; n += length(line) + 1 }
}' >"$FLAT_HOME/.codex/config.toml"
rm -rf "${BIG_HOME:?}"
flat_kib=$(($(wc -c <"$FLAT_HOME/.codex/config.toml") / 1024))
start=$(date +%s.%N 2>/dev/null || date +%s)
flat_rss=$(wizard "$FLAT_HOME" max_rss_kib)
end=$(date +%s.%N 2>/dev/null || date +%s)
report "wizard max RSS / size, root keys only" "$(ratio "$flat_rss" "$flat_kib")" "<" 4 \
  "$flat_rss KiB for $flat_kib KiB in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
echo

# --- 5. Crafted files ------------------------------------------------------------
# Whoever can write a home's files chooses their shape: each costs status and
# the wizard at most a second of CPU (user plus system) and 200 MB.
if /usr/bin/time -f %U true >/dev/null 2>&1; then
  # (status exits with 1 on a broken home: the figures count all the same)
  cpu_and_rss() { { /usr/bin/time -f '%U %S %M' "$@" 2>&1 >/dev/null || true; } | tail -1; }
else
  cpu_and_rss() {
    { /usr/bin/time -l "$@" 2>&1 >/dev/null || true; } |
      awk '/ user / { u = $3; s = $5 } /maximum resident set size/ { m = int($1 / 1024) } END { print u, s, m }'
  }
fi
crafted() {  # crafted LABEL HOME: status and the wizard on HOME's files
  local label=$1 home=$2 figures cpu rss
  for run in status wizard; do
    if [[ $run == status ]]; then
      figures=$(cpu_and_rss env -i CODEX_QELVIX_CONFIG_HOME="$home" PATH="$WORK/nopgrep" "$TOOL" status)
    else
      figures=$(wizard "$home" cpu_and_rss)
    fi
    cpu=$(awk '{ printf "%.2f", $1 + $2 }' <<<"$figures")
    rss=$(awk '{ printf "%.0f", $3 / 1024 }' <<<"$figures")
    report "$run CPU s, $label" "$cpu" "<=" 1 "$rss MB (limit 200: $(verdict "$rss" 200 "<="))"
  done
}
echo "Crafted files (limits: 1 s of CPU, 200 MB)"
TOML_BYTES=$((16 * 1024 * 1024 - 64))
for shape in 7 8 9 10; do
  CRAFT=$WORK/craft-toml-$shape
  mkdir -p "$CRAFT/.codex"
  "$BENCH" generate-toml "$shape" "$TOML_BYTES" "$CRAFT/.codex/config.toml"
  crafted "config.toml shape $shape" "$CRAFT"
  rm -rf "$CRAFT"
done
for shape in 0 1 2; do
  for bytes in $(((4 << 20) - 16)) $((64 << 20)); do
    CRAFT=$WORK/craft-auth-$shape
    mkdir -p "$CRAFT/.codex"
    "$BENCH" generate-auth "$shape" "$bytes" "$CRAFT/.codex/auth.json"
    figures=$(cpu_and_rss env -i CODEX_QELVIX_CONFIG_HOME="$CRAFT" PATH="$WORK/nopgrep" "$TOOL" status)
    cpu=$(awk '{ printf "%.2f", $1 + $2 }' <<<"$figures")
    rss=$(awk '{ printf "%.0f", $3 / 1024 }' <<<"$figures")
    report "status CPU s, auth.json shape $shape, $(((bytes + (1 << 20) - 1) >> 20)) MiB" "$cpu" "<=" 1 \
      "$rss MB (limit 200: $(verdict "$rss" 200 "<="))"
    rm -rf "$CRAFT"
  done
done
echo
echo "Load after: $(uptime | sed 's/.*load average/load average/')"
