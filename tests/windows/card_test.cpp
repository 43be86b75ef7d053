// TQX5903.dll against virtual cards: `tqx5903 sim` as a Wine process of its
// own serving cards on named pipes, the DLL loaded with LoadLibrary and
// reached through GetProcAddress, as a Windows program does. What Linux
// checks too is in the card acceptance tests (tests/e2e), which run here
// from the same source; these are Windows' own: a reader thread made by the
// library, file share modes on a card's handle, and the card pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "wire/packet_layout.h"
#include "platform/windows/win32.h"
#include "transport/windows/card_pipe.h"
#include "tests/e2e/sim_process.h"
#include "tests/windows/loaded_dll.h"

namespace {

namespace fs = std::filesystem;
using tqx::test::SimProcess;

// The cards' fixture: a card place of the test's own (a LOCALAPPDATA), which
// a test that starts a server replaces by the server's.
class Cards : public tqx::testing::LoadedDll {
protected:
    void SetUp() override {
        LoadedDll::SetUp();
        fs::create_directories(dir_ / "local");
        _putenv_s("LOCALAPPDATA", (dir_ / "local").string().c_str());
    }
};

std::atomic<TQX5903_HANDLE> gCard{nullptr};
std::atomic<int32_t (TQX5903_CALL*)(TQX5903_HANDLE, uint16_t*, uint32_t, uint32_t*)> gRead{nullptr};
std::atomic<uint32_t> gWords{0};
std::atomic<uint32_t> gBadWords{0};

uint32_t TQX5903_CALL readerRoutine(void*) {
    std::vector<uint16_t> buffer(4096);
    for (;;) {
        uint32_t got = 0;
        const int32_t ok = gRead.load()(gCard.load(), buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
        for (uint32_t i = 0; i < got; ++i) {
            const unsigned channel = buffer[i] >> 12;
            if (channel != 8 && channel != 9) ++gBadWords;
        }
        gWords += got;
        if (!ok) return 0;
    }
}

// The usual arrangement: a reader thread made by the library reads in a
// loop, and the controlling thread stops the acquisition while a read waits.
TEST_F(Cards, AcquisitionReadOnOneThreadAndStoppedFromAnother) {
    SimProcess sim({"--card", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    load();
    TQX5903_HANDLE card = TQX_FN(TQX5903_CreateDevice)(0);
    ASSERT_NE(card, TQX5903_INVALID_HANDLE);
    ADPara para{};
    ASSERT_EQ(TQX_FN(TQX5903_ResetParaAD)(card, &para), 1);
    para.FirstChannel = 8;
    para.LastChannel = 9;
    para.Frequency = 20000;
    ASSERT_EQ(TQX_FN(TQX5903_InitDeviceAD)(card, &para), 1);
    gCard = card;
    gRead = TQX_FN(TQX5903_ReadDeviceAD);
    gWords = 0;
    gBadWords = 0;
    TQX5903_HANDLE reader = nullptr;
    ASSERT_EQ(TQX_FN(TQX5903_CreateVBThread)(&reader, &readerRoutine), 1);
    ASSERT_EQ(TQX_FN(TQX5903_ResumeVBThread)(reader), 1);
    Sleep(300);
    EXPECT_EQ(TQX_FN(TQX5903_ReleaseDeviceAD)(card), 1);
    for (int i = 0; i < 5000 && gWords.load() == 0; ++i) Sleep(1);
    Sleep(200);
    // The reader's last read ended with the stop; its thread has returned.
    EXPECT_EQ(TQX_FN(TQX5903_TerminateVBThread)(reader), 1);
    EXPECT_EQ(TQX_FN(TQX5903_ReleaseVBThread)(reader), 1);
    EXPECT_GT(gWords.load(), 2000u);
    EXPECT_EQ(gBadWords.load(), 0u);
    EXPECT_EQ(TQX_FN(TQX5903_ReleaseDevice)(card), 1);
    unload();
}

TEST_F(Cards, FileObjectsOnACardsHandleShareAsTheirModesSay) {
    SimProcess sim({"--card", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    load();
    TQX5903_HANDLE card = TQX_FN(TQX5903_CreateDevice)(0);
    ASSERT_NE(card, TQX5903_INVALID_HANDLE);
    const std::string path = (dir_ / "data.bin").string();
    auto create = TQX_FN(TQX5903_CreateFileObject);
    TQX5903_HANDLE writer = create(card, path.c_str(), 0x1001);  // write, exclusive, create
    ASSERT_NE(writer, TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX_FN(TQX5903_WriteFile)(writer, "abcdefgh", 8), 1);
    EXPECT_EQ(create(card, path.c_str(), 0x0040), TQX5903_INVALID_HANDLE);  // the writer denies it
    char last[64];
    EXPECT_EQ(TQX_FN(TQX5903_GetLastErrorEx)("TQX5903_CreateFileObject", last), 32u);
    EXPECT_EQ(TQX_FN(TQX5903_ReleaseFile)(writer), 1);
    TQX5903_HANDLE reader = create(card, path.c_str(), 0x0040);
    ASSERT_NE(reader, TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX_FN(TQX5903_GetFileLength)(reader), 8u);
    char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(TQX_FN(TQX5903_ReadFile)(reader, buffer, 6, 8), 1);
    EXPECT_EQ(std::string(buffer, 8), "ghxxxxxx");
    EXPECT_EQ(TQX_FN(TQX5903_ReleaseFile)(reader), 1);
    EXPECT_EQ(TQX_FN(TQX5903_ReleaseDevice)(card), 1);
    unload();
}

// A card pipe whose server takes requests and never answers: every request
// gives up after its bound, so the open fails instead of hanging.
// A write of more than a card keeps is refused with a code, its bytes taken
// and dropped, and the connection goes on with the next request.
TEST_F(Cards, AnOversizedWriteIsRefusedAndTheConnectionGoesOn) {
    namespace cp = tqx::platform::cardpipe;
    SimProcess sim({"--card", "5"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    HANDLE pipe = CreateFileA(cp::pipeName(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const auto request = [&](std::uint32_t code, std::uint32_t word, const std::vector<std::uint8_t>& out,
                             std::uint32_t outLength, cp::AnswerHeader& answer, std::vector<std::uint8_t>& payload) {
        const cp::RequestHeader header{cp::kRequestMagic, code, 4, outLength};
        std::uint8_t in[4];
        tqx::wire::putLe32(in, word);
        if (!cp::writeAll(pipe, &header, sizeof header, 10000) || !cp::writeAll(pipe, in, sizeof in, 10000)) return false;
        if (!out.empty() && !cp::writeAll(pipe, out.data(), out.size(), 10000)) return false;
        if (!cp::readExactly(pipe, &answer, sizeof answer, 10000)) return false;
        payload.resize(answer.length);
        return answer.length == 0 || cp::readExactly(pipe, payload.data(), payload.size(), 10000);
    };
    cp::AnswerHeader answer{};
    std::vector<std::uint8_t> payload;
    const std::vector<std::uint8_t> oversized((2u << 20) + 1, 0);
    ASSERT_TRUE(request(tqx::wire::kRequestBulkWrite, tqx::wire::kPipeCommand, oversized,
                        static_cast<std::uint32_t>(oversized.size()), answer, payload));
    EXPECT_EQ(answer.kind, cp::kDone);
    EXPECT_EQ(answer.status, 87u);
    EXPECT_EQ(answer.bytesReturned, 0u);
    ASSERT_TRUE(request(tqx::wire::kRequestDeviceCount, 0, {}, 0, answer, payload));
    EXPECT_EQ(answer.status, 0u);
    ASSERT_EQ(payload.size(), 4u);
    EXPECT_EQ(tqx::wire::getLe32(payload.data()), 1u);
    CloseHandle(pipe);
}

TEST_F(Cards, ACardThatStopsAnsweringFailsTheRequestInsteadOfHanging) {
    HANDLE pipe = CreateNamedPipeA(tqx::platform::cardpipe::pipeName(0).c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                            nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::thread silent([pipe] { ConnectNamedPipe(pipe, nullptr); });  // takes the client, reads nothing back
    load();
    const ULONGLONG start = GetTickCount64();
    TQX5903_HANDLE card = TQX_FN(TQX5903_CreateDevice)(0);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_EQ(card, nullptr);  // the configuration packet was not answered
    EXPECT_GE(took, 400u);
    EXPECT_LT(took, 10000u);
    unload();
    silent.join();
    CloseHandle(pipe);
}

}  // namespace
