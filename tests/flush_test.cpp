// Flushes: which calls carry out each kind on Apple's systems and elsewhere,
// what a file system that does not support a call gets instead, and that a
// real failure is never hidden.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "internal/codex/fsys.hpp"
#include "internal/codex/fsys_detail.hpp"
#include "internal/codex/types.hpp"

namespace codex::testing {
namespace {

using fsys::Flush;
using fsys::FlushCall;

const char* callName(FlushCall call) {
    switch (call) {
        case FlushCall::Fsync: return "fsync";
        case FlushCall::FullFsync: return "fullfsync";
        case FlushCall::BarrierFsync: return "barrierfsync";
    }
    return "?";
}

TEST(FlushDecisions, UnsupportedCallsHandOverAndRealFailuresEndTheFlush) {
    struct Case {
        HostKind host;
        Flush kind;
        std::vector<int> answers;  // what each call made returns, in turn
        std::vector<std::string> made;
        int result;
    };
    const HostKind apple = HostKind::Apple, other = HostKind::Other;
    const Case cases[] = {
        // Elsewhere fsync does every kind; when it is not supported there is nothing else.
        {other, Flush::Durable, {0}, {"fsync"}, 0},
        {other, Flush::Barrier, {0}, {"fsync"}, 0},
        {other, Flush::Durable, {EINVAL}, {"fsync"}, 0},
        {other, Flush::WriteOut, {ENOTTY}, {"fsync"}, 0},
        {other, Flush::Barrier, {ENOTSUP}, {"fsync"}, 0},
        {other, Flush::Durable, {EIO}, {"fsync"}, EIO},
        {other, Flush::Durable, {EINTR, EINTR, 0}, {"fsync", "fsync", "fsync"}, 0},
        // Apple: a full flush, and fsync where the file system has none.
        {apple, Flush::Durable, {0}, {"fullfsync"}, 0},
        {apple, Flush::Durable, {ENOTSUP, 0}, {"fullfsync", "fsync"}, 0},
        {apple, Flush::Durable, {EOPNOTSUPP, EINVAL}, {"fullfsync", "fsync"}, 0},
        {apple, Flush::Durable, {ENOTTY, EIO}, {"fullfsync", "fsync"}, EIO},
        {apple, Flush::Durable, {EINTR, 0}, {"fullfsync", "fullfsync"}, 0},
        // A failing full flush is the result: an fsync that might succeed is not tried.
        {apple, Flush::Durable, {EIO}, {"fullfsync"}, EIO},
        {apple, Flush::Durable, {ENOSPC}, {"fullfsync"}, ENOSPC},
        // A barrier, else a full flush, else fsync.
        {apple, Flush::Barrier, {0}, {"barrierfsync"}, 0},
        {apple, Flush::Barrier, {EINVAL, 0}, {"barrierfsync", "fullfsync"}, 0},
        {apple, Flush::Barrier, {ENOTTY, ENOTSUP, 0}, {"barrierfsync", "fullfsync", "fsync"}, 0},
        {apple, Flush::Barrier, {ENOTSUP, ENOTSUP, ENOTSUP}, {"barrierfsync", "fullfsync", "fsync"}, 0},
        {apple, Flush::Barrier, {EIO}, {"barrierfsync"}, EIO},
        {apple, Flush::Barrier, {ENOTSUP, EIO}, {"barrierfsync", "fullfsync"}, EIO},
        // Handing to the drive is fsync on Apple's systems too.
        {apple, Flush::WriteOut, {0}, {"fsync"}, 0},
        {apple, Flush::WriteOut, {EINVAL}, {"fsync"}, 0},
        {apple, Flush::WriteOut, {EIO}, {"fsync"}, EIO},
    };
    for (const Case& c : cases) {
        std::deque<int> answers(c.answers.begin(), c.answers.end());
        std::vector<std::string> made;
        const int result = fsys::runFlush(c.host, c.kind, [&](FlushCall call) {
            made.emplace_back(callName(call));
            if (answers.empty()) return -1;  // more calls than the case expects
            const int answer = answers.front();
            answers.pop_front();
            return answer;
        });
        const std::string what = std::string(c.host == apple ? "apple " : "other ") +
                                 std::to_string(static_cast<int>(c.kind)) + " answers " +
                                 std::to_string(c.answers.front());
        EXPECT_EQ(made, c.made) << what;
        EXPECT_EQ(result, c.result) << what;
    }
}

TEST(FlushDecisions, OnlyTheSystemsWordsForUnsupportedAreSkipped) {
    for (const int code : {EINVAL, ENOTSUP, EOPNOTSUPP, ENOTTY}) EXPECT_TRUE(fsys::flushUnsupported(code)) << code;
    for (const int code : {0, EIO, ENOSPC, EACCES, EROFS, EBADF, EDQUOT, EINTR}) {
        EXPECT_FALSE(fsys::flushUnsupported(code)) << code;
    }
}

}  // namespace
}  // namespace codex::testing
