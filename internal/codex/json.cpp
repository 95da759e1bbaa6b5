/*
 * Builds a tree of named members and writes it out as indented JSON text. The add overloads move
 * each value into a node of its own and return the object, so calls can be chained. EncodeJson
 * walks the tree twice: encodedSizeBound adds up an upper limit for the one reservation, then
 * appendObject and appendValue recurse and append to that same string. The two walks must agree:
 * an escape or layout change that writes more than the bound counts would make the string grow and
 * leave a partial copy behind.
 */
#include "internal/codex/json.hpp"

#include "internal/codex/error.hpp"
#include "internal/codex/secret.hpp"
#include "internal/codex/text.hpp"

namespace codex {

JsonObject& JsonObject::add(std::string name, std::string value) {
    // The value sits behind a shared pointer, so a copy of this object shares its values while it
    // has its own names.
    members_.emplace_back(std::move(name), std::make_shared<JsonValue>(std::move(value)));
    return *this;
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and ranks above one to std::string. The pointer must not be null.
JsonObject& JsonObject::add(std::string name, const char* value) { return add(std::move(name), std::string(value)); }

JsonObject& JsonObject::add(std::string name, bool value) {
    members_.emplace_back(std::move(name), std::make_shared<JsonValue>(value));
    return *this;
}

JsonObject& JsonObject::add(std::string name, JsonObject value) {
    members_.emplace_back(std::move(name), std::make_shared<JsonValue>(std::move(value)));
    return *this;
}

// Works in place and leaves the members listed. Since copies share their values, wiping one object
// also changes the strings its copies see, but not the copies' names.
void JsonObject::wipe() {
    for (auto& [name, value] : members_) {
        WipeSecret(name);
        if (auto* s = std::get_if<std::string>(value.get())) {
            WipeSecret(*s);
        } else if (auto* nested = std::get_if<JsonObject>(value.get())) {
            nested->wipe();
        }
    }
}

namespace {

// The most bytes appendObject writes for `object` at `level`: each byte of a
// string takes at most six ("\u00XX"), each member its indent, quotes, ": "
// and ",\n".
size_t encodedSizeBound(const JsonObject& object, int level) {
    size_t bound = 4 + static_cast<size_t>(level) * 2;  // the braces, line feed and closing indent
    for (const auto& [name, value] : object.members()) {
        // For a member "a" holding true at level 0 this adds 2 + 6 + 8, and the value 5; with the
        // 4 for the braces the bound is 25, against 15 bytes written.
        bound += static_cast<size_t>(level + 1) * 2 + name.size() * 6 + 8;
        if (const auto* s = std::get_if<std::string>(value.get())) {
            bound += s->size() * 6 + 2;
        } else if (const auto* nested = std::get_if<JsonObject>(value.get())) {
            bound += encodedSizeBound(*nested, level + 1);
        } else {
            bound += 5;  // "false"
        }
    }
    return bound;
}

// Appends `s` as a JSON string, quotes included, with the tool's escapes.
void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and break the
        // range test and the hex lookups.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xf];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const size_t n = Utf8SequenceLength(s.substr(i));
        if (n == 0) {
            out += "\\ufffd";
            // Moves on by one byte only, so that a valid character right after a bad byte is still
            // recognized.
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void appendIndent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Declared ahead because appendValue and appendObject call each other for nested objects.
void appendObject(std::string& out, const JsonObject& object, int level);

void appendValue(std::string& out, const JsonValue& value, int level) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        appendJsonString(out, *s);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        out += *b ? "true" : "false";
    } else {
        appendObject(out, std::get<JsonObject>(value), level);
    }
}

void appendObject(std::string& out, const JsonObject& object, int level) {
    if (object.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [name, value] : object.members()) {
        // The comma goes before every member but the first, so none trails the last one.
        if (!first) out += ",\n";
        first = false;
        appendIndent(out, level + 1);
        appendJsonString(out, name);
        out += ": ";
        appendValue(out, *value, level + 1);
    }
    out += '\n';
    appendIndent(out, level);
    out += '}';
}

}  // namespace

Result<std::string> EncodeJson(const JsonObject& object) {
    std::string out;
    out.reserve(encodedSizeBound(object, 0) + 1);
    appendObject(out, object, 0);
    return out;
}

}  // namespace codex
