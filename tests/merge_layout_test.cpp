// The layout of a merged config.toml where the parts meet: the user's root
// lines, the root block, the carried-over tables and the provider section,
// each without blank lines at its ends and joined by one blank line.
#include <gtest/gtest.h>

#include <string>

#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/types.hpp"

namespace codex {
namespace {

struct MergeCase {
    const char* name;
    std::string existing;
    ConfigMode mode;
    std::string expected;
};

std::string rootLine(ConfigMode mode) { return buildRootBlock(mode); }
std::string providerSection() { return buildProviderSection(); }

TEST(MergeLayoutTest, PartsAreJoinedByOneBlankLine) {
    const std::string simple = rootLine(ModeSimple);
    const std::string provider = rootLine(ModeProvider);
    const MergeCase cases[] = {
        {"empty text", "", ModeProvider, provider + "\n\n" + providerSection() + "\n"},
        {"root of White_Space lines around a key", " \n\u3000\nkey = 1\n  \n", ModeSimple,
         "key = 1\n\n" + simple + "\n"},
        {"old managed lines only", "openai_base_url = \"x\"\n[model_providers.openai_http]\nname = 1\n", ModeSimple,
         simple + "\n"},
        {"root that is only a kept comment", "model_provider = \"old\"\n# note\n", ModeProvider,
         "# note\n\n" + provider + "\n\n" + providerSection() + "\n"},
        {"tables around the managed one keep their inner blank lines",
         "a = 1\n  [t1]\nx = 1\n\n[model_providers.openai_http]\nname = \"old\"\n[t2]\ny = 2 \n\n\n", ModeProvider,
         "a = 1\n\n" + provider + "\n\n  [t1]\nx = 1\n\n[t2]\ny = 2 \n\n" + providerSection() + "\n"},
        {"blank root and a table ending in a no-break space", "\n\n[t]\n\u00a0\n", ModeSimple, simple + "\n\n[t]\n"},
    };
    for (const MergeCase& c : cases) {
        EXPECT_EQ(applyManagedConfig(c.existing, c.mode), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace codex
