/*
 * Works on path text alone. JoinPath glues its elements together and ParentDir cuts at the last
 * slash; both pass the result to cleanPath, which splits it with SplitElements and rebuilds it
 * from the parts that remain.
 */
#include "internal/codex/paths.hpp"

#include "internal/codex/paths_detail.hpp"

namespace codex {

// The elements of `text` between `separator`s, in order, empty ones included.
std::vector<std::string_view> SplitElements(std::string_view text, char separator) {
    // These are views into the caller's text, which must outlive them.
    std::vector<std::string_view> elements;
    size_t pos = 0;
    for (;;) {
        const size_t next = text.find(separator, pos);
        if (next == std::string_view::npos) {
            // The rest is added even when empty, so "" gives one element and "a/" gives two.
            elements.push_back(text.substr(pos));
            return elements;
        }
        elements.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    for (const std::string_view elem : SplitElements(path, '/')) {
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A kept ".." is not removed by the next one: "a/../../b" becomes "../b", while
            // "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    bool any = false;
    for (std::string_view e : elements) {
        // A leading empty element must add no slash, or {"", "a"} would turn into the absolute
        // "/a".
        if (e.empty() && !any) continue;
        if (any) joined += '/';
        joined += e;
        any = true;
    }
    return any ? cleanPath(joined) : std::string();
}

std::string ParentDir(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Keeping the slash makes the parent of "/a" come out as "/" rather than ".".
    return cleanPath(path.substr(0, slash + 1));
}

}  // namespace codex
