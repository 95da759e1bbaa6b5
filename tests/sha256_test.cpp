// The system SHA-256 (CommonCrypto on Apple platforms, libcrypto elsewhere)
// against the FIPS 180-4 example messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/codex/sha256.hpp"

namespace codex::testing {
namespace {

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, FipsVectorsWholeAndInPieces) {
    for (const Vector& v : kVectors) {
        Sha256 whole;
        EXPECT_TRUE(whole.update(v.message)) << v.name;
        EXPECT_EQ(whole.finish(), v.digest) << v.name;

        // Pieces of uneven sizes, empty ones among them, cross every block
        // boundary of the 64-byte compression.
        Sha256 pieces;
        std::string_view rest = v.message;
        for (size_t size = 0; !rest.empty(); size = size * 7 % 131 + 1) {
            const size_t n = std::min(size, rest.size());
            EXPECT_TRUE(pieces.update(rest.substr(0, n))) << v.name;
            rest.remove_prefix(n);
        }
        EXPECT_EQ(pieces.finish(), v.digest) << v.name << " in pieces";
    }
}

}  // namespace
}  // namespace codex::testing
