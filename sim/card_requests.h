// What a virtual card does with the requests of one connection, the same for
// every way of offering it (a card socket on Linux, a card pipe on Windows):
// read one framed request after another, run it on the card model under the
// card's lock, and answer it. A server brings the cards and, per connection,
// a CardLink that moves the bytes.
//
//   struct MyLink : CardLink { ... receive / send ... };
//   MyLink link(fd);
//   serveConnection(cards, index, stopping, link);  // until the link ends
//
// Locking: each card has one mutex, which guards its CardModel and its
// `unplugged` flag; a command takes it for the length of the model call and
// then wakes the card's waiting reads. Sample bytes are taken out of the
// model under the lock and sent after it is released, so a slow reader never
// holds up a command; no answer at all is sent with a lock held, so a client
// that stops reading holds up only its own connection.
//
// Memory: a connection keeps one command's bytes of what a request sends to
// the card; a write of another length is refused with 87, its bytes read and
// dropped as they arrive, so what a connection holds does not depend on what
// it announces.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/card_frames.h"
#include "platform/thread_annotations.h"
#include "sim/card_model.h"

namespace tqx::sim {

// Sample bytes taken from the card per frame.
inline constexpr std::size_t kChunkBytes = 256 * 1024;

// The time of the steady clock that card models are driven with.
Nanos steadyNow();

// One card as its connections share it.
struct ServedCard {
    ServedCard(const CardOptions& o, bool paced) : model(o, paced) {}
    Mutex mutex;
    std::condition_variable wake;  // commands, stop, reset, unplug, server stop
    CardModel model GUARDED_BY(mutex);
    bool unplugged GUARDED_BY(mutex) = false;

    // Pulls the card: the model and every connection see it gone, and the
    // reads that wait on it wake.
    void unplug() EXCLUDES(mutex) {
        MutexLock lock(mutex);
        model.unplug();
        unplugged = true;
        wake.notify_all();
    }
};

// How the bytes of one connection move. Used by the connection's thread only.
class CardLink {
public:
    // Receives exactly `length` bytes. False when the stream ends first.
    virtual bool receive(void* buffer, std::size_t length) = 0;
    // Sends a header and its payload (header.length bytes; none when
    // payload is null). False when the client went away.
    virtual bool send(const platform::cardframe::AnswerHeader& header, const void* payload) = 0;
    // Sends a header and header.length bytes of the span, which the link
    // may keep referring to until the next request arrives.
    virtual bool sendSpan(const platform::cardframe::AnswerHeader& header, const SampleSpan& span) {
        return send(header, span.bytes);
    }
    // False once the client has closed its end (asked while a read waits).
    virtual bool stillThere() { return true; }
    // A new request arrived: the client has read every earlier answer.
    virtual void requestArrived() {}

protected:
    ~CardLink() = default;
};

// Serves one connection to cards[index] until its link ends, the client
// sends something that is not a request, the card is unplugged or
// `stopping` is set. The other cards are there for the answers that count
// the cards present.
void serveConnection(const std::vector<ServedCard*>& cards, std::size_t index, const std::atomic<bool>& stopping,
                     CardLink& link);

}  // namespace tqx::sim
