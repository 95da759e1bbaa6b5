// The pre-scan that keeps judging a text as TOML within about a second:
// shapes that make the parser search long lists are declined, ordinary large
// files keep their verdict.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/config_text.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"

namespace codex::testing {
namespace {

// `count` lines made by `line(i)`.
template <typename Fn>
std::string lines(size_t count, Fn&& line) {
    // `line` supplies its own line end if it wants one; the inline-table case below joins its
    // pieces without any.
    std::string out;
    for (size_t i = 0; i < count; ++i) out += line(i);
    return out;
}

std::string n(size_t i) { return std::to_string(i); }

// The parts joined, without operator+ on literals (which g++ 12 warns about
// falsely at -O2).
std::string cat(std::initializer_list<std::string_view> parts) {
    // The views may point at temporaries such as n(i), which live until the whole call expression
    // ends; the result is a copy.
    std::string out;
    for (std::string_view p : parts) out.append(p);
    return out;
}

// Each text is valid TOML, so Unchecked here is about the cost of the shape and not about a
// mistake in it.
TEST(TomlCost, ShapesThatMakeTheParserSearchAreDeclined) {
    // With 20,000 names followed by 20,000 look-ups, a list searched from the front costs up to
    // 20,000 × 20,000 = 400 million comparisons. p19999 and a19999 are the last names made, so a
    // search for them passes all the others.
    const size_t many = 20'000;
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a dotted prefix reused after thousands of others", lines(many,
                                                                   [](size_t i) {
                                                                       return cat({"p", n(i), ".a = 1\n"});
                                                                   }) +
                                                                 lines(many,
                                                                       [](size_t i) {
                                                                           return cat({"p19999.k", n(i), " = 1\n"});
                                                                       })},
        {"an array of tables repeated after thousands of others",
         lines(many,
               [](size_t i) {
                   return cat({"[[a", n(i), "]]\n"});
               }) +
             lines(many, [](size_t) { return "[[a19999]]\n"; })},
        {"tables after their sub-tables", lines(many,
                                                [](size_t i) {
                                                    return cat({"[t", n(i), ".s]\n"});
                                                }) +
                                              lines(many,
                                                    [](size_t i) {
                                                        return cat({"[t", n(i), "]\n"});
                                                    })},
        {"the same, spelled with escapes", lines(many,
                                                 [](size_t i) {
                                                     return cat({"[\"t", n(i), "\".s]\n"});
                                                 }) +
                                               lines(many,
                                                     [](size_t i) {
                                                         return cat({"[\"\\u0074", n(i), "\"]\n"});
                                                     })},
        {"dotted keys of inline tables", cat({"x = {",
                                              lines(many,
                                                    [](size_t i) {
                                                        return cat({"p", n(i), ".a = 1, "});
                                                    }),
                                              lines(many,
                                                    [](size_t i) {
                                                        // Each entry ends in a comma, so z = 0 follows to
                                                        // close the list; TOML 1.0 allows no comma before
                                                        // the closing brace.
                                                        return cat({"p19999.k", n(i), " = 1, "});
                                                    }),
                                              "z = 0}\n"})},
    };
    for (const Case& c : cases) EXPECT_EQ(checkToml(c.text), TomlVerdict::Unchecked) << c.name;
}

TEST(TomlCost, OrdinaryLargeFilesKeepTheirVerdict) {
    const auto profiles = [](size_t count) {
        return lines(count, [](size_t i) {
            // Each profile has its own name, a dotted key, an inline table and a nested array of
            // tables, yet nothing goes back to an earlier profile.
            return cat({"[profiles.p", n(i), "]\nmodel = \"m\"\nk.v = 1\nenv = { a.b = 1 }\n[[profiles.p", n(i),
                        ".hooks]]\ncmd = [\"x\"]\n"});
        });
    };
    const std::string oneMiB = profiles(15'000);
    EXPECT_GT(oneMiB.size(), 1u << 20);
    EXPECT_EQ(checkToml(oneMiB), TomlVerdict::Valid);
    // profiles.p5 is already defined and this line comes last, so the verdict shows that the text
    // was read through to its end.
    EXPECT_EQ(checkToml(cat({oneMiB, "[profiles.p5]\n"})), TomlVerdict::Invalid);
    // The header repeats 25,000 times but with one name, so no long list of names builds up. Each
    // [servers.opts] belongs to the newest element and is not a second definition.
    const std::string servers = lines(25'000, [](size_t) { return "[[servers]]\nenv.A = 1\n[servers.opts]\nx = 1\n"; });
    EXPECT_EQ(checkToml(servers), TomlVerdict::Valid);
    // Beyond the node budget a text is not judged, whatever its shape.
    EXPECT_EQ(checkToml(profiles(30'000)), TomlVerdict::Unchecked);
    std::string numbers = "a = [";
    // Counting up to and including the budget gives kTomlNodeBudget + 1 numbers, and the closing 1
    // adds another: the count alone is over, with a single key and no tables.
    for (size_t i = 0; i <= kTomlNodeBudget; ++i) numbers += "1,";
    EXPECT_EQ(checkToml(numbers + "1]\n"), TomlVerdict::Unchecked);
}

}  // namespace
}  // namespace codex::testing
