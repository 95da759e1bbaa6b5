// Throughput of the config.toml passes against the floor of one pass that
// only splits the same bytes into lines.
//
//   codex_bench [google-benchmark flags]      run the benchmarks
//   codex_bench generate-config BYTES PATH    write a generated config.toml
//                                             of at least BYTES bytes
//   codex_bench generate-toml SHAPE BYTES PATH    a slow config.toml shape
//   codex_bench generate-auth SHAPE BYTES PATH    a slow auth.json shape
#include <unistd.h>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/generated_config.hpp"
#include "bench/slow_shapes.hpp"
#include "internal/codex/auth_json.hpp"
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"
#include "internal/codex/types.hpp"

namespace {

// One text per size, made once and shared by every benchmark of that size.
const std::string& configOfLines(size_t lines) {
    static std::map<size_t, std::string> texts;
    auto it = texts.find(lines);
    if (it == texts.end()) it = texts.emplace(lines, codex::bench::generateConfig(lines)).first;
    return it->second;
}

void setCounters(benchmark::State& state, const std::string& text, size_t lines) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(lines));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["lines"] = static_cast<double>(lines);
}

// The floor: every line of the text as a view, found the way the passes under
// test find them, and nothing else done with it.
void BM_SplitLines(benchmark::State& state) {
    const size_t lines = static_cast<size_t>(state.range(0));
    const std::string& text = configOfLines(lines);
    for (auto _ : state) {
        const std::string_view all(text);
        size_t pos = 0;
        for (;;) {
            const size_t nl = all.find('\n', pos);
            std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            benchmark::DoNotOptimize(line);
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
    }
    setCounters(state, text, lines);
}

void BM_ApplyManagedConfig(benchmark::State& state) {
    const size_t lines = static_cast<size_t>(state.range(0));
    const std::string& text = configOfLines(lines);
    for (auto _ : state) {
        std::string merged = codex::applyManagedConfig(text, codex::ModeProvider);
        benchmark::DoNotOptimize(merged.data());
    }
    setCounters(state, text, lines);
}

void BM_LooksManageableConfig(benchmark::State& state) {
    const size_t lines = static_cast<size_t>(state.range(0));
    const std::string& text = configOfLines(lines);
    bool manageable = false;
    for (auto _ : state) {
        manageable = codex::looksManageableConfig(text);
        benchmark::DoNotOptimize(manageable);
    }
    if (!manageable) state.SkipWithError("the generated text must be manageable, or the scan stops early");
    setCounters(state, text, lines);
}

void BM_DetectMode(benchmark::State& state) {
    const size_t lines = static_cast<size_t>(state.range(0));
    const std::string& text = configOfLines(lines);
    codex::ConfigMode mode = codex::ModeNone;
    for (auto _ : state) {
        codex::ModeDetection detection = codex::detectMode(text);
        mode = detection.Mode;
        benchmark::DoNotOptimize(detection);
    }
    if (mode != codex::ModeProvider) state.SkipWithError("the generated text must read as provider mode");
    setCounters(state, text, lines);
}

constexpr int64_t kSizes[] = {1'000, 100'000, 1'000'000};

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : kSizes) b->Arg(n);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SplitLines)->Apply(sizes);
BENCHMARK(BM_ApplyManagedConfig)->Apply(sizes);
BENCHMARK(BM_LooksManageableConfig)->Apply(sizes);
BENCHMARK(BM_DetectMode)->Apply(sizes);

// Judging a text as TOML, for the shapes that make a parser slow or large,
// at the largest size the tool reads (16 MiB). One iteration each: before the
// pre-scan declined them, a single one took minutes or hundreds of MB.
void BM_CheckTomlSlowShape(benchmark::State& state) {
    const auto shape = static_cast<codex::bench::SlowShape>(state.range(0));
    const std::string text = codex::bench::generateSlowShape(shape, codex::kTomlSizeLimit - 64);
    codex::TomlVerdict verdict = codex::TomlVerdict::Invalid;
    for (auto _ : state) {
        verdict = codex::checkToml(text);
        benchmark::DoNotOptimize(verdict);
    }
    state.SetLabel(std::string(codex::bench::slowShapeName(shape)) + (verdict == codex::TomlVerdict::Valid ? ": valid"
                                                                      : verdict == codex::TomlVerdict::Unchecked
                                                                          ? ": declined"
                                                                          : ": invalid"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CheckTomlSlowShape)
    ->DenseRange(0, codex::bench::kSlowShapes - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Writes `text` to a new temporary file and gives its path.
std::string temporaryFile(const std::string& text) {
    char path[] = "/tmp/codex-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "";
    std::FILE* f = ::fdopen(fd, "wb");
    const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != nullptr) std::fclose(f);
    return written ? std::string(path) : std::string();
}

// The check of auth.json, for the shapes that once cost time or memory out
// of proportion, just within its bound (4 MiB) and at the tool's (64 MiB),
// where it is declined from its size. One iteration each: a 4 MiB text of
// the first shape once took over half a minute.
void BM_ValidateAuthShape(benchmark::State& state) {
    const auto shape = static_cast<codex::bench::AuthShape>(state.range(0));
    const std::size_t bytes = static_cast<std::size_t>(state.range(1));
    const std::string path = temporaryFile(codex::bench::generateAuthShape(shape, bytes));
    if (path.empty()) {
        state.SkipWithError("cannot write a temporary file");
        return;
    }
    std::vector<std::string> problems;
    for (auto _ : state) {
        problems = codex::validateAuth(path);
        benchmark::DoNotOptimize(problems);
    }
    ::unlink(path.c_str());
    state.SetLabel(std::string(codex::bench::authShapeName(shape)) + ": " +
                   (problems.empty() ? std::string("passes") : problems.front()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ValidateAuthShape)
    ->ArgsProduct({benchmark::CreateDenseRange(0, codex::bench::kAuthShapes - 1, 1),
                   {(int64_t{4} << 20) - 16, int64_t{64} << 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same for an ordinary valid config.toml of that size (MCP servers with
// their arguments and settings), which is parsed in full.
void BM_CheckTomlOrdinary(benchmark::State& state) {
    std::string text = "model = \"gpt-5\"\n";
    for (size_t i = 0; text.size() < codex::kTomlSizeLimit - 4096; ++i) {
        const std::string n = std::to_string(i);
        text.append("\n[mcp_servers.s").append(n).append("]\ncommand = \"npx\"\nargs = [\n  \"-y\",\n  \"pkg-");
        text.append(n).append("\",\n]\nenv = { TOKEN = \"t\", LOG = \"info\" }\nstartup.timeout_sec = 20\n");
    }
    codex::TomlVerdict verdict = codex::TomlVerdict::Invalid;
    for (auto _ : state) {
        verdict = codex::checkToml(text);
        benchmark::DoNotOptimize(verdict);
    }
    state.SetLabel(verdict == codex::TomlVerdict::Valid       ? "valid"
                   : verdict == codex::TomlVerdict::Unchecked ? "declined"
                                                              : "invalid");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CheckTomlOrdinary)->Iterations(1)->Unit(benchmark::kMillisecond);

int generateTo(const char* bytesArg, const char* path, const char* kind = "config", long shape = 0) {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(bytesArg, &end, 10);
    if (end == bytesArg || *end != '\0') {
        std::fprintf(stderr, "generate: not a byte count: %s\n", bytesArg);
        return 2;
    }
    const std::string text = std::strcmp(kind, "toml") == 0
                                 ? codex::bench::generateSlowShape(static_cast<codex::bench::SlowShape>(shape),
                                                                   static_cast<size_t>(bytes))
                             : std::strcmp(kind, "auth") == 0
                                 ? codex::bench::generateAuthShape(static_cast<codex::bench::AuthShape>(shape),
                                                                   static_cast<size_t>(bytes))
                                 : codex::bench::generateConfigOfBytes(static_cast<size_t>(bytes));
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        std::perror(path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "generate-config") == 0) {
        if (argc != 4) {
            std::fprintf(stderr, "usage: %s generate-config BYTES PATH\n", argv[0]);
            return 2;
        }
        return generateTo(argv[2], argv[3]);
    }
    // generate-toml SHAPE BYTES PATH, generate-auth SHAPE BYTES PATH: a slow
    // shape by its number (SlowShape, AuthShape).
    if (argc >= 2 && (std::strcmp(argv[1], "generate-toml") == 0 || std::strcmp(argv[1], "generate-auth") == 0)) {
        if (argc != 5) {
            std::fprintf(stderr, "usage: %s %s SHAPE BYTES PATH\n", argv[0], argv[1]);
            return 2;
        }
        return generateTo(argv[3], argv[4], argv[1] + std::strlen("generate-"), std::strtol(argv[2], nullptr, 10));
    }
#if defined(__GLIBC__)
    // Each iteration allocates and frees a result as large as the text.
    // glibc would give some of those buffers back to the kernel and fault
    // them in again on the next iteration, or not, depending on where they
    // fall in the heap, so the same pass would be timed twice as slow in one
    // run as in the next. Keeping freed memory in the process (as the tool's
    // single pass never frees it anyway) times the pass alone.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
