// Chunks decoded ahead: each queued stream goes to the next free worker,
// which decodes it whole, straight into a room of its own (core/room.h: only
// the pages a chunk fills are taken, in huge pages where the system has
// them); the caller takes them in order. Rooms of taken chunks are kept for
// reuse (already resident, so a chunk costs no page faults once the first
// few are done), and at most one per worker plus the one the caller holds
// exist: memory is bounded by the number of chunks in flight times the
// largest a chunk may hold.
#include "decompress/ahead.h"
#include "core/room.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A chunk that decodes to more is decoded again by the caller, in pieces.
const uint64_t kHeldMax = 64ull << 20;

struct Chunk {
    const uint8_t* data = nullptr;
    uint64_t length = 0, made = 0;
    bool started = false, done = false, ok = false;
    Room out;   // kHeldMax bytes
};

}  // namespace

struct ChunkAhead {
    Codec codec = Codec::Xz;
    DecoderOptions options;
    std::mutex lock;
    std::condition_variable work, finished;
    std::deque<std::shared_ptr<Chunk>> queue;  // in order; the front is taken next
    std::vector<Room> spare;
    std::shared_ptr<Chunk> taken;              // the chunk whose bytes the caller holds
    bool stop = false;
    std::vector<std::thread> threads;

    void decode(Chunk* c, StreamDecoder* d) {
        c->ok = false;
        c->made = 0;
        if (!c->out || !startDecoder(d, codec, options)) return;
        DecodeRun run = decodeInto(d, c->data, c->length, c->out.get(), kHeldMax);
        c->made = run.produced;
        c->ok = !run.stopped && run.step == Step::End && run.consumed == c->length;
    }

    void run() {
        StreamDecoder d;
        for (;;) {
            std::shared_ptr<Chunk> c;
            {
                std::unique_lock<std::mutex> g(lock);
                auto next = [&]() -> std::shared_ptr<Chunk> {
                    for (auto& q : queue)
                        if (!q->started) return q;
                    return nullptr;
                };
                work.wait(g, [&] { return stop || next(); });
                if (stop) return;
                c = next();
                c->started = true;
                if (!spare.empty()) {
                    c->out = std::move(spare.back());
                    spare.pop_back();
                }
            }
            if (!c->out) c->out = newRoom(kHeldMax);
            decode(c.get(), &d);
            std::lock_guard<std::mutex> g(lock);
            c->done = true;
            finished.notify_all();
        }
    }

    void giveBack() {
        if (!taken) return;
        std::lock_guard<std::mutex> g(lock);
        spare.push_back(std::move(taken->out));
        taken.reset();
    }
};

ChunkAhead* chunkAheadStart(Codec codec, unsigned threads, uint64_t memoryLimit) {
    std::unique_ptr<ChunkAhead> a(new ChunkAhead);
    a->codec = codec;
    a->options.memoryLimit = memoryLimit;
    a->options.concatenated = true;
    for (unsigned i = 0; i < threads; i++) a->threads.emplace_back([p = a.get()] { p->run(); });
    return a.release();
}

void chunkAheadEnd(ChunkAhead* a) {
    if (!a) return;
    {
        std::lock_guard<std::mutex> g(a->lock);
        a->stop = true;
    }
    a->work.notify_all();
    for (auto& t : a->threads) t.join();
    delete a;
}

bool chunkAheadWants(const ChunkAhead* a) { return a->queue.size() < a->threads.size(); }

void chunkAheadPush(ChunkAhead* a, const uint8_t* data, uint64_t length) {
    auto c = std::make_shared<Chunk>();
    c->data = data;
    c->length = length;
    std::lock_guard<std::mutex> g(a->lock);
    a->queue.push_back(c);
    a->work.notify_one();
}

bool chunkAheadTake(ChunkAhead* a, const uint8_t** bytes, uint64_t* length) {
    a->giveBack();
    std::shared_ptr<Chunk> c;
    {
        std::unique_lock<std::mutex> g(a->lock);
        if (a->queue.empty()) return false;
        c = a->queue.front();
        a->finished.wait(g, [&] { return c->done; });
        a->queue.pop_front();
    }
    a->taken = c;
    *bytes = c->out.get();
    *length = c->made;
    return c->ok;
}
