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
#include <cstdio>
#include <thread>
#include <vector>

#include "TQX5903.h"
#include "wire/packet_layout.h"
#include "platform/windows/win32.h"
// After windows.h, which it needs.
#include <tlhelp32.h>
#include "transport/windows/card_pipe.h"
#include "tests/e2e/sim_process.h"
#include "tests/windows/dll_exports.h"
#include "tests/windows/loaded_dll.h"
#include "tests/windows/tool_process.h"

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

    // Card 0 of the cards in use, acquiring channels first..last at
    // `frequency`; a failure to get there fails the test.
    TQX5903_HANDLE acquiring(int32_t first, int32_t last, int32_t frequency) {
        TQX5903_HANDLE card = TQX5903_CreateDevice(0);
        EXPECT_NE(card, TQX5903_INVALID_HANDLE);
        ADPara para{};
        EXPECT_EQ(TQX5903_ResetParaAD(card, &para), 1);
        para.FirstChannel = first;
        para.LastChannel = last;
        para.Frequency = frequency;
        EXPECT_EQ(TQX5903_InitDeviceAD(card, &para), 1);
        return card;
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
    TQX5903_HANDLE card = acquiring(8, 9, 20000);
    if (HasFailure()) return;
    gCard = card;
    gRead = TQX5903_ReadDeviceAD;
    gWords = 0;
    gBadWords = 0;
    TQX5903_HANDLE reader = nullptr;
    ASSERT_EQ(TQX5903_CreateVBThread(&reader, &readerRoutine), 1);
    ASSERT_EQ(TQX5903_ResumeVBThread(reader), 1);
    Sleep(300);
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(card), 1);
    for (int i = 0; i < 5000 && gWords.load() == 0; ++i) Sleep(1);
    Sleep(200);
    // The reader's last read ended with the stop; its thread has returned.
    EXPECT_EQ(TQX5903_TerminateVBThread(reader), 1);
    EXPECT_EQ(TQX5903_ReleaseVBThread(reader), 1);
    EXPECT_GT(gWords.load(), 2000u);
    EXPECT_EQ(gBadWords.load(), 0u);
    EXPECT_EQ(TQX5903_ReleaseDevice(card), 1);
    unload();
}

TEST_F(Cards, FileObjectsOnACardsHandleShareAsTheirModesSay) {
    SimProcess sim({"--card", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    load();
    TQX5903_HANDLE card = TQX5903_CreateDevice(0);
    ASSERT_NE(card, TQX5903_INVALID_HANDLE);
    const std::string path = (dir_ / "data.bin").string();
    auto create = TQX5903_CreateFileObject;
    TQX5903_HANDLE writer = create(card, path.c_str(), 0x1001);  // write, exclusive, create
    ASSERT_NE(writer, TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_WriteFile(writer, "abcdefgh", 8), 1);
    EXPECT_EQ(create(card, path.c_str(), 0x0040), TQX5903_INVALID_HANDLE);  // the writer denies it
    char last[64];
    EXPECT_EQ(TQX5903_GetLastErrorEx("TQX5903_CreateFileObject", last), 32u);
    EXPECT_EQ(TQX5903_ReleaseFile(writer), 1);
    TQX5903_HANDLE reader = create(card, path.c_str(), 0x0040);
    ASSERT_NE(reader, TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_GetFileLength(reader), 8u);
    char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(TQX5903_ReadFile(reader, buffer, 6, 8), 1);
    EXPECT_EQ(std::string(buffer, 8), "ghxxxxxx");
    EXPECT_EQ(TQX5903_ReleaseFile(reader), 1);
    EXPECT_EQ(TQX5903_ReleaseDevice(card), 1);
    unload();
}

// A card pipe whose server takes requests and never answers: every request
// gives up after its bound, so the open fails instead of hanging.
// A write of more than a card keeps is refused with a code, its bytes taken
// and dropped, and the connection goes on with the next request.
namespace cp = tqx::platform::cardpipe;

// A connection of its own to card 0 of this process's card place, as a raw
// client; INVALID_HANDLE_VALUE when no instance took it within 5 s.
HANDLE connectRaw() {
    const std::string name = cp::pipeName(0);
    for (int attempt = 0; attempt < 50; ++attempt) {
        HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return pipe;
        WaitNamedPipeA(name.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
}

// Writes one request (a 4-byte input word, then `out`) without reading.
bool sendRequest(HANDLE pipe, std::uint32_t code, std::uint32_t word, std::uint32_t outLength,
                 const std::vector<std::uint8_t>& out = {}) {
    const cp::RequestHeader header{cp::kRequestMagic, code, 4, outLength};
    std::uint8_t in[4];
    tqx::wire::putLe32(in, word);
    if (!cp::writeAll(pipe, &header, sizeof header, 10000) || !cp::writeAll(pipe, in, sizeof in, 10000)) return false;
    return out.empty() || cp::writeAll(pipe, out.data(), out.size(), 10000);
}

// One request and its answer, a single frame.
bool exchange(HANDLE pipe, std::uint32_t code, std::uint32_t word, const std::vector<std::uint8_t>& out,
              std::uint32_t outLength, cp::AnswerHeader& answer, std::vector<std::uint8_t>& payload) {
    if (!sendRequest(pipe, code, word, outLength, out)) return false;
    if (!cp::readExactly(pipe, &answer, sizeof answer, 10000)) return false;
    payload.resize(answer.length);
    return answer.length == 0 || cp::readExactly(pipe, payload.data(), payload.size(), 10000);
}

TEST_F(Cards, AnOversizedWriteIsRefusedAndTheConnectionGoesOn) {
    SimProcess sim({"--card", "5"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    HANDLE pipe = connectRaw();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const auto request = [&](std::uint32_t code, std::uint32_t word, const std::vector<std::uint8_t>& out,
                             std::uint32_t outLength, cp::AnswerHeader& answer, std::vector<std::uint8_t>& payload) {
        return exchange(pipe, code, word, out, outLength, answer, payload);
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

// A client that sends requests and never reads the answers holds up nobody
// but itself: once its answers have found no room for 2 s it loses its
// connection, another client is served all along, and the server's stop
// does not wait for it.
TEST_F(Cards, AClientThatNeverReadsHoldsNeitherTheCardNorTheStop) {
    SimProcess sim({"--card", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    HANDLE deaf = connectRaw();
    ASSERT_NE(deaf, INVALID_HANDLE_VALUE);
    // Status blocks of 512 bytes, more than the pipe holds (1 MB). The
    // server may drop the connection before all are sent.
    const auto sendStatusReads = [](HANDLE pipe) {
        int sent = 0;
        while (sent < 3000 && sendRequest(pipe, tqx::wire::kRequestBulkRead, tqx::wire::kPipeStatus, 512)) ++sent;
        return sent;
    };
    EXPECT_GT(sendStatusReads(deaf), 2100);

    load();
    TQX5903_HANDLE card = TQX5903_CreateDevice(0);
    ASSERT_NE(card, TQX5903_INVALID_HANDLE);
    std::uint8_t inputs[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(card, inputs), 1);

    // The connection is dropped: a further request finds no server end.
    // (Reading to find out would make it a client that reads.)
    const ULONGLONG start = GetTickCount64();
    bool dropped = false;
    while (!dropped && GetTickCount64() - start < 20000) {
        Sleep(200);
        dropped = !sendRequest(deaf, tqx::wire::kRequestDeviceCount, 0, 4);
    }
    EXPECT_TRUE(dropped) << "the connection is still open";
    EXPECT_EQ(TQX5903_GetDeviceDI(card, inputs), 1);
    EXPECT_EQ(TQX5903_ReleaseDevice(card), 1);
    unload();

    // A second one, then the stop while its answers wait.
    CloseHandle(deaf);
    deaf = connectRaw();
    ASSERT_NE(deaf, INVALID_HANDLE_VALUE);
    EXPECT_GT(sendStatusReads(deaf), 2100);
    const ULONGLONG stopping = GetTickCount64();
    EXPECT_EQ(sim.stop(), 0) << "the server did not end within 5 s";
    EXPECT_LT(GetTickCount64() - stopping, 1500u);
    CloseHandle(deaf);
}

// A process that floods the server with connections gets its share of them
// and no more: the ones beyond are refused at once, and another program
// still uses the card meanwhile. Once the flood has gone, this process is
// served again.
TEST_F(Cards, AConnectionFloodLeavesTheCardToOtherPrograms) {
    constexpr int kFlood = 470;  // beyond one process's share of 448
    SimProcess sim({"--card", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    std::vector<HANDLE> flood;
    for (int i = 0; i < kFlood; ++i) {
        HANDLE pipe = connectRaw();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << i << ": error " << GetLastError();
        flood.push_back(pipe);
    }
    int served = 0, refused = 0;
    const ULONGLONG start = GetTickCount64();
    for (HANDLE pipe : flood) {
        cp::AnswerHeader answer{};
        std::vector<std::uint8_t> payload;
        if (exchange(pipe, tqx::wire::kRequestDeviceCount, 0, {}, 4, answer, payload) && answer.status == 0)
            ++served;
        else
            ++refused;
    }
    EXPECT_EQ(served, 448);
    EXPECT_EQ(refused, kFlood - 448);
    EXPECT_LT(GetTickCount64() - start, 10000u) << "refusals are not at once";

    tqx::testing::ToolProcess other("di");
    EXPECT_EQ(other.finish(), 0) << other.output();
    EXPECT_NE(other.output().find("DI = "), std::string::npos) << other.output();

    for (HANDLE pipe : flood) CloseHandle(pipe);
    load();
    // Each flood connection's thread sees its client gone at its next read.
    TQX5903_HANDLE card = nullptr;
    for (int i = 0; i < 50 && (card == nullptr || card == TQX5903_INVALID_HANDLE); ++i) {
        card = TQX5903_CreateDevice(0);
        if (card == nullptr || card == TQX5903_INVALID_HANDLE) Sleep(100);
    }
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card, TQX5903_INVALID_HANDLE);
    EXPECT_EQ(TQX5903_ReleaseDevice(card), 1);
    unload();
}

// Every thread of a process suspended for the life of the object, resumed at
// the end whatever the test did: a card server that has frozen.
class Frozen {
public:
    explicit Frozen(HANDLE process) : pid_(GetProcessId(process)) { each(SuspendThread); }
    ~Frozen() { thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    bool frozen() const { return threads_ > 0; }
    void thaw() {
        if (threads_ > 0) each(ResumeThread);
        threads_ = 0;
    }

private:
    template <class Call>
    void each(Call call) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        int n = 0;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != pid_) continue;
            HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            if (call(thread) != static_cast<DWORD>(-1)) ++n;
            CloseHandle(thread);
        }
        CloseHandle(snapshot);
        threads_ = n;
    }
    const DWORD pid_;
    int threads_ = 0;
};

// A server frozen while a read waits keeps nobody long, with the bounds of
// the card sockets: the read ends once no sample has come for its bound, the
// release that waits for it within about two seconds, the next request
// after about 100 ms, and a new open at once; once the server runs again
// the handle works as before.
TEST_F(Cards, AFrozenServerFailsEachCallWithinTheBoundsOfTheSockets) {
    SimProcess sim({"--card", "0"});
    ASSERT_TRUE(sim.ready()) << sim.error();
    sim.useCardsInThisProcess();
    load();
    TQX5903_HANDLE card = acquiring(0, 7, 1000);
    if (HasFailure()) return;
    std::atomic<bool> reading{false};
    std::atomic<uint32_t> wordsRead{0};
    std::thread reader([&] {
        std::vector<uint16_t> words(100000);  // 100 s at 1 kHz
        uint32_t n = 0;
        reading = true;
        TQX5903_ReadDeviceAD(card, words.data(), static_cast<uint32_t>(words.size()), &n);
        wordsRead = n;
    });
    while (!reading) Sleep(1);
    Sleep(300);
    auto timed = [](auto call, DWORD& error) {
        const ULONGLONG start = GetTickCount64();
        const auto result = call();
        error = GetLastError();
        return std::make_pair(result, GetTickCount64() - start);
    };
    DWORD error = 0;
    {
        Frozen frozen(reinterpret_cast<HANDLE>(sim.pid()));
        ASSERT_TRUE(frozen.frozen());
        const auto [released, releaseMs] = timed([&] { return TQX5903_ReleaseDeviceAD(card); }, error);
        EXPECT_EQ(released, 0);
        EXPECT_LT(releaseMs, 3000u) << "ReleaseDeviceAD";
        reader.join();
        uint8_t di[16];
        const auto [input, inputMs] = timed([&] { return TQX5903_GetDeviceDI(card, di); }, error);
        EXPECT_EQ(input, 0);
        EXPECT_EQ(error, 121u);
        EXPECT_LT(inputMs, 400u) << "the next request";
        const auto [opened, openMs] = timed([] { return TQX5903_CreateDevice(0); }, error);
        EXPECT_EQ(opened, TQX5903_INVALID_HANDLE);
        EXPECT_LT(openMs, 400u) << "a new open";
        std::printf("[ frozen   ] release %llu ms, next request %llu ms, open %llu ms\n",
                    static_cast<unsigned long long>(releaseMs), static_cast<unsigned long long>(inputMs),
                    static_cast<unsigned long long>(openMs));
    }
    EXPECT_GT(wordsRead.load(), 0u) << "the words that came before the freeze are kept";
    uint8_t di[16];
    EXPECT_EQ(TQX5903_GetDeviceDI(card, di), 1);
    EXPECT_EQ(TQX5903_ReleaseDeviceAD(card), 1);
    EXPECT_EQ(TQX5903_ReleaseDevice(card), 1);
    unload();
}

TEST_F(Cards, ACardThatStopsAnsweringFailsTheRequestInsteadOfHanging) {
    HANDLE pipe = CreateNamedPipeA(tqx::platform::cardpipe::pipeName(0).c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                            nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::thread silent([pipe] { ConnectNamedPipe(pipe, nullptr); });  // takes the client, reads nothing back
    load();
    const ULONGLONG start = GetTickCount64();
    TQX5903_HANDLE card = TQX5903_CreateDevice(0);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_EQ(card, nullptr);  // the configuration packet was not answered
    EXPECT_GE(took, 400u);
    EXPECT_LT(took, 10000u);
    unload();
    silent.join();
    CloseHandle(pipe);
}

}  // namespace
