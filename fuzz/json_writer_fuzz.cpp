// The tool's JSON writer on any bytes: its output is always JSON, holds none
// of the characters it must escape, and reads back as the input whenever the
// input is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "internal/codex/json.hpp"

using namespace codex;

namespace {

// nlohmann refuses to write a string that is not valid UTF-8.
bool validUtf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    JsonObject inner;
    inner.add(input, true);
    JsonObject root;
    root.add("value", input);
    root.add("named", std::move(inner));
    root.add("empty", JsonObject());
    const auto encoded = EncodeJson(root);
    FUZZ_CHECK(encoded, "the writer cannot fail");
    const std::string& out = *encoded;

    FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos, "<, > and & are escaped");
    FUZZ_CHECK(out.find("\xe2\x80\xa8") == std::string::npos && out.find("\xe2\x80\xa9") == std::string::npos,
               "U+2028 and U+2029 are escaped");
    const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded(), "the output is JSON");
    FUZZ_CHECK(parsed.is_object() && parsed.size() == 3 && parsed["empty"].empty(), "the shape is kept");
    FUZZ_CHECK(validUtf8(parsed["value"].get<std::string>()), "the output is valid UTF-8");
    if (validUtf8(input)) {
        FUZZ_CHECK(parsed["value"].get<std::string>() == input, "a value reads back unchanged");
        FUZZ_CHECK(parsed["named"].size() == 1 && parsed["named"].begin().key() == input,
                   "a name reads back unchanged");
    }
    return 0;
}
