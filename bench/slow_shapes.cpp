/*
 * Builds large texts whose structure strains a TOML parser or the auth.json check, and gives each
 * shape a printable label. A generator switches on the shape and appends small pieces until the
 * string nears the requested size. Running numbers keep repeated names distinct, and no state
 * survives a call, so the same arguments give the same text. The benchmarks walk the shapes by
 * number, so a new enumerator needs a case in its name and generator switches and a higher count
 * in the header.
 */
#include "bench/slow_shapes.hpp"

#include <algorithm>

#include "internal/codex/toml_check.hpp"

namespace codex::bench {

std::string_view slowShapeName(SlowShape shape) {
    switch (shape) {
        case SlowShape::ReusedDottedPrefix: return "reused dotted prefix";
        case SlowShape::RepeatedArrayOfTables: return "repeated array of tables";
        case SlowShape::TablesAfterSubTables: return "tables after sub-tables";
        case SlowShape::ArrayOfEmptyInlineTables: return "array of empty inline tables";
        case SlowShape::InlineTablesWithQuoteRuns: return "inline tables with quote runs";
        case SlowShape::NestedArrays: return "nested arrays";
        case SlowShape::OrdinaryTables: return "ordinary tables";
        case SlowShape::TwoByteQuotedKeysAndValues: return "quoted keys and values of two-byte characters";
        case SlowShape::OneTwoByteString: return "one string of two-byte characters";
        case SlowShape::OneComment: return "one comment";
        case SlowShape::StringAtTheByteBudget: return "one string at the byte budget";
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler that
    // checks enum switches can report a shape left without a name.
    return "";
}

std::string_view authShapeName(AuthShape shape) {
    switch (shape) {
        case AuthShape::KeyNameThenManyMembers: return "key name, then many members";
        case AuthShape::OpenBrackets: return "open brackets";
        case AuthShape::OneLongKey: return "one long key";
    }
    return "";
}

std::string generateAuthShape(AuthShape shape, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    switch (shape) {
        case AuthShape::KeyNameThenManyMembers:
            out = "{\"OPENAI_API_KEY\": 1";
            // A member takes 10 bytes plus the digits of n, so stopping 32 short leaves room for
            // the last one and the closing brace.
            for (std::size_t n = 0; out.size() + 32 < bytes; ++n) {
                out.append(", \"k").append(std::to_string(n)).append("\": \"v\"");
            }
            out += "}";
            break;
        case AuthShape::OpenBrackets: out.assign(bytes, '['); break;
        case AuthShape::OneLongKey:
            out = "{\"auth_mode\": \"apikey\", \"OPENAI_API_KEY\": \"sk-";
            // The 2 stands for the closing quote and brace, which brings the text to exactly
            // `bytes`. The comparison comes first because the unsigned subtraction would wrap for
            // a size below the opening's length.
            out.append(bytes > out.size() + 2 ? bytes - out.size() - 2 : 0, 'k');
            out += "\"}";
            break;
    }
    return out;
}

namespace {

// Appends `a`, the number `n`, then `b`.
void line(std::string& out, std::string_view a, std::size_t n, std::string_view b) {
    out.append(a);
    out.append(std::to_string(n));
    out.append(b);
}

}  // namespace

std::string generateSlowShape(SlowShape shape, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    // The first half makes the lists long, the second half searches them.
    const std::size_t half = bytes / 2;
    std::size_t n = 0;
    switch (shape) {
        case SlowShape::ReusedDottedPrefix: {
            while (out.size() < half) line(out, "p", n++, ".a = 1\n");
            std::string last;
            // n is already one past the last prefix: after p0, p1 and p2 it is 3, so the later
            // keys are p2.k0, p2.k1 and so on, none clashing with p2.a.
            line(last, "p", n - 1, ".k");
            for (std::size_t k = 0; out.size() < bytes; ++k) line(out, last, k, " = 1\n");
            break;
        }
        case SlowShape::RepeatedArrayOfTables: {
            while (out.size() < half) line(out, "[[a", n++, "]]\n");
            std::string last;
            line(last, "[[a", n - 1, "]]\n");
            while (out.size() < bytes) out += last;
            break;
        }
        case SlowShape::TablesAfterSubTables:
            while (out.size() < half) line(out, "[t", n++, ".s]\n");
            // Bounded by n, not by size: TOML lets a parent table follow its sub-table, but only
            // once.
            for (std::size_t i = 0; i < n; ++i) line(out, "[t", i, "]\n");
            break;
        case SlowShape::ArrayOfEmptyInlineTables:
            out += "a=[";
            while (out.size() + 3 < bytes) out += "{},";
            out += "]\n";
            break;
        // Of the four quotes at the end, three close the string and one belongs to it, so the
        // value of a is x'.
        case SlowShape::InlineTablesWithQuoteRuns:
            while (out.size() < bytes) line(out, "x", n++, " = { a = '''x'''', b.c.d = 1 }\n");
            break;
        case SlowShape::NestedArrays:
            while (out.size() < bytes) line(out, "n", n++, " = [[[[[[[[1]]]]]]]]\n");
            break;
        case SlowShape::OrdinaryTables:
            while (out.size() < bytes) {
                line(out, "[t", n, "]\n");
                // n moves on only here, so a table's header and name share a number: [t0] goes
                // with "value 0".
                line(out, "name = \"value ", n++, "\"\nflag = true\n\n");
            }
            break;
        case SlowShape::TwoByteQuotedKeysAndValues: {
            std::string key;
            std::string value;
            for (int i = 0; i < 100; ++i) key += "\xC3\xA9";
            // With 200 bytes of key, 600 of value and 8 of punctuation, a line is 808 bytes plus
            // its digits, which fits in the 1024 kept free below.
            for (int i = 0; i < 300; ++i) value += "\xC3\xA9";
            while (out.size() + 1024 < bytes) line(out, "\"" + key, n++, "\" = \"" + value + "\"\n");
            break;
        }
        case SlowShape::OneTwoByteString:
            out = "a = \"";
            while (out.size() + 4 < bytes) out += "\xC3\xA9";
            out += "\"\n";
            break;
        case SlowShape::OneComment:
            out = "a = 1\n#";
            out.append(bytes > out.size() + 1 ? bytes - out.size() - 1 : 0, 'z');
            out += "\n";
            break;
        case SlowShape::StringAtTheByteBudget:
            // Its bytes count twice, as a string; the rest of the budget
            // goes to the key, the quotes and the one node.
            out = "a = \"";
            // Stopping 64 below half leaves 128 bytes of budget, and a larger `bytes` does not
            // lengthen the text.
            out.append(std::min(bytes, kTomlByteBudget / 2 - 64), 'z');
            out += "\"\n";
            break;
    }
    return out;
}

}  // namespace codex::bench
