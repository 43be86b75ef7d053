// The driver client of virtual cards on Windows: every request is one framed
// exchange on a pipe instance that no other request uses at the same time.
#include "transport/windows/pipe_transport.h"

#include <cstring>
#include <mutex>
#include <new>

#include "platform/errors.h"
#include "transport/windows/card_pipe.h"
#include "wire/packet_layout.h"

namespace tqx::platform {

namespace {

namespace cp = cardpipe;

constexpr Guid kCardClass = {0x7C4A5903, 0xB1D6, 0x4E27, {0x8F, 0x3A, 0x26, 0xD9, 0x0C, 0x5E, 0x71, 0xB4}};
constexpr std::size_t kIdleInstances = 8;
constexpr std::uint32_t kBulkRead = wire::kRequestBulkRead;
constexpr std::uint32_t kSamplePipe = wire::kPipeSamples;

// An instance of the card's pipe, its server checked to be this user's.
HANDLE openInstance(const std::string& name) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            if (cp::serverIsThisUser(h)) return h;
            CloseHandle(h);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (GetLastError() != ERROR_PIPE_BUSY) break;
        WaitNamedPipeA(name.c_str(), 100);
    }
    const DWORD e = GetLastError();
    SetLastError(e == ERROR_FILE_NOT_FOUND || e == ERROR_PIPE_BUSY ? ERROR_DEVICE_NOT_CONNECTED : e);
    return INVALID_HANDLE_VALUE;
}

class PipeConnection final : public DriverConnection {
public:
    explicit PipeConnection(std::string name, HANDLE first) : name_(std::move(name)) { idle_.push_back(first); }
    ~PipeConnection() override { close(); }

    bool control(std::uint32_t code, void* in, std::uint32_t inLength, void* out, std::uint32_t outLength,
                 std::uint32_t* bytesReturned) noexcept override {
        if (bytesReturned != nullptr) *bytesReturned = 0;
        if (inLength > cp::kMaxInLength || (inLength > 0 && in == nullptr) || (outLength > 0 && out == nullptr)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        HANDLE pipe = borrow();
        if (pipe == INVALID_HANDLE_VALUE) return false;
        std::uint32_t status = 0;
        std::uint32_t count = 0;
        if (!exchange(pipe, code, in, inLength, out, outLength, status, count)) {
            // A card past its bound keeps the instance; a broken one is gone.
            const DWORD error = GetLastError() == ERROR_SEM_TIMEOUT ? ERROR_SEM_TIMEOUT : ERROR_DEVICE_NOT_CONNECTED;
            CloseHandle(pipe);
            SetLastError(error);
            return false;
        }
        giveBack(pipe);
        if (bytesReturned != nullptr) *bytesReturned = count;
        if (status != 0) {
            SetLastError(status);
            return false;
        }
        return true;
    }

    bool close() noexcept override {
        std::lock_guard lock(mutex_);
        for (HANDLE h : idle_) CloseHandle(h);
        idle_.clear();
        return true;
    }

private:
    // A card answers a command or a status read within kAnswerTimeout; a
    // sample read fails once no byte has come for kReadSilenceTimeout.
    static bool exchange(HANDLE pipe, std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                         std::uint32_t outLength, std::uint32_t& status, std::uint32_t& count) {
        std::uint32_t pipeNumber = 0;
        if (inLength >= 4) std::memcpy(&pipeNumber, in, 4);  // little-endian, as on the wire
        const bool sampleRead = code == kBulkRead && inLength >= 4 && pipeNumber == kSamplePipe;
        const auto answerBound = static_cast<DWORD>((sampleRead ? kReadSilenceTimeout : kAnswerTimeout).count());
        const auto silenceBound = static_cast<DWORD>(kReadSilenceTimeout.count());
        const cp::RequestHeader request{cp::kRequestMagic, code, inLength, outLength};
        if (!cp::writeAll(pipe, &request, sizeof request, answerBound)) return false;
        if (inLength > 0 && !cp::writeAll(pipe, in, inLength, answerBound)) return false;
        if (cp::outBufferIsSent(code) && outLength > 0 && !cp::writeAll(pipe, out, outLength, answerBound))
            return false;
        std::uint32_t received = 0;
        for (DWORD bound = answerBound;; bound = silenceBound) {
            cp::AnswerHeader answer{};
            if (!cp::readExactly(pipe, &answer, sizeof answer, bound)) return false;
            if (answer.kind == cp::kDone) {
                if (answer.length > inLength) return fail();
                if (answer.length > 0 && !cp::readExactly(pipe, in, answer.length, silenceBound)) return false;
            } else if (answer.kind == cp::kData || answer.kind == cp::kDataLast) {
                if (answer.length > outLength - received) return fail();
                if (answer.length > 0 && !cp::readExactly(pipe, static_cast<unsigned char*>(out) + received,
                                                          answer.length, silenceBound))
                    return false;
                received += answer.length;
                if (answer.kind == cp::kData) continue;
            } else {
                return fail();
            }
            status = answer.status;
            count = answer.bytesReturned;
            return true;
        }
    }

    // An answer that does not fit the request: the card is not to be trusted.
    static bool fail() {
        SetLastError(ERROR_BROKEN_PIPE);
        return false;
    }

    HANDLE borrow() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                HANDLE h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return openInstance(name_);
    }

    void giveBack(HANDLE pipe) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleInstances) {
            try {
                idle_.push_back(pipe);
                return;
            } catch (...) {
            }
        }
        CloseHandle(pipe);
    }

    const std::string name_;
    std::mutex mutex_;
    std::vector<HANDLE> idle_;  // guarded by mutex_
};

}  // namespace

bool PipeTransport::enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) {
    if (!(interfaceClass == kCardClass)) return true;
    try {
        for (auto& name : cp::presentCards()) paths.push_back(std::move(name));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

std::unique_ptr<DriverConnection> PipeTransport::open(const std::string& path) {
    HANDLE first = openInstance(path);
    if (first == INVALID_HANDLE_VALUE) return nullptr;
    try {
        return std::make_unique<PipeConnection>(path, first);
    } catch (...) {
        CloseHandle(first);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

}  // namespace tqx::platform
