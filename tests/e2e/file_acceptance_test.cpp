// File objects as a user's program meets them: real files, opened, shared
// between objects and processes, read and written through the real library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/host_acceptance.h"

namespace {

using namespace tqx::test::host;
using tqx::test::isHandle;


TEST_F(HostTest, OpenModesCreateEmptyOrKeepTheFile) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    struct Case {
        std::int32_t mode;
        bool exists;
        bool opens;
        const char* write;  // written right after the open, or null
        const char* after;  // the file's contents after release; null: no file
    };
    const Case cases[] = {
        {0x1001, true, true, nullptr, ""},                        // created over: emptied
        {0x3001, true, true, "ABCD", "ABCD456789"},               // kept, written from offset 0
        {0x3002, false, true, "new", "new"},                      // missing: created
        {0x0000, false, false, nullptr, nullptr},                 // must exist
        {0x2002, false, false, nullptr, nullptr},                 // 0x2000 alone does not create
        {0xC002, true, true, "xy", "xy23456789"},                 // type bits change nothing
        {0x1000, true, true, nullptr, ""},                        // read-only creation empties too
        {0x0003, true, false, nullptr, "0123456789"},             // no such access
        {0x10C1, true, true, "q", "q"},                           // deny none, not inherited
    };
    const std::string before = lookup("TQX5903_CreateFileObject");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
        const fs::path file = path("mode" + std::to_string(n++));
        if (c.exists) putContents(file, "0123456789");
        TQX5903_HANDLE f = TQX5903_CreateFileObject(card, file.string().c_str(), c.mode);
        ASSERT_EQ(isHandle(f), c.opens);
        if (!c.opens) {
            EXPECT_EQ(f, TQX5903_INVALID_HANDLE);
        }
        if (f != nullptr && f != TQX5903_INVALID_HANDLE) {
            if (c.write != nullptr) {
                EXPECT_EQ(TQX5903_WriteFile(f, c.write, std::strlen(c.write)), 1);
            }
            EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
            EXPECT_EQ(TQX5903_ReleaseFile(f), 0) << "a released object is gone";
        }
        if (c.after == nullptr)
            EXPECT_FALSE(fs::exists(file));
        else
            EXPECT_EQ(contentsOf(file), c.after);
    }
    EXPECT_EQ(lookup("TQX5903_CreateFileObject"), before) << "a failed open is not logged";
}

TEST_F(HostTest, PositionsOfReadsAndWrites) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = TQX5903_CreateDevice(0);
    ASSERT_TRUE(isHandle(card));
    const fs::path file = path("data.bin");
    TQX5903_HANDLE f = TQX5903_CreateFileObject(card, file.string().c_str(), 0x1002);
    ASSERT_TRUE(isHandle(f));
    // The object does not depend on the device once it exists.
    ASSERT_EQ(TQX5903_ReleaseDevice(card), 1);

    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(TQX5903_WriteFile(f, hundred.data(), 60), 1);
    EXPECT_EQ(TQX5903_GetFileLength(f), 60u);
    ASSERT_EQ(TQX5903_WriteFile(f, hundred.data() + 60, 40), 1) << "lands behind the first write";
    EXPECT_EQ(TQX5903_GetFileLength(f), 100u);

    char buffer[100];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(TQX5903_ReadFile(f, buffer, 90, 100), 1);
    EXPECT_EQ(std::string(buffer, 10), hundred.substr(90));
    EXPECT_EQ(std::string(buffer + 10, 90), std::string(90, '#'));

    ASSERT_EQ(TQX5903_ReadFile(f, buffer, 20, 5), 1);
    ASSERT_EQ(TQX5903_WriteFile(f, "-", 1), 1) << "the read left the position at 25";
    ASSERT_EQ(TQX5903_ReadFile(f, buffer, 7, 0), 1);
    ASSERT_EQ(TQX5903_WriteFile(f, "+", 1), 1) << "a zero-byte read only sets the position";
    ASSERT_EQ(TQX5903_WriteFile(f, nullptr, 0), 1);
    ASSERT_EQ(TQX5903_SetFileOffset(f, static_cast<std::int32_t>(TQX5903_GetFileLength(f))), 1);
    ASSERT_EQ(TQX5903_WriteFile(f, "END", 3), 1);

    // Failures of an open object are reported under the function's name.
    EXPECT_EQ(TQX5903_SetFileOffset(f, -1), 0);
    EXPECT_EQ(lookup("TQX5903_SetFileOffset"), "Set file offset failed...[TQX5903_SetFileOffset]");
    EXPECT_EQ(TQX5903_ReadFile(f, buffer, -5, 1), 0);
    EXPECT_EQ(lookup("TQX5903_ReadFile"), "Set file offset failed...[TQX5903_ReadFile]");
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);

    std::string expected = hundred;
    expected[25] = '-';
    expected[7] = '+';
    EXPECT_EQ(contentsOf(file), expected + "END");
}

TEST_F(HostTest, FileObjectHandlesThatAreNotLiveAreRefused) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    TQX5903_HANDLE released = TQX5903_CreateFileObject(card, path("gone").string().c_str(), 0x1002);
    ASSERT_TRUE(isHandle(released));
    ASSERT_EQ(TQX5903_ReleaseFile(released), 1);
    int local = 0;
    const TQX5903_HANDLE bad[] = {nullptr, TQX5903_INVALID_HANDLE, handleFrom(0x1234), &local, released, card};

    const std::string offsetBefore = lookup("TQX5903_SetFileOffset");
    const std::string releaseBefore = lookup("TQX5903_ReleaseFile");
    char buffer[4] = {'k', 'e', 'e', 'p'};
    for (TQX5903_HANDLE h : bad) {
        SCOPED_TRACE(h);
        std::uint32_t code = 0;
        EXPECT_EQ(TQX5903_WriteFile(h, "data", 4), 0);
        EXPECT_EQ(lookup("TQX5903_WriteFile", &code), "FileObject handle is invalid...[TQX5903_WriteFile]");
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(TQX5903_ReadFile(h, buffer, 0, 4), 0);
        EXPECT_EQ(lookup("TQX5903_ReadFile"), "FileObject handle is invalid...[TQX5903_ReadFile]");
        EXPECT_EQ(TQX5903_GetFileLength(h), 0u);
        EXPECT_EQ(lookup("TQX5903_GetFileLength"), "FileObject handle is invalid...[TQX5903_GetFileLength]");
        EXPECT_EQ(TQX5903_SetFileOffset(h, 0), 0);
        EXPECT_EQ(TQX5903_ReleaseFile(h), 0);
    }
    EXPECT_EQ(std::string(buffer, 4), "keep");
    EXPECT_EQ(lookup("TQX5903_SetFileOffset"), offsetBefore);
    EXPECT_EQ(lookup("TQX5903_ReleaseFile"), releaseBefore);

    // A bad device handle is refused before the name is looked at.
    const std::string createBefore = lookup("TQX5903_CreateFileObject");
    for (TQX5903_HANDLE h : {TQX5903_HANDLE{nullptr}, TQX5903_INVALID_HANDLE, handleFrom(0x1234), released}) {
        EXPECT_EQ(TQX5903_CreateFileObject(h, nullptr, 0x1001), nullptr);
        EXPECT_EQ(TQX5903_CreateFileObject(h, path("never").string().c_str(), 0x1001), nullptr);
    }
    EXPECT_FALSE(fs::exists(path("never")));
    EXPECT_EQ(lookup("TQX5903_CreateFileObject"), createBefore);
}

// Share modes hold between two objects of one process and between processes.
TEST_F(HostTest, SharingModesHoldBetweenObjectsAndProcesses) {
    serve({"--card", "1"});
    TQX5903_HANDLE card = open(0);
    ASSERT_TRUE(isHandle(card));
    const std::string file = path("shared.bin").string();
    putContents(file, "shared");
    struct Case {
        std::int32_t first, second;
        bool secondOpens;
    };
    const Case cases[] = {
        {0x0000, 0x0040, false},  // exclusive reader keeps out a reader
        {0x0010, 0x0040, false},  // same as exclusive
        {0x0020, 0x0040, true},   // deny write lets a reader in
        {0x0020, 0x0042, false},  // ... but not a writer
        {0x0030, 0x0041, true},   // deny read lets a writer in
        {0x0030, 0x0040, false},  // ... but not a reader
        {0x0040, 0x0042, true},   // deny none
        {0x0042, 0x0020, false},  // a writer is there: deny write cannot open
        {0x0041, 0x0030, true},   // only a writer is there: deny read opens
        {0x0070, 0x0040, false},  // other sharing values act as exclusive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.first << " then 0x" << c.second);
        TQX5903_HANDLE a = TQX5903_CreateFileObject(card, file.c_str(), c.first);
        ASSERT_TRUE(isHandle(a));
        TQX5903_HANDLE b = TQX5903_CreateFileObject(card, file.c_str(), c.second);
        EXPECT_EQ(isHandle(b), c.secondOpens);
        if (isHandle(b)) {
            EXPECT_EQ(TQX5903_ReleaseFile(b), 1);
        }
        EXPECT_EQ(TQX5903_ReleaseFile(a), 1);
    }
    EXPECT_EQ(contentsOf(file), "shared");

    // Another process holds the file exclusively; then it ends.
    Child holder({"card", "0", "fopen", file, "0x0002", "hold"}, sim_->root());
    EXPECT_EQ(holder.line(), "card 1");
    EXPECT_EQ(holder.line(), "fopen 1");
    EXPECT_EQ(holder.line(), "holding");
    EXPECT_EQ(TQX5903_CreateFileObject(card, file.c_str(), 0x0040), TQX5903_INVALID_HANDLE);
    std::uint32_t code = 0;
    lookup("TQX5903_CreateFileObject", &code);
    EXPECT_EQ(code, 32u) << "sharing violation";
    EXPECT_EQ(TQX5903_CreateFileObject(card, file.c_str(), 0x1041), TQX5903_INVALID_HANDLE);
    ASSERT_EQ(holder.finish(), 0);
    // Read once the holder is gone: the system may keep this process out too.
    EXPECT_EQ(contentsOf(file), "shared") << "a refused open empties nothing";
    TQX5903_HANDLE f = TQX5903_CreateFileObject(card, file.c_str(), 0x0040);
    ASSERT_TRUE(isHandle(f));
    EXPECT_EQ(TQX5903_ReleaseFile(f), 1);
}

}  // namespace
