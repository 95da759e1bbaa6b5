#include "internal/codex/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace codex {
namespace {

TEST(Error, SysErrorReadsOperationPathAndReasonInLowerCase) {
    const Error error = SysError("open", "/a/config.toml", ENOENT);
    EXPECT_EQ(error.text, "open /a/config.toml: no such file or directory");
    EXPECT_EQ(error.code, ENOENT);
}

// A value asked of a failure, or an error asked of a success, is a bug of the
// tool's own; a debug build stops there with a message instead of reading
// memory that holds neither.
TEST(ErrorDeathTest, MisusedResultOrStatusStopsADebugBuild) {
#ifdef NDEBUG
    GTEST_SKIP() << "only debug builds check";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Result<std::string> failed = Error{"gone"};
    EXPECT_DEATH((void)*failed, "internal error: the value of a failed Result was used");
    EXPECT_DEATH((void)failed->size(), "the value of a failed Result was used");
    const Status succeeded;
    EXPECT_DEATH((void)succeeded.error(), "the error of a Status that succeeded was used");
#endif
}

}  // namespace
}  // namespace codex
