// The driver client of virtual cards on Windows: the card-frame client
// (card_client.h) over instances of a card's named pipe.
#include "transport/windows/pipe_transport.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/errors.h"
#include "transport/card_client.h"
#include "transport/windows/card_pipe.h"

namespace tqx::platform {

namespace {

namespace cp = cardpipe;

// The deadline `bound` from now, as a GetTickCount64 value.
ULONGLONG tickDeadline(std::chrono::milliseconds bound) {
    return GetTickCount64() + static_cast<ULONGLONG>(std::max<std::int64_t>(0, bound.count()));
}

// One instance of a card's pipe, opened for overlapped transfers.
class PipeStream final : public CardStream {
public:
    explicit PipeStream(HANDLE pipe) noexcept : pipe_(pipe) {}
    ~PipeStream() override { CloseHandle(pipe_); }
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;

    StreamResult send(Piece* pieces, int count, std::chrono::milliseconds bound) noexcept override {
        const ULONGLONG deadline = tickDeadline(bound);
        const auto wait = static_cast<DWORD>(bound.count());
        for (int i = 0; i < count; ++i) {
            if (pieces[i].length == 0) continue;
            if (!cp::writeAll(pipe_, pieces[i].data, pieces[i].length, wait, deadline)) return failed();
        }
        return StreamResult::Done;
    }

    StreamResult receive(void* buffer, std::size_t length, const ReceiveBound& bound) noexcept override {
        const ULONGLONG deadline = bound.deadline == CardClock::time_point::max()
                                       ? cp::kNoDeadline
                                       : tickDeadline(std::chrono::ceil<std::chrono::milliseconds>(
                                             bound.deadline - CardClock::now()));
        if (cp::readExactly(pipe_, buffer, length, static_cast<DWORD>(bound.silence.count()), deadline))
            return StreamResult::Done;
        return failed();
    }

private:
    static StreamResult failed() noexcept {
        return GetLastError() == ERROR_SEM_TIMEOUT ? StreamResult::TimedOut : StreamResult::Closed;
    }
    const HANDLE pipe_;
};

// The way to one card pipe. A server whose every instance is busy (a
// stopped server keeps only the instance it was listening on) is waited for
// within the request's bound, never longer.
class PipeLink final : public CardLink {
public:
    explicit PipeLink(std::string name) : name_(std::move(name)) {}

    std::unique_ptr<CardStream> connect(std::chrono::milliseconds bound,
                                        ConnectFailure& failure) noexcept override {
        const ULONGLONG deadline = tickDeadline(bound);
        for (;;) {
            HANDLE h = CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                // A pipe of this name served by someone else is not a card.
                if (!cp::serverIsThisUser(h)) {
                    CloseHandle(h);
                    failure = ConnectFailure::Other;
                    SetLastError(ERROR_ACCESS_DENIED);
                    return nullptr;
                }
                std::unique_ptr<CardStream> stream(new (std::nothrow) PipeStream(h));
                if (!stream) {
                    CloseHandle(h);
                    failure = ConnectFailure::Other;
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                }
                return stream;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) {
                failure = ConnectFailure::Gone;
                SetLastError(ERROR_DEVICE_NOT_CONNECTED);
                return nullptr;
            }
            if (error != ERROR_PIPE_BUSY) {
                failure = ConnectFailure::Other;
                SetLastError(error);
                return nullptr;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                failure = ConnectFailure::NotTaken;
                SetLastError(ERROR_SEM_TIMEOUT);
                return nullptr;
            }
            // Gone meanwhile: the next CreateFile says so.
            WaitNamedPipeA(name_.c_str(), static_cast<DWORD>(std::max<ULONGLONG>(1, deadline - now)));
        }
    }

private:
    const std::string name_;
};

}  // namespace

bool PipeTransport::enumerate(const Guid& interfaceClass, std::vector<std::string>& paths) {
    if (!(interfaceClass == kCardInterfaceClass)) return true;
    try {
        for (auto& name : cp::presentCards()) paths.push_back(std::move(name));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

std::unique_ptr<DriverConnection> PipeTransport::open(const std::string& path) {
    try {
        // The cards of one card place are one server's.
        const std::string place = path.substr(0, path.rfind("-card-"));
        return openCardConnection(std::make_unique<PipeLink>(path), servers_.of(place));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

}  // namespace tqx::platform
