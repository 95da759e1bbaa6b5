// The line-wise merge into a user's config.toml, on any bytes. The first byte
// picks the mode; the rest is the old config.toml.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "internal/codex/config.hpp"
#include "internal/codex/toml_check.hpp"

using namespace codex;

namespace {

bool endsWithOneLineFeed(const std::string& text) {
    return !text.empty() && text.back() == '\n' && (text.size() < 2 || text[text.size() - 2] != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view mode = (data[0] & 1) != 0 ? ModeSimple : ModeProvider;
    const std::string_view old(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string merged = applyManagedConfig(old, mode);
    FUZZ_CHECK(endsWithOneLineFeed(merged), "the merged text ends with exactly one line feed");
    const ModeDetection detected = detectMode(merged);
    FUZZ_CHECK(detected.Mode.empty() != detected.Problems.empty(), "a mode or one problem");
    if (detected.Problems.empty()) FUZZ_CHECK(detected.Mode == mode, "the merged text carries the requested mode");

    // What the writer ends up with: the merge when the old text allows it and
    // the result passes detection, else the minimal text. Either way the mode,
    // and a file that TOML readers accepted is never turned into one they refuse.
    const std::string text = newConfigText(old, mode);
    FUZZ_CHECK(endsWithOneLineFeed(text), "the written text ends with exactly one line feed");
    FUZZ_CHECK(detectMode(text).Mode == mode, "the written text carries the requested mode");
    if (checkToml(old) == TomlVerdict::Valid) {
        FUZZ_CHECK(checkToml(text) != TomlVerdict::Invalid, "valid TOML stays valid TOML");
    }
    return 0;
}
