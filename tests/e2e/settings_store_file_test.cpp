// The store file on Linux as a user may meet it: a file at its place that
// is not a database is left as it was.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/host_acceptance.h"

namespace {

using namespace tqx::test::host;
using tqx::test::isHandle;

bool sameRecord(const ADPara& a, const ADPara& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A file at the store's place that is not a database: loads give the
// defaults, saves fail, and the file keeps every byte.
TEST_F(HostTest, AStoreFileThatIsNoDatabaseIsLeftAsItWas) {
    serve({"--card", "2"});
    TQX5903_HANDLE h = open(0);
    ASSERT_TRUE(isHandle(h));
    fs::create_directories(fs::path(storePath()).parent_path());
    const std::string junk = "these are a user's notes, not a database\n" + std::string(8000, 'n');
    putContents(storePath(), junk);

    ADPara p{};
    p.Frequency = 1234;
    EXPECT_EQ(TQX5903_SaveParaAD(h, &p), 0);
    EXPECT_EQ(TQX5903_SaveParaInt(h, "A", 1), 0);
    EXPECT_EQ(TQX5903_SaveParaString(h, "B", "b"), 0);
    EXPECT_EQ(TQX5903_LoadParaAD(h, &p), 1);
    EXPECT_TRUE(sameRecord(p, defaults()));
    EXPECT_EQ(TQX5903_ResetParaAD(h, &p), 1);
    EXPECT_EQ(TQX5903_LoadParaInt(h, "A", 8), 8);
    EXPECT_EQ(contentsOf(storePath()), junk);
}

}  // namespace
