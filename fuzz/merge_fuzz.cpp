// The merge into a user's config.toml. The first byte picks the mode
// (bit 0) and the kind of input (bit 7): either the rest is the old config.toml
// as it is, or it is a recipe for one built from lines that real files hold
// and that trip a line-wise merge (quoted spellings of the managed keys and
// table, multi-line strings holding header-like and managed-looking lines,
// arrays and inline tables over several lines, comments after headers,
// brackets in strings, dotted keys, many tables, long files). On built texts, a TOML reader used
// directly here checks the written file against the rules independently of
// the tool's own check.
#include <toml++/toml.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "internal/codex/config_text.hpp"
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"

using namespace codex;

namespace {

bool endsWithOneLineFeed(const std::string& text) {
    return !text.empty() && text.back() == '\n' && (text.size() < 2 || text[text.size() - 2] != '\n');
}

// Lines of a config.toml; "%" stands for a number that differs at each use,
// so that repeated tables and keys need not collide.
constexpr std::string_view kLines[] = {
    "model = \"o3\"\n",
    "model_provider = \"local\"\n",
    "openai_base_url = \"https://other.example/v1\"\n",
    "\"model_provider\" = \"local\"\n",
    "'openai_base_url' = \"https://other.example/v1\"\n",
    "\"model_provider\" = \"openai_http\"\n",
    "[model_providers.openai_http]\n",
    "[model_providers.\"openai_http\"]\n",
    "[model_providers.'openai_http']\n",
    "[[model_providers.openai_http]]\n",
    "[ model_providers . openai_http ]\n",
    "[model_providers]\n",
    "openai_http = { name = \"x\" }\n",
    "openai_http.name = \"x\"\n",
    "[model_providers.openai_http.extra]\n",
    "name = \"mine\"\n",
    "base_url = \"http://localhost:8080/v1\"\n",
    "supports_websockets = true\n",
    "motd = \"\"\"\n",
    "end = 1\"\"\"\n",
    "lit = '''\n",
    "end = 2'''\n",
    "one = \"\"\"x = [y]\"\"\"\n",
    "[t%]\n",
    "[t%.u.v]\n",
    "[[list]]\n",
    "k%.v.w = %\n",
    "url% = \"https://a.example/v1/x.y?q=[1]\"\n",
    "arr% = [1.5, {a = 2}, [3]]\n",
    "inl% = { a.b = 1, c = \"]\" }\n",
    "# a comment . [ { \"\"\" '''\n",
    "\n",
    "odd = ][\n",
    "args% = [\n",
    "  \"-y\", # a ] here\n",
    "  \"[model_providers.openai_http]\",\n",
    "]\n",
    "env% = {\n",
    "  A = \"}\",\n",
    "  B = 1, # a } here\n",
    "}\n",
    "[mcp_servers.s%] # a server\n",
    "[projects.\"/p/[x]\"]\n",
    "k% = \"[\" # ]\n",
    "notes% = \"\"\"\nmodel_provider = \"x\"\n\\\"\"\" still\n\"\"\"\"\"\n",
    "\r\n",
};
constexpr size_t kLineCount = sizeof kLines / sizeof kLines[0];
constexpr size_t kBuiltTextLimit = 1024 * 1024 + 64 * 1024;

// Builds a config.toml from `recipe`: each byte picks a line of kLines or a
// managed line, or a byte-order mark at 253, or, at the two highest values, repeats the last line or
// writes a long comment of dots, each as many times as the next byte says.
// It stops a little over 1 MiB, which keeps every run short.
std::string buildConfig(std::string_view recipe) {
    std::string out;
    std::string last;
    size_t counter = 0;
    auto expand = [&](std::string_view line) {
        std::string text;
        for (char c : line) {
            if (c == '%') {
                text += std::to_string(counter);
            } else {
                text += c;
            }
        }
        ++counter;
        return text;
    };
    for (size_t i = 0; i < recipe.size() && out.size() < kBuiltTextLimit; ++i) {
        const auto op = static_cast<unsigned char>(recipe[i]);
        if (op >= 254) {
            const size_t times = i + 1 < recipe.size() ? static_cast<unsigned char>(recipe[++i]) : 1;
            if (op == 255) {
                out += "# " + std::string(times * 64, '.') + "\n";
            } else {
                for (size_t n = 0; n < times * 4 && !last.empty(); ++n) out += expand(last);
            }
            continue;
        }
        if (op == 253) {
            // A byte-order mark, which only the start of a file may hold.
            out += "\xEF\xBB\xBF";
            continue;
        }
        const size_t pick = op % (kLineCount + 8);
        last = pick < kLineCount ? std::string(kLines[pick])
                                 : managedLine(static_cast<int>(pick - kLineCount) + 1) + "\n";
        out += expand(last);
    }
    return out;
}

struct Reading {
    bool valid = false;
    bool carriesMode = false;
};

// The written file as a TOML reader sees it, judged by what Codex reads:
// the root openai_base_url in simple mode; the root model_provider and
// every managed key of model_providers.openai_http in provider mode.
Reading readAsToml(std::string_view text, ConfigMode mode) {
    const toml::parse_result parsed = toml::parse(text);
    if (!parsed) return {};
    const toml::table& root = parsed.table();
    if (mode == ModeSimple) return {true, root["openai_base_url"].value<std::string>() == std::string(TargetBaseURL)};
    const auto provider = root["model_providers"]["openai_http"];
    const bool carries = root["model_provider"].value<std::string>() == std::string(ProviderID) &&
                         provider.is_table() &&
                         provider["name"].value<std::string>() == std::string(ProviderDisplayName) &&
                         provider["wire_api"].value<std::string>() == std::string("responses") &&
                         provider["requires_openai_auth"].value<bool>() == true &&
                         provider["supports_websockets"].value<bool>() == false &&
                         provider["base_url"].value<std::string>() == std::string(TargetBaseURL);
    return {true, carries};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ConfigMode mode = (data[0] & 1) != 0 ? ModeSimple : ModeProvider;
    const bool built = (data[0] & 0x80) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string builtText = built ? buildConfig(rest) : std::string();
    const std::string_view old = built ? std::string_view(builtText) : rest;

    const std::string merged = applyManagedConfig(old, mode);
    FUZZ_CHECK(endsWithOneLineFeed(merged), "the merged text ends with exactly one line feed");
    const ModeDetection detected = detectMode(merged);
    FUZZ_CHECK((detected.Mode == ModeNone) != detected.Problems.empty(), "a mode or one problem");
    if (detected.Problems.empty()) FUZZ_CHECK(detected.Mode == mode, "the merged text carries the requested mode");

    // What the writer ends up with: the merge (statement-wise, or line-wise
    // for a text that does not split into statements) or the minimal text.
    // Either way the mode; a written merge reads as TOML where the old text
    // was judged and keeps every setting of an old text that read as TOML; a
    // minimal text that replaced other settings says so.
    const ComposedConfig composed = composeConfigText(old, mode);
    const std::string& text = composed.Text;
    const std::string minimal = buildMinimalConfig(mode);
    FUZZ_CHECK(endsWithOneLineFeed(text), "the written text ends with exactly one line feed");
    FUZZ_CHECK(detectMode(text).Mode == mode, "the written text carries the requested mode");
    const bool byStatements = looksManageableConfig(old);
    const bool byLines = !byStatements && looksLineManageable(old);
    // The merge, or nothing for a text that cannot be merged.
    const std::string candidate = byStatements ? merged : byLines ? applyManagedConfigByLines(old, mode) : "";
    FUZZ_CHECK(text == candidate || text == minimal, "the merge or the minimal text");
    const EarlierSettings earlier = composed.Outcome.Earlier;
    if (earlier != EarlierSettings::Kept) FUZZ_CHECK(text == minimal, "a notice only with the minimal text");
    if (!old.empty() && text == minimal && candidate != minimal) {
        FUZZ_CHECK(earlier != EarlierSettings::Kept, "settings replaced without a notice");
    }
    const TomlVerdict oldVerdict = checkToml(old);
    if (earlier == EarlierSettings::NotToml) FUZZ_CHECK(oldVerdict == TomlVerdict::Invalid, "a notice of a fault");
    if (earlier == EarlierSettings::Dropped) FUZZ_CHECK(oldVerdict != TomlVerdict::Invalid, "the fault is named");
    if (oldVerdict == TomlVerdict::Valid) {
        const MergeReading reading = ReadMerge(old, text, minimal, judgedKeyPaths(mode));
        FUZZ_CHECK(reading.merged.verdict == TomlVerdict::Valid, "valid TOML stays valid TOML");
        FUZZ_CHECK(reading.merged.holds, "valid TOML holds the mode's settings");
        if (text != minimal) FUZZ_CHECK(reading.keepsOld, "a written merge keeps every setting of the user's");
    } else if (oldVerdict == TomlVerdict::Invalid && text != minimal) {
        FUZZ_CHECK(checkToml(text) != TomlVerdict::Invalid, "a text that is not TOML is never written");
    }
    // No written text goes unjudged: a merge is written only over a text the
    // reader judged, and reads as TOML itself. Running again with the same
    // answers changes no byte.
    if (text != minimal) {
        FUZZ_CHECK(oldVerdict != TomlVerdict::Unchecked, "a text that is not judged is never merged");
        FUZZ_CHECK(checkToml(text) == TomlVerdict::Valid, "every written merge reads as TOML");
    }
    FUZZ_CHECK(composeConfigText(text, mode).Text == text, "running again changes no byte");
    if (!built) return 0;

    // Built texts are ASCII and shallow: the reader needs no help here, and
    // the tool's check must agree with it.
    const Reading before = readAsToml(old, mode);
    FUZZ_CHECK((oldVerdict == TomlVerdict::Valid) == before.valid, "the check agrees with the reader");
    if (!before.valid) return 0;
    const Reading after = readAsToml(text, mode);
    FUZZ_CHECK(after.valid, "the reader accepts the written text");
    FUZZ_CHECK(after.carriesMode, "the reader sees the mode's settings in the written text");
    const Reading mergedReading = readAsToml(candidate, mode);
    if (!candidate.empty() && looksManagedConfigValid(candidate) && mergedReading.valid && mergedReading.carriesMode &&
        ReadMerge(old, candidate, minimal, judgedKeyPaths(mode)).keepsOld) {
        FUZZ_CHECK(text == candidate, "a merge that carries the mode and every setting is written as it is");
    }
    return 0;
}
