#include "internal/codex/auth_json.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/fsys_io.hpp"
#include "internal/codex/json.hpp"
#include "internal/codex/secret.hpp"
#include "internal/codex/text.hpp"

namespace codex {

Result<std::string> buildAuthJSON(const DesiredConfig& config) {
    JsonObject table;
    // Members of a key-to-value table go in byte order of their names.
    table.add("OPENAI_API_KEY", config.APIKey);
    table.add("auth_mode", "apikey");
    auto encoded = EncodeJson(table);
    table.wipe();
    if (!encoded) return encoded.error();
    *encoded += '\n';
    return encoded;
}

namespace {

using nlohmann::json;

// Reads the members that the checks need straight from the parser's events,
// without building the document: the top-level kind and the last occurrence
// of "auth_mode" and "OPENAI_API_KEY" at the top level.
class AuthScan final : public nlohmann::json_sax<json> {
public:
    enum class Top { None, Object, Null, Other };
    struct Member {
        bool present = false;
        bool isString = false;
        std::string value;
    };

    Top top = Top::None;
    std::string topKind;
    Member authMode;
    Member apiKey;
    std::optional<std::string> error;

    explicit AuthScan(std::string_view content) : content_(content) {}

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary data"); }
    // `val` is the parser's own buffer for the text of the token: a value
    // kept trades storage with the member's (wiped first), so that the
    // room taken for it is the parser's again; any other is wiped in place.
    // Each token's bytes are wiped as far as it wrote them: the buffer's
    // room beyond them was wiped with the tokens before, and wiping all of
    // it for every token would cost the size of the file each time.
    bool string(string_t& val) override {
        if (depth_ == 1 && target_ != nullptr) {
            target_->present = true;
            target_->isString = true;
            WipeUsed(target_->value);
            target_->value.swap(val);
            target_ = nullptr;
            return true;
        }
        WipeUsed(val);
        return scalar("a string");
    }
    bool start_object(std::size_t) override { return open(Top::Object, "an object"); }
    bool start_array(std::size_t) override { return open(Top::Other, "an array"); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // `name` is that same buffer. Before a member that is kept, it takes
    // room for the whole text, so that it never grows, and so never leaves a
    // copy behind, while it reads the value.
    bool key(string_t& name) override {
        if (depth_ == 1) {
            target_ = name == "auth_mode" ? &authMode : name == "OPENAI_API_KEY" ? &apiKey : nullptr;
            if (target_ != nullptr) name.reserve(content_.size() + 1);
        }
        WipeUsed(name);
        return true;
    }
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& ex) override {
        error = describe(position, lastToken, ex);
        return false;
    }

    /// "line L, column C" of the byte at `offset`, counted as the parser
    /// counts: lines from 1, columns as bytes read on that line.
    std::string where(std::size_t offset) const {
        offset = std::min(offset, content_.size());
        const std::string_view before = content_.substr(0, offset);
        const size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        const size_t lineStart = lines == 0 ? 0 : before.rfind('\n') + 1;
        return "line " + std::to_string(lines + 1) + ", column " + std::to_string(offset - lineStart);
    }

private:
    std::string_view content_;
    int depth_ = 0;
    Member* target_ = nullptr;

    void noteTop(Top kind, const char* name) {
        if (depth_ == 0) {
            top = kind;
            topKind = name;
        }
    }
    // A value at the top of a member replaces that member's last occurrence.
    void noteMember() {
        if (depth_ == 1 && target_ != nullptr) {
            target_->present = true;
            target_->isString = false;
            WipeUsed(target_->value);
            target_ = nullptr;
        }
    }
    bool scalar(const char* name) {
        noteTop(std::string_view(name) == "null" ? Top::Null : Top::Other, name);
        noteMember();
        return true;
    }
    bool open(Top kind, const char* name) {
        noteTop(kind, name);
        noteMember();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // The parser's message says what went wrong and where, and then quotes
    // the bytes it read last, which can be the key. Only the first two go on.
    std::string describe(std::size_t position, const std::string& lastToken,
                         const nlohmann::detail::exception& ex) const {
        std::string text = ex.what();
        if (text.rfind("[json.exception.", 0) == 0) {
            if (const size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
        }
        const std::string excerpt = "; last read: '" + lastToken + "'";
        // Only the overflow message quotes the number it read; elsewhere a
        // quoted token names the kind of token found ("unexpected ':'").
        const std::string overflow = "number overflow parsing";
        const std::string overflowNumber = overflow + " '" + lastToken + "'";
        if (const size_t at = text.find(excerpt); at != std::string::npos) {
            text.erase(at, excerpt.size());
        } else if (const size_t at2 = text.find(overflowNumber); at2 != std::string::npos) {
            text.erase(at2 + overflow.size(), overflowNumber.size() - overflow.size());
        }
        if (text.find("last read") != std::string::npos ||
            (lastToken.size() > 2 && text.find(lastToken) != std::string::npos)) {
            // A message of a form not known here: keep nothing of it.
            text = "syntax error";
        }
        if (text.rfind("parse error at line ", 0) != 0) text += " at " + where(position);
        return text;
    }
};

// The largest auth.json that is parsed. Codex writes a few kilobytes (a key,
// or a login's three tokens); the tool writes the key as typed, and takes
// keys of a mebibyte and more. 4 MiB holds any of those with room to spare,
// and parses in a few hundredths of a second; a larger file is neither's, and
// parsing one up to the tool's 64 MiB limit would let whoever can write the
// file set the cost of status and of the check.
constexpr off_t kAuthSizeLimit = off_t{4} << 20;
constexpr std::string_view kTooLargeProblem = "auth.json 过大（超过 4 MiB），无法检查。";

constexpr std::string_view kAuthModeProblem = "auth.json 的 auth_mode 不是 apikey。";
constexpr std::string_view kAPIKeyProblem = "auth.json 缺少 OPENAI_API_KEY。";

}  // namespace

std::vector<std::string> validateAuth(const std::string& path) {
    auto content = fsys::readWholeFile(path, kAuthSizeLimit);
    if (!content && content.error().code == EFBIG) return {std::string(kTooLargeProblem)};
    if (!content) return {"读取 auth.json 失败: " + content.error().text};
    WipeOnExit wipeContent(*content);

    AuthScan scan(*content);
    WipeOnExit wipeKey(scan.apiKey.value);
    try {
        json::sax_parse(*content, &scan);
    } catch (const std::bad_alloc&) {
        scan.error = ReasonText(ENOMEM);
    } catch (const std::exception&) {
        scan.error = "the parser stopped unexpectedly";
    }
    if (scan.error) return {"auth.json 解析失败: " + *scan.error};
    if (scan.top != AuthScan::Top::Object && scan.top != AuthScan::Top::Null) {
        const size_t start = content->find_first_not_of(" \t\r\n");
        return {"auth.json 解析失败: the top-level value at " + scan.where(start + 1) + " is " + scan.topKind +
                ", not an object"};
    }

    std::vector<std::string> problems;
    if (!(scan.authMode.isString && scan.authMode.value == "apikey")) problems.emplace_back(kAuthModeProblem);
    if (!(scan.apiKey.isString && !TrimSpace(scan.apiKey.value).empty())) problems.emplace_back(kAPIKeyProblem);
    return problems;
}

}  // namespace codex
