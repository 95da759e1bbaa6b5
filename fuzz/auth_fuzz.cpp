// auth.json validation on any bytes: it never crashes, and no problem message
// repeats six bytes in a row of what the file holds between quotes (a key the
// file carries must never be shown), except words that the messages are made
// of anyway.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "internal/codex/auth_json.hpp"

using namespace codex;

namespace {

// Length in bytes of the pieces compared. Shorter strings are not checked at all, and the
// vocabulary's pieces must overlap by at least one byte less than this, so raising it means
// checking those overlaps again.
constexpr size_t kWindow = 6;

// Digit runs stand for any number (positions, columns).
std::string normalised(std::string_view s) {
    std::string out;
    for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        // Only a digit directly after another is dropped; a letter between them starts a new run.
        // The code 001F therefore becomes 0F, in the messages and in the vocabulary alike.
        if (digit && !out.empty() && out.back() == '0') continue;
        out += digit ? '0' : c;
    }
    return out;
}

// Everything the problem messages are made of besides the file's bytes: the
// checks' own texts and the JSON reader's descriptions of what went wrong.
const std::string& vocabulary() {
    // Built on the first call and kept, since the combinations below run to thousands of lines and
    // the fuzzer calls this for input after input.
    static const std::string text = [] {
        // Each piece ends in a newline, so the end of one and the start of the next do not join
        // into a window that would excuse bytes by chance.
        std::string v =
            "auth.json 的 auth_mode 不是 apikey。\nauth.json 缺少 OPENAI_API_KEY。\n读取 auth.json 失败: \n"
            "auth.json 解析失败: the parser stopped unexpectedly\nauth.json 解析失败: syntax error at byte 0\n";
        for (const char* kind : {"null", "a boolean", "a number", "binary data", "a string", "an object", "an array"}) {
            v += "auth.json 解析失败: the top-level value is " + std::string(kind) + ", not an object\n";
        }
        // The reader's messages: where, in which context, what it found, and
        // what it expected.
        const std::vector<std::string> tokens = {"<uninitialized>",
                                                 "true literal",
                                                 "false literal",
                                                 "null literal",
                                                 "string literal",
                                                 "number literal",
                                                 "'['",
                                                 "'{'",
                                                 "']'",
                                                 "'}'",
                                                 "':'",
                                                 "','",
                                                 "<parse error>",
                                                 "end of input",
                                                 "'[', '{', or a literal",
                                                 "unknown token"};
        std::vector<std::string> found;
        // Tokens and lexer texts fill the same place in a message, so they share one list. The
        // library can also quote what it last read; that part is not listed, so file bytes echoed
        // there are not excused.
        for (const std::string& token : tokens) found.push_back("unexpected " + token);
        for (const char* lexerText :
             {"invalid BOM; must be 0xEF 0xBB 0xBF if given", "invalid comment; expecting '/' or '*' after '/'",
              "invalid comment; missing closing '*/'", "invalid literal", "invalid number; expected digit after '-'",
              "invalid number; expected digit after '.'", "invalid number; expected digit after exponent sign",
              "invalid number; expected '+', '-', or digit after exponent",
              "invalid string: '\\u' must be followed by 4 hex digits",
              "invalid string: forbidden character after backslash", "invalid string: ill-formed UTF-8 byte",
              "invalid string: missing closing quote",
              "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
              "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"}) {
            found.emplace_back(lexerText);
        }
        const char* controls[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                                  "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                  "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
        const char* escapes[] = {"\\b", "\\t", "\\n", "\\f", "\\r"};
        const char* hex = "0123456789ABCDEF";
        for (int i = 0; i < 32; ++i) {
            // The two hex digits come from the high and low half of i: 31 gives 001F, paired with
            // the name US.
            const std::string code = std::string("00") + hex[i / 16] + hex[i % 16];
            std::string text = "invalid string: control character U+" + code + " (" + controls[i] +
                               ") must be escaped to \\u" + code;
            found.push_back(text);
            // Pairs every control character with every short escape, more than the reader itself
            // produces; the surplus only widens the vocabulary.
            for (const char* e : escapes) found.push_back(text + " or " + e);
        }
        // Every six-byte window of a message lies inside one of these pieces:
        // neighbouring pieces overlap by at least five bytes.
        const char* at = " at line 0, column 0";
        for (const char* where :
             {"parse error at line 0, column 0: ", "parse error at byte 0: ", "parse error: ", ""}) {
            v += std::string("auth.json 解析失败: ") + where + "syntax error \n";
        }
        v += std::string("auth.json 解析失败: syntax error") + at + "\n";
        for (const char* context : {"value", "object key", "object separator", "array", "object", ""}) {
            // Starts again with "syntax error ", the 13 bytes that end the pieces above, which
            // provides the overlap. An empty context gives "syntax error - ".
            const std::string head = std::string("syntax error ") +
                                     (*context != '\0' ? std::string("while parsing ") + context + " " : "") + "- ";
            for (const std::string& f : found) {
                // The tail stops at "; expected " instead of naming a token. The loop below
                // repeats those 11 bytes before each token, so the two lists need not be
                // multiplied with each other.
                for (const std::string tail : {"; expected ", at, ""}) v += head + f + tail + "\n";
            }
        }
        for (const std::string& token : tokens) {
            v += "; expected " + token + at + "\n";
            v += "; expected " + token + "\n";
        }
        // A number too large for a double: the reader's text, its quoted
        // number taken out.
        v += std::string("auth.json 解析失败: number overflow parsing") + at + "\n";
        for (const char* kind : {"null", "a boolean", "a number", "binary data", "a string", "an object", "an array"}) {
            v += std::string("auth.json 解析失败: the top-level value") + at + " is " + kind + ", not an object\n";
        }
        // Normalised as a whole, so that the character codes and positions shrink here just as
        // they do in a real message.
        return normalised(v);
    }();
    return text;
}

// What lies between quotes in the raw bytes, escapes left as they are; an
// unterminated string runs to the end.
std::vector<std::string> quotedRuns(std::string_view bytes) {
    std::vector<std::string> runs;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '"') continue;
        std::string run;
        size_t j = i + 1;
        for (; j < bytes.size() && bytes[j] != '"'; ++j) {
            // Takes the backslash and steps to the byte after it, so an escaped quote does not end
            // the run: "a\"b" yields a\"b. A backslash that is the last byte is added alone by the
            // next line.
            if (bytes[j] == '\\' && j + 1 < bytes.size()) run += bytes[j++];
            run += bytes[j];
        }
        runs.push_back(std::move(run));
        // Leaves i on the closing quote, and the loop's increment passes it; otherwise that quote
        // would open a run of its own.
        i = j;
    }
    return runs;
}

// The decoded strings, names included, that the reader got to before it stopped.
struct Strings : nlohmann::json_sax<nlohmann::json> {
    // Filled by `key` and `string` in reading order. The other events return true only to let the
    // reading go on; numbers are not collected, since just quoted text is compared.
    std::vector<std::string> found;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool string(string_t& s) override { return found.push_back(s), true; }
    bool key(string_t& s) override { return found.push_back(s), true; }
    bool start_object(std::size_t) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false stops the reader without an exception, and `found` keeps what came before
    // the error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Makes one in-memory file on the first call and never closes it: validateAuth wants a path, and
// /proc/self/fd/3 names the file only while descriptor 3 is open.
std::string filePath() {
    static const int fd = memfd_create("auth.json", 0);
    FUZZ_CHECK(fd >= 0, "memfd_create");
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

// libFuzzer calls this by its C name for each input. It rewrites the file, validates it, then
// looks for windows of the file's strings in the messages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = filePath();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const int fd = std::stoi(path.substr(path.rfind('/') + 1));
    // Truncating first removes the tail of a longer earlier input, and pwrite at offset 0 does not
    // depend on where the descriptor stands.
    FUZZ_CHECK(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "file written");

    const std::vector<std::string> problems = validateAuth(path);
    FUZZ_CHECK(problems.size() <= 2, "at most two problems");
    std::string shown;
    for (const std::string& p : problems) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        FUZZ_CHECK(p.rfind("auth.json", 0) == 0 || p.rfind("读取 auth.json", 0) == 0, "a message about auth.json");
        shown += normalised(p) + "\n";
    }
    // Without a message nothing can have been repeated, so the second parse and the search are
    // skipped.
    if (shown.empty()) return 0;

    std::vector<std::string> values = quotedRuns(bytes);
    Strings decoded;
    try {
        nlohmann::json::sax_parse(bytes, &decoded);
    } catch (const std::exception&) {
    }
    values.insert(values.end(), decoded.found.begin(), decoded.found.end());
    for (const std::string& value : values) {
        const std::string v = normalised(value);
        // Adding on the left avoids an unsigned wrap for short strings: 5 bytes give no window, 8
        // bytes give three.
        for (size_t at = 0; at + kWindow <= v.size(); ++at) {
            const std::string_view window(v.data() + at, kWindow);
            // The short messages are searched first, so the large vocabulary is consulted only for
            // a window that was really shown.
            if (shown.find(window) == std::string::npos) continue;
            // A file string such as "object" also occurs in the reader's own wording, so a match
            // counts as a leak only when the vocabulary lacks it.
            FUZZ_CHECK(vocabulary().find(window) != std::string::npos, "a problem message repeats the file's bytes");
        }
    }
    return 0;
}
