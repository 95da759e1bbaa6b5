// SHA-256 (CommonCrypto on Apple platforms, the tool's own elsewhere) against
// the FIPS 180-4 example messages, every byte value, and the message lengths
// around the block size where the padding needs a block of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/codex/sha256.hpp"

namespace codex::testing {
namespace {

std::string everyByte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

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
    {"bytes 0 to 255", everyByte(), "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
    // 55 bytes leave room for the padding's 0x80 and length in the last
    // block; 56 to 63 push the length into one more block; 64 fill a block.
    {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"57 a", std::string(57, 'a'), "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
    {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"65 a", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {"119 a", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {"120 a", std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {"128 a", std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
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
