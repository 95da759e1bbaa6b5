#include "bench/generated_config.hpp"

#include <string_view>

#include "internal/codex/config_text_detail.hpp"

namespace codex::bench {

namespace {

class Generator {
public:
    explicit Generator(std::string& out) : out_(out) {}

    // The `i`-th line of the root area.
    void rootLine(size_t i) {
        switch (i % 8) {
            case 0: add("# root setting ", i); break;
            case 1: add("key_", i, " = \"a value of some length\""); break;
            case 2: add("  indented_", i, " = 42"); break;
            case 3: add(""); break;
            case 4: add("list_", i, " = [1, 2, 3]"); break;
            case 5: add(i % 16 == 5 ? "openai_base_url = \"https://old.example/v1\"" : "flag = true"); break;
            case 6: add("model = \"some-model-", i, "\""); break;
            default: add("nested.key_", i, " = 'literal'"); break;
        }
    }

    // The `i`-th line of the table area: a header every eight lines.
    void tableLine(size_t i) {
        switch (i % 8) {
            case 0: add("[section_", i / 8, "]"); break;
            case 1: add("name = \"entry ", i, "\""); break;
            case 2: add("enabled = true"); break;
            case 3: add("# a comment about the entry"); break;
            case 4: add("args = [\"--flag\", \"value\"]"); break;
            case 5: add("  timeout_ms = ", i); break;
            case 6: add("path = \"/usr/local/share/some/file\""); break;
            default: add(""); break;
        }
    }

    void managedLine(int n) { add(codex::managedLine(n)); }

private:
    void add(std::string_view a, size_t number, std::string_view b = "") {
        out_ += a;
        out_ += std::to_string(number);
        out_ += b;
        out_ += '\n';
    }
    void add(std::string_view text) {
        out_ += text;
        out_ += '\n';
    }

    std::string& out_;
};

// Writes `lines` lines; the tool's lines take 8 of them when there is room.
void generate(std::string& out, size_t lines) {
    Generator g(out);
    const bool withManaged = lines >= 16;
    const size_t free = withManaged ? lines - 8 : lines;
    const size_t root = free / 10;
    const size_t tables = free - root;
    size_t i = 0;
    if (withManaged) g.managedLine(2);
    for (; i < root; ++i) g.rootLine(i);
    for (size_t t = 0; t < tables; ++t) {
        if (withManaged && t == tables / 2 - tables / 2 % 8) {
            for (int n = 3; n <= 8; ++n) g.managedLine(n);
            g.managedLine(2);  // a stray copy of the root key, dropped by the merge
        }
        g.tableLine(t);
    }
}

}  // namespace

std::string generateConfig(size_t lines) {
    std::string out;
    out.reserve(lines * 32);
    generate(out, lines);
    return out;
}

std::string generateConfigOfBytes(size_t bytes) {
    // About 25 bytes a line: generate a little more, then whole lines up to the
    // first line end past `bytes`.
    size_t lines = bytes / 20 + 16;
    std::string out = generateConfig(lines);
    while (out.size() < bytes) {
        lines *= 2;
        out = generateConfig(lines);
    }
    const size_t nl = out.find('\n', bytes == 0 ? 0 : bytes - 1);
    out.resize(nl == std::string::npos ? out.size() : nl + 1);
    return out;
}

}  // namespace codex::bench
