// Chunks decoded ahead: each queued xz stream goes to the next free worker,
// which decodes it whole into a room of its own (reserved address space,
// resident only as far as it is written); the caller takes them in order.
// Rooms of taken chunks are kept for reuse, so memory is the rooms in flight.
#include "decompress/xzahead.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <lzma.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

const uint64_t kRoomMin = 0x4000000;   // 64 MiB: what a chunk may always decode to
const uint64_t kRoomMax = 0x40000000;  // 1 GiB: beyond, the chunk's own size is not believed
// Streams use at most 1.5 GiB of dictionary; more is refused unallocated.
const uint64_t kMemoryLimit = 1600ull << 20;
const uint64_t kThreadingMemory = 256ull << 20;

struct Room {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
};

struct Chunk {
    const uint8_t* data = nullptr;
    uint64_t length = 0, declared = 0;
    bool started = false, done = false, ok = false;
    Room room;
    uint64_t produced = 0;
};

void freeRoom(Room* r) {
    if (r->bytes) munmap(r->bytes, r->size);
    r->bytes = nullptr;
    r->size = 0;
}

// One whole stream into the room, as the one-shot chunk decoder does it.
bool decodeInto(const Chunk& c, const Room& room, uint64_t* produced) {
    if (c.length > 0xFFFFFFFFull) return false;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_auto_decoder(&s, kMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) return false;
    uint64_t space = room.size > 0x7FFFFFFF ? 0x7FFFFFFF : room.size;
    s.next_in = c.data;
    s.avail_in = (size_t)c.length;
    s.next_out = room.bytes;
    s.avail_out = (size_t)space;
    lzma_ret rc = lzma_code(&s, LZMA_RUN);
    if (rc == LZMA_OK) rc = lzma_code(&s, LZMA_FINISH);
    *produced = space - s.avail_out;
    lzma_end(&s);
    return rc == LZMA_STREAM_END;
}

}  // namespace

struct XzAhead {
    std::mutex lock;
    std::condition_variable work, finished;
    std::deque<std::shared_ptr<Chunk>> queue;  // in order; the front is taken next
    std::vector<Room> spare;
    std::shared_ptr<Chunk> taken;              // the chunk whose bytes the caller holds
    bool stop = false;
    std::vector<std::thread> threads;

    Room roomFor(uint64_t declared) {
        uint64_t need = declared < kRoomMin ? kRoomMin : declared > kRoomMax ? kRoomMax : declared;
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < spare.size(); i++) {
            if (spare[i].size >= need) {
                Room r = spare[i];
                spare.erase(spare.begin() + (long)i);
                return r;
            }
        }
        return Room{};
    }

    void run() {
        for (;;) {
            std::shared_ptr<Chunk> c;
            {
                std::unique_lock<std::mutex> g(lock);
                work.wait(g, [&] {
                    if (stop) return true;
                    for (auto& q : queue)
                        if (!q->started) return true;
                    return false;
                });
                if (stop) return;
                for (auto& q : queue)
                    if (!q->started) {
                        c = q;
                        break;
                    }
                c->started = true;
            }
            Room room = roomFor(c->declared);
            if (!room.bytes) {
                uint64_t need = c->declared < kRoomMin ? kRoomMin : c->declared > kRoomMax ? kRoomMax : c->declared;
                void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (p != MAP_FAILED) room = Room{(uint8_t*)p, need};
            }
            uint64_t produced = 0;
            bool ok = room.bytes && decodeInto(*c, room, &produced);
            std::lock_guard<std::mutex> g(lock);
            c->room = room;
            c->ok = ok;
            c->produced = produced;
            c->done = true;
            finished.notify_all();
        }
    }

    void giveBack(std::shared_ptr<Chunk>& c) {
        if (!c) return;
        std::lock_guard<std::mutex> g(lock);
        if (c->room.bytes) {
            // Only the pages written stay resident; they are dropped here so
            // that a reused room costs no more than it is written again.
            madvise(c->room.bytes, c->room.size, MADV_DONTNEED);
            spare.push_back(c->room);
            c->room = Room{};
        }
        c.reset();
    }
};

XzAhead* xzAheadStart(unsigned threads) {
    std::unique_ptr<XzAhead> a(new XzAhead);
    for (unsigned i = 0; i < threads; i++) a->threads.emplace_back([p = a.get()] { p->run(); });
    return a.release();
}

void xzAheadEnd(XzAhead* a) {
    if (!a) return;
    {
        std::lock_guard<std::mutex> g(a->lock);
        a->stop = true;
    }
    a->work.notify_all();
    for (auto& t : a->threads) t.join();
    for (auto& c : a->queue) freeRoom(&c->room);
    if (a->taken) freeRoom(&a->taken->room);
    for (auto& r : a->spare) freeRoom(&r);
    delete a;
}

unsigned xzAheadQueued(const XzAhead* a) { return (unsigned)a->queue.size(); }

unsigned xzAheadDepth(const XzAhead* a) { return (unsigned)a->threads.size(); }

void xzAheadPush(XzAhead* a, const uint8_t* data, uint64_t length, uint64_t declared) {
    auto c = std::make_shared<Chunk>();
    c->data = data;
    c->length = length;
    c->declared = declared;
    std::lock_guard<std::mutex> g(a->lock);
    a->queue.push_back(c);
    a->work.notify_one();
}

bool xzAheadTake(XzAhead* a, const uint8_t** bytes, uint64_t* length) {
    a->giveBack(a->taken);
    std::shared_ptr<Chunk> c;
    {
        std::unique_lock<std::mutex> g(a->lock);
        if (a->queue.empty()) return false;
        c = a->queue.front();
        a->finished.wait(g, [&] { return c->done; });
        a->queue.pop_front();
    }
    a->taken = c;
    *bytes = c->room.bytes;
    *length = c->produced;
    return c->ok;
}

lzma_ret startXzDecoder(lzma_stream* s, const uint8_t* start, uint64_t length, uint64_t memoryLimit,
                        unsigned threads) {
    static const uint8_t kMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    if (threads < 2 || length < 6 || memcmp(start, kMagic, 6) != 0)
        return lzma_auto_decoder(s, memoryLimit, LZMA_CONCATENATED);
    lzma_mt mt;
    memset(&mt, 0, sizeof mt);
    mt.flags = LZMA_CONCATENATED;
    mt.threads = threads;
    // Each thread holds a whole block's output and its dictionary (xz -T0
    // writes blocks of three dictionaries); beyond this the decoder uses
    // fewer threads rather than more memory.
    mt.memlimit_threading = kThreadingMemory;
    mt.memlimit_stop = memoryLimit;
    return lzma_stream_decoder_mt(s, &mt);
}

uint64_t xzMemoryNeeded(lzma_stream* s, const uint8_t* start, uint64_t length, uint64_t memoryLimit) {
    uint64_t need = lzma_memusage(s);
    lzma_stream one = LZMA_STREAM_INIT;
    if (lzma_auto_decoder(&one, memoryLimit, LZMA_CONCATENATED) != LZMA_OK) return need;
    std::vector<uint8_t> sink(1 << 20);
    one.next_in = start;
    one.avail_in = (size_t)length;
    lzma_ret rc = LZMA_OK;
    while (rc == LZMA_OK) {
        one.next_out = sink.data();
        one.avail_out = sink.size();
        rc = lzma_code(&one, LZMA_FINISH);
    }
    if (rc == LZMA_MEMLIMIT_ERROR) need = lzma_memusage(&one);
    lzma_end(&one);
    return need;
}
