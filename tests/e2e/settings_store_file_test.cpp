// The store file on Linux as a user may meet it: a file at its place that
// is not a database is left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/host_acceptance.h"

namespace {

using namespace tqx::test::host;
using tqx::test::isHandle;

bool sameRecord(const ADPara& a, const ADPara& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A file at the store's place that is not a database: loads fail (1009)
// and saves fail, and the file keeps every byte until a reset, which keeps
// it under another name and starts an empty store.
TEST_F(HostTest, AStoreFileThatIsNoDatabaseFailsUntilAResetSetsItAside) {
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
    EXPECT_EQ(TQX5903_LoadParaAD(h, &p), 0);
    std::uint32_t lastError = 0;
    lookup("TQX5903_LoadParaAD", &lastError);
    EXPECT_EQ(lastError, 1009u);
    EXPECT_TRUE(sameRecord(p, defaults()));
    EXPECT_EQ(TQX5903_LoadParaInt(h, "A", 8), 8);
    EXPECT_EQ(contentsOf(storePath()), junk);

    EXPECT_EQ(TQX5903_ResetParaAD(h, &p), 1);
    EXPECT_TRUE(sameRecord(p, defaults()));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(fs::path(storePath()).parent_path()))
        if (entry.path().filename().string().rfind("TQX5903.sqlite3.damaged-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contentsOf(aside[0].string()), junk);
    p.Frequency = 1234;
    EXPECT_EQ(TQX5903_SaveParaAD(h, &p), 1);
    p = ADPara{};
    EXPECT_EQ(TQX5903_LoadParaAD(h, &p), 1);
    EXPECT_EQ(p.Frequency, 1234);
}

}  // namespace
