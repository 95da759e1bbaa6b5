# Benchmarks: the codex_bench program (Google Benchmark) under bench/. Not
# built by default; bench/compare.sh turns it on in a build directory of its
# own.
option(CODEX_BUILD_BENCHMARKS "Build the benchmarks under bench/ (needs Google Benchmark)" OFF)
if(CODEX_BUILD_BENCHMARKS)
  add_subdirectory(bench)
endif()
