// Decoding ahead of the walk: one second thread, jobs in walk order.
#include "filesystem/ahead.h"

#include "core/bytes.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// A file larger than this is decoded at its turn, by the walk's thread.
const uint64_t kAheadFileLimit = 2ull << 20;
// Decoded bytes waiting to be written, at most: the ring's size. Small, as
// every page of it costs a fault the first time; a few hundred small files.
const uint64_t kAheadBudget = 8ull << 20;
// Entries waiting for their turn, at most.
const size_t kMaxWaiting = 4096;

}  // namespace

uint8_t* FileImage::room(uint64_t offset, uint64_t length, std::string* reason) {
    uint64_t end = pieces.empty() ? 0 : pieces.back().first + pieces.back().second;
    if (!fits(size, offset, length) || offset < end) {
        if (reason) *reason = "data past the end of the file";
        return nullptr;
    }
    if (!pieces.empty() && offset == end) pieces.back().second += length;
    else if (length) pieces.emplace_back(offset, length);
    return bytes + offset;
}

bool FileImage::put(uint64_t offset, const uint8_t* data, uint64_t length, std::string* reason) {
    uint8_t* to = room(offset, length, reason);
    if (!to) return false;
    if (length) memcpy(to, data, length);
    return true;
}

bool writeFileImage(const FileImage& image, OutputFile* out, std::string* reason) {
    for (const auto& piece : image.pieces) {
        if (!outputWriteAt(out, image.bytes + piece.first, piece.second, piece.first)) {
            *reason = "write failed";
            return false;
        }
    }
    return true;
}

FsAhead::~FsAhead() { stop(); }

void FsAhead::start() {
    if (!walk_.extracting || worker_.joinable()) return;
    ring_ = newRoom(kAheadBudget);
    if (!ring_) return;
    worker_ = std::thread([this] { run(); });
}

bool FsAhead::takes(const FsEntry& e) const {
    return worker_.joinable() && (e.mode & S_IFMT) == S_IFREG && e.size > 0 && e.size <= kAheadFileLimit &&
           e.links <= 1 && fsWritesData(walk_, e.path);
}

void FsAhead::entry(const FsEntry& e, FsContent content, FsDecode decode) {
    if (!worker_.joinable()) {
        fsEntry(walk_, e, content);
        return;
    }
    Waiting w;
    w.entry = e;
    w.content = std::move(content);
    if (decode && takes(e)) {
        // Whole in the ring: past its end, the file starts again at its start.
        uint64_t at = head_;
        if (at % kAheadBudget + e.size > kAheadBudget) at += kAheadBudget - at % kAheadBudget;
        // Room first: the entries before it are written, down to half the
        // ring, so that the second thread is woken for many files at once
        // rather than for each.
        if (at + e.size - tail_ > kAheadBudget)
            while ((at + e.size - tail_ > kAheadBudget || head_ - tail_ > kAheadBudget / 2) && !waiting_.empty())
                emitFront();
        if (waiting_.empty()) tail_ = at;
        head_ = at + e.size;
        w.job = std::make_shared<Job>();
        w.job->decode = std::move(decode);
        w.job->image.size = e.size;
        w.job->image.bytes = ring_.get() + at % kAheadBudget;
        w.job->end = head_;
        {
            std::lock_guard<std::mutex> lock(m_);
            jobs_.push_back(w.job);
        }
        work_.notify_one();
    }
    waiting_.push_back(std::move(w));
    while (waiting_.size() > kMaxWaiting) emitFront();
}

void FsAhead::fault(const std::string& path, const std::string& reason) {
    if (waiting_.empty()) {
        fsFault(walk_, path, reason);
        return;
    }
    Waiting w;
    w.isFault = true;
    w.entry.path = path;
    w.reason = reason;
    waiting_.push_back(std::move(w));
}

void FsAhead::finish() {
    while (!waiting_.empty()) emitFront();
}

void FsAhead::emitFront() {
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    if (w.isFault) {
        fsFault(walk_, w.entry.path, w.reason);
        return;
    }
    if (!w.job) {
        fsEntry(walk_, w.entry, w.content);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_);
        finished_.wait(lock, [&] { return w.job->done; });
    }
    Job& job = *w.job;
    fsEntry(walk_, w.entry, [&job](OutputFile* out, std::string* reason) {
        if (!job.ok) {
            *reason = job.reason;
            return false;
        }
        return writeFileImage(job.image, out, reason);
    });
    tail_ = job.end;
}

void FsAhead::run() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(m_);
            work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = jobs_.front();
            jobs_.pop_front();
        }
        job->ok = job->decode(job->image, &job->reason);
        job->decode = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_);
            job->done = true;
        }
        finished_.notify_one();
    }
}

void FsAhead::stop() {
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        work_.notify_one();
        worker_.join();
    }
    jobs_.clear();
    waiting_.clear();
}
