/*
 * Serves the page, its exports and a websocket through civetweb, and passes data from the program
 * to the open pages. Page, export and websocket requests go through admitted() before they are
 * answered. Each accepted socket gets a Page and a sender thread; the sending methods only place
 * data in the Page and wake that thread, which does the writing. Where both locks are needed,
 * mutex_ is taken before a page's own mutex. The handlers for opened, message and closed run
 * without either lock.
 */
#include "tools/scope/page_server.h"

#include <civetweb.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include <stdexcept>

namespace tqx::tool::scope {

// State of one open socket, shared between the server and its sender thread. The id and conn are
// set before the sender starts and stay unchanged, so the sender reads conn without the lock.
// Texts queue up in order, whereas frame is a single slot in which a newer frame replaces one
// still waiting. The sender must be joined before the Page is destroyed, since destroying a
// joinable std::thread ends the program.
struct PageServer::Page {
    int id = 0;
    mg_connection* conn = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> texts;             // GUARDED_BY(mutex)
    std::shared_ptr<const std::string> frame;  // GUARDED_BY(mutex)
    bool closing = false;                      // GUARDED_BY(mutex)
    std::thread sender;
};

namespace {

// Messages waiting for a page past this are dropped, oldest first.
constexpr std::size_t kMaxQueuedTexts = 256;

// Ends with its own line break. Formats that insert it must not add one before the next header; a
// \r\n straight after it is the blank line that ends the headers.
constexpr const char* kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'\r\n";

void sendText(mg_connection* conn, int status, const char* reason, std::string_view text) {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %zu\r\n%s"
              "Connection: close\r\n\r\n",
              status, reason, text.size(), kSecurityHeaders);
    mg_write(conn, text.data(), text.size());
}

// A missing header becomes an empty view, because building a string_view from a null pointer is
// undefined.
std::string_view header(const mg_connection* conn, const char* name) {
    const char* value = mg_get_header(conn, name);
    return value ? std::string_view(value) : std::string_view();
}

// Sends one item per round until the page closes or a write fails. After a failed write the thread
// is gone but the Page stays in pages_ until socketClosed() or stop() joins it; meanwhile its text
// queue remains limited by kMaxQueuedTexts.
void senderLoop(std::shared_ptr<PageServer::Page> page, std::atomic<std::uint64_t>* sent) {
    for (;;) {
        std::string text;
        std::shared_ptr<const std::string> frame;
        {
            std::unique_lock lock(page->mutex);
            // The condition is checked before sleeping, so data posted before this thread first
            // waits is not missed, and a spurious wakeup only leads to another check.
            page->changed.wait(lock, [&] { return page->closing || !page->texts.empty() || page->frame; });
            // Closing comes first, so texts and a frame still waiting are given up rather than
            // delaying the join.
            if (page->closing) return;
            // Texts go before the frame, which waits until the queue is empty.
            if (!page->texts.empty()) {
                text = std::move(page->texts.front());
                page->texts.pop_front();
            } else {
                // Moving the pointer out empties the slot, so a frame that arrives during the
                // write is stored as new and not counted as dropped.
                frame = std::move(page->frame);
            }
        }
        // Written without the page's lock, so that new frames can replace
        // the waiting one meanwhile; the close handler waits for this thread
        // before the connection goes away.
        if (frame) {
            if (mg_websocket_write(page->conn, MG_WEBSOCKET_OPCODE_BINARY, frame->data(), frame->size()) <= 0) return;
            sent->fetch_add(1, std::memory_order_relaxed);
        } else if (mg_websocket_write(page->conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) <= 0) {
            return;
        }
    }
}

}  // namespace

// Plain functions for civetweb's C interface. The data pointer is the PageServer given at
// registration, so that object must outlive the web server's threads; its destructor calls stop()
// for this.
struct ServerCallbacks {
    static int request(mg_connection* conn, void* data) { return static_cast<PageServer*>(data)->handleRequest(conn); }
    static int connect(const mg_connection* conn, void* data) {
        return static_cast<PageServer*>(data)->acceptSocket(conn);
    }
    static void ready(mg_connection* conn, void* data) { static_cast<PageServer*>(data)->socketReady(conn); }
    static int incoming(mg_connection* conn, int bits, char* bytes, size_t length, void* data) {
        return static_cast<PageServer*>(data)->socketData(conn, bits, bytes, length);
    }
    static void close(const mg_connection* conn, void* data) { static_cast<PageServer*>(data)->socketClosed(conn); }
    // The server's own log would show requests, and with them a token.
    static int quiet(const mg_connection*, const char*) { return 1; }
};

PageServer::PageServer(AccessPolicy& access, std::string page, PageHandlers handlers)
    : access_(access), page_(std::move(page)), handlers_(std::move(handlers)) {}

PageServer::~PageServer() { stop(); }

void PageServer::start(const std::string& listen, int port) {
    mg_init_library(0);
    // Starts a server on the given port list and yields null on failure. The options array only
    // points into the local strings, which therefore have to live until mg_start returns.
    auto attempt = [&](const std::string& ports) {
        const std::string requestBytes = std::to_string(kMaxRequestBytes);
        // An open websocket occupies a civetweb worker thread, so eight more than the page limit
        // leaves threads for ordinary requests when all pages are in use.
        const std::string threads = std::to_string(kMaxPages + 8);
        const char* options[] = {"listening_ports", ports.c_str(),
                                 "num_threads", threads.c_str(),
                                 "max_request_size", requestBytes.c_str(),
                                 "request_timeout_ms", "10000",
                                 "keep_alive_timeout_ms", "5000",
                                 "enable_keep_alive", "yes",
                                 "websocket_timeout_ms", "30000",
                                 "enable_websocket_ping_pong", "yes",
                                 "enable_directory_listing", "no",
                                 nullptr};
        mg_callbacks callbacks{};
        callbacks.log_message = ServerCallbacks::quiet;
        callbacks.log_access = ServerCallbacks::quiet;
        return mg_start(&callbacks, this, options);
    };
    const std::string p = std::to_string(port);
    // Debian's civetweb may be built without IPv6 (feature 8): then the
    // loopback is 127.0.0.1 alone.
    const bool ipv6 = mg_check_feature(8) != 0;
    if (listen.empty()) {
        context_ = attempt("127.0.0.1:" + p);
        if (context_ && ipv6) {
            // The same port on ::1 too (a free one first found on 127.0.0.1).
            mg_server_port ports[4];
            // With port 0 the system picks one, and the number has to be read back so that both
            // loopback addresses share it.
            const int chosen = port == 0 && mg_get_server_ports(context_, 4, ports) > 0 ? ports[0].port : port;
            mg_stop(context_);
            const std::string c = std::to_string(chosen);
            context_ = attempt("127.0.0.1:" + c + ",[::1]:" + c);
            if (!context_) context_ = attempt("127.0.0.1:" + c);
        }
    } else {
        const bool v6 = listen.find(':') != std::string::npos;
        if (v6 && !ipv6)
            throw std::runtime_error("this build's web server (civetweb) has no IPv6: --listen wants an IPv4 address");
        // Brackets keep the address apart from the port: ::5 with port 8080 becomes [::5]:8080.
        const std::string address = v6 && listen.front() != '[' ? "[" + listen + "]" : listen;
        context_ = attempt(address + ":" + p);
    }
    if (!context_)
        throw std::runtime_error("cannot listen on " + (listen.empty() ? std::string("127.0.0.1") : listen) + " port " + p +
                        " (in use by another program? choose another with --port)");
    mg_server_port ports[4];
    // Reads the port actually bound, which differs from the requested one when that was 0.
    if (mg_get_server_ports(context_, 4, ports) > 0) port_ = ports[0].port;
    // hostAllowed() compares the Host's port with this one, so it is set before the handlers are
    // registered; no handler here then reads it while it changes.
    access_.setPort(port_);
    // Export addresses and unknown ones arrive through this handler too; handleRequest() sorts
    // them.
    mg_set_request_handler(context_, "/", ServerCallbacks::request, this);
    mg_set_websocket_handler(context_, "/ws", ServerCallbacks::connect, ServerCallbacks::ready,
                             ServerCallbacks::incoming, ServerCallbacks::close, this);
}

// May be called repeatedly, since a null context returns at once. mutex_ must not be held during
// mg_stop, which waits for server threads whose close handlers lock it. The loop afterwards ends
// the pages no close handler has removed, without calling the closed handler for them. Joining
// under mutex_ cannot deadlock there, because senderLoop() takes only the page's mutex.
void PageServer::stop() {
    if (!context_) return;
    // Closes every connection; the close handlers end the senders.
    mg_stop(context_);
    context_ = nullptr;
    std::lock_guard lock(mutex_);
    for (auto& [conn, page] : pages_) {
        {
            std::lock_guard pageLock(page->mutex);
            page->closing = true;
        }
        page->changed.notify_all();
        if (page->sender.joinable()) page->sender.join();
    }
    pages_.clear();
}

// Checks host, origin and token in that order. On refusal it has already sent the 403 response, so
// the caller must write nothing more; forPage changes only the wording.
bool PageServer::admitted(mg_connection* conn, bool forPage) {
    const std::string_view host = header(conn, "Host");
    if (!access_.hostAllowed(host)) {
        sendText(conn, 403, "Forbidden", "This server answers only to the address that tqx5903 scope printed.\n");
        return false;
    }
    if (!access_.originAllowed(header(conn, "Origin"), host)) {
        sendText(conn, 403, "Forbidden", "Requests from other sites are refused.\n");
        return false;
    }
    const mg_request_info* info = mg_get_request_info(conn);
    // The header takes precedence: the query's token is read only when the header is absent or
    // empty, so a wrong header is not made good by a right query.
    std::string token(header(conn, "X-Scope-Token"));
    if (token.empty() && info->query_string) token = queryParameter(info->query_string, "token");
    if (!access_.tokenMatches(token)) {
        sendText(conn, 403, "Forbidden",
                 forPage ? "This page needs the access token: open the address that tqx5903 scope printed.\n"
                         : "The access token is missing or wrong.\n");
        return false;
    }
    return true;
}

// The returned status is nonzero on every path, which tells civetweb that the request has been
// handled; 0 would let it carry on with its own processing.
int PageServer::handleRequest(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    const std::string_view method = info->request_method ? info->request_method : "";
    const std::string_view uri = info->local_uri ? info->local_uri : "";
    if (method != "GET" && method != "HEAD") {
        sendText(conn, 405, "Method Not Allowed", "Only GET is served here.\n");
        return 405;
    }
    // Answered ahead of admission because browsers request this icon by themselves, without the
    // token.
    if (uri == "/favicon.ico") {
        sendText(conn, 404, "Not Found", "");
        return 404;
    }
    const bool isPage = uri == "/";
    constexpr std::string_view kExport = "/export/";
    if (!isPage && uri.substr(0, kExport.size()) != kExport) {
        sendText(conn, 404, "Not Found", "Not found.\n");
        return 404;
    }
    if (!admitted(conn, isPage)) return 403;
    if (isPage) {
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n%s\r\n",
                  page_.size(), kSecurityHeaders);
        // HEAD gets the same headers, with the full Content-Length, but no body.
        if (method == "GET") mg_write(conn, page_.data(), page_.size());
        return 200;
    }
    std::optional<Download> download;
    // The handler gets what follows the prefix: "/export/trace.csv" gives "trace.csv". If no
    // handler is set, download stays empty and the answer is the 404 below.
    if (handlers_.download)
        download = handlers_.download(uri.substr(kExport.size()), info->query_string ? info->query_string : "");
    if (!download) {
        sendText(conn, 404, "Not Found", "Nothing to export: stop the trace first.\n");
        return 404;
    }
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Content-Disposition: attachment; filename=\"%s\"\r\n%s\r\n",
              download->contentType.c_str(), download->body.size(), download->fileName.c_str(), kSecurityHeaders);
    if (method == "GET") mg_write(conn, download->body.data(), download->body.size());
    return 200;
}

// For civetweb, 0 lets the websocket handshake go on and any other value refuses it. The refusal
// text must therefore be sent before returning 1.
int PageServer::acceptSocket(const mg_connection* constConn) {
    // civetweb hands the connect handler a const connection; answering the
    // refusal needs to write on it.
    auto* conn = const_cast<mg_connection*>(constConn);
    if (!admitted(conn, false)) return 1;
    if (pageCount() >= kMaxPages) {
        sendText(conn, 503, "Service Unavailable", "Too many pages are open.\n");
        return 1;
    }
    return 0;
}

void PageServer::socketReady(mg_connection* conn) {
    auto page = std::make_shared<Page>();
    page->conn = conn;
    {
        // The page is entered in pages_ before the opened handler runs, so that handler can
        // already send to the new id.
        std::lock_guard lock(mutex_);
        page->id = nextId_++;
        pages_[conn] = page;
    }
    // The thread shares ownership of the page but holds a bare pointer to framesSent_, so it must
    // be joined while the server still exists.
    page->sender = std::thread(senderLoop, page, &framesSent_);
    opened_.fetch_add(1);
    if (handlers_.opened) handlers_.opened(page->id);
}

// Returning 1 keeps the connection open and 0 makes civetweb close it.
int PageServer::socketData(mg_connection* conn, int bits, char* data, std::size_t length) {
    // The low four bits are the opcode and 0x80 marks a final fragment: 0x81 is a whole text
    // message, while 0x01 is the start of a split one and is refused below.
    const int opcode = bits & 0x0F;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    // Only whole, small text messages are commands; anything else ends the
    // page's connection.
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT || (bits & 0x80) == 0 || length > kMaxMessageBytes) return 0;
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = pages_.find(conn);
        if (it == pages_.end()) return 0;
        // Only the id is taken out under the lock; the message handler runs after its release, so
        // it can call send(), which locks mutex_ itself.
        id = it->second->id;
    }
    if (handlers_.message) handlers_.message(id, std::string_view(data, length));
    return 1;
}

// Erasing the page first keeps new data from being posted to it. The join must finish before this
// returns, because the sender may still be writing on conn. The closed handler comes last, when
// the thread has ended and the id can no longer be found.
void PageServer::socketClosed(const mg_connection* conn) {
    std::shared_ptr<Page> page;
    {
        std::lock_guard lock(mutex_);
        const auto it = pages_.find(conn);
        if (it == pages_.end()) return;
        page = it->second;
        pages_.erase(it);
    }
    {
        std::lock_guard lock(page->mutex);
        // Set under the page's mutex, so the change cannot slip in between the sender's check and
        // its sleep, which would lose the wakeup.
        page->closing = true;
    }
    page->changed.notify_all();
    if (page->sender.joinable()) page->sender.join();
    if (handlers_.closed) handlers_.closed(page->id);
}

// Pages are keyed by connection, so the id is searched for; a text for an id that is no longer
// open is silently discarded.
void PageServer::send(int id, std::string text) {
    std::lock_guard lock(mutex_);
    for (auto& [conn, page] : pages_) {
        if (page->id != id) continue;
        {
            std::lock_guard pageLock(page->mutex);
            // With 256 texts waiting, the next one pushes out the oldest, so a slow page cannot
            // make the queue grow without limit.
            if (page->texts.size() >= kMaxQueuedTexts) page->texts.pop_front();
            page->texts.push_back(std::move(text));
        }
        page->changed.notify_one();
        return;
    }
}

void PageServer::broadcast(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto& [conn, page] : pages_) {
        {
            std::lock_guard pageLock(page->mutex);
            if (page->texts.size() >= kMaxQueuedTexts) page->texts.pop_front();
            // Each page needs its own copy, since its sender moves the text out of the queue.
            page->texts.push_back(text);
        }
        page->changed.notify_one();
    }
}

// The pages share one frame through the pointer, so its bytes are not copied per page. Drops are
// counted per page: replacing a waiting frame on two pages adds 2.
void PageServer::broadcastFrame(std::shared_ptr<const std::string> frame) {
    std::lock_guard lock(mutex_);
    for (auto& [conn, page] : pages_) {
        {
            std::lock_guard pageLock(page->mutex);
            if (page->frame) framesDropped_.fetch_add(1, std::memory_order_relaxed);
            page->frame = frame;
        }
        page->changed.notify_one();
    }
}

// Fills the slot of a single page. A waiting frame is replaced here without being added to
// framesDropped_, and an unknown id has no effect.
void PageServer::sendFrame(int id, std::shared_ptr<const std::string> frame) {
    std::lock_guard lock(mutex_);
    for (auto& [conn, page] : pages_) {
        if (page->id != id) continue;
        {
            std::lock_guard pageLock(page->mutex);
            page->frame = std::move(frame);
        }
        page->changed.notify_one();
        return;
    }
}

// Takes mutex_ itself, so it must not be called by code that already holds it.
int PageServer::pageCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pages_.size());
}

}  // namespace tqx::tool::scope
