// The scope's web server: the page itself at "/", a download of the samples
// in view, and one WebSocket per open page at "/ws" that carries JSON
// messages both ways and the trace frames to the page as binary messages.
//
// Every request must bring the access token (as ?token= or the
// X-Scope-Token header) and pass the AccessPolicy's Host and Origin checks;
// the WebSocket is checked before the upgrade. Requests, headers and
// messages from a page are bounded in size; anything else gets an error.
//
// Frames are never queued for a page: each page has one slot holding the
// newest frame, which its own sender thread writes out. A page that reads
// slowly (a background tab, a slow link) therefore gets fewer frames, and the
// acquisition and the other pages never wait for it. JSON messages are
// queued (they are few), up to a bound past which the oldest are dropped.
//
// Thread safety: every public function may be called from any thread once
// start() returned; the handlers run on the server's threads, several at
// once, and must not call stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/scope/access.h"

struct mg_context;
struct mg_connection;

namespace tqx::tool::scope {

struct Download {
    std::string contentType;
    std::string fileName;  // offered to save as
    std::string body;
};

struct PageHandlers {
    std::function<void(int page)> opened;
    std::function<void(int page, std::string_view text)> message;
    std::function<void(int page)> closed;
    // A GET below /export/ (the path after it and the query); nothing: 404.
    std::function<std::optional<Download>(std::string_view what, std::string_view query)> download;
};

class PageServer {
public:
    static constexpr std::size_t kMaxRequestBytes = 16 * 1024;
    static constexpr std::size_t kMaxMessageBytes = 16 * 1024;
    static constexpr int kMaxPages = 8;

    PageServer(AccessPolicy& access, std::string page, PageHandlers handlers);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Listens on `listen` ("" for 127.0.0.1 and ::1) at `port` (0: a free
    // one). Throws a ToolError naming the address when it cannot.
    void start(const std::string& listen, int port);
    void stop();
    int port() const noexcept { return port_; }

    void send(int page, std::string text);
    void broadcast(const std::string& text);
    // Hands every page the frame; a page still writing the previous one
    // loses that one's successor when the next comes.
    void broadcastFrame(std::shared_ptr<const std::string> frame);
    void sendFrame(int page, std::shared_ptr<const std::string> frame);

    int pageCount() const;
    // Pages ever opened, frames written and frames replaced before a page
    // could take them.
    int pagesOpened() const noexcept { return opened_.load(); }
    std::uint64_t framesSent() const noexcept { return framesSent_.load(); }
    std::uint64_t framesDropped() const noexcept { return framesDropped_.load(); }

    struct Page;

private:
    friend struct ServerCallbacks;
    bool admitted(mg_connection* conn, bool forPage);
    int handleRequest(mg_connection* conn);
    int acceptSocket(const mg_connection* conn);
    void socketReady(mg_connection* conn);
    int socketData(mg_connection* conn, int bits, char* data, std::size_t length);
    void socketClosed(const mg_connection* conn);

    AccessPolicy& access_;
    std::string page_;
    PageHandlers handlers_;
    mg_context* context_ = nullptr;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<const mg_connection*, std::shared_ptr<Page>> pages_;  // GUARDED_BY(mutex_)
    int nextId_ = 1;                                               // GUARDED_BY(mutex_)
    std::atomic<int> opened_{0};
    std::atomic<std::uint64_t> framesSent_{0}, framesDropped_{0};
};

}  // namespace tqx::tool::scope
