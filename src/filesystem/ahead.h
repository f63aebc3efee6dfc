// Decoding ahead of the walk, for the file-system readers whose files are
// compressed (EROFS, squashfs). Most files of a system image are smaller
// than one compressed cluster or block, so one file gives a second core
// nothing to do; the next files do. The walk hands its entries here in
// order; they reach fsEntry() in that same order, a little later, while a
// second thread decodes the data of the small regular files queued behind
// the one being written. Memory stays within a fixed budget of decoded bytes
// and a fixed number of waiting entries, whatever the image holds: the
// decoded files lie in one ring, allocated once, taken and given back in
// walk order.
#pragma once
#include "core/room.h"
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem/tree.h"

// A regular file's bytes, decoded in memory: the pieces that hold data (the
// rest stays a hole in the output).
struct FileImage {
    uint64_t size = 0;
    uint8_t* bytes = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;  // offset, length; in order, adjacent ones joined

    // Where `length` bytes at `offset` go, now counted as data; nullptr with
    // *reason set when they fall outside the file or before data already there.
    uint8_t* room(uint64_t offset, uint64_t length, std::string* reason);
    // `length` bytes of the file at `offset`, copied in.
    bool put(uint64_t offset, const uint8_t* data, uint64_t length, std::string* reason);
};

// Writes the pieces of `image` with outputWriteAt().
[[nodiscard]] bool writeFileImage(const FileImage& image, OutputFile* out, std::string* reason);

// Decodes a file's data into `image` (its size and bytes already set); runs
// on the second thread, so it may touch nothing the walk's thread uses.
using FsDecode = std::function<bool(FileImage& image, std::string* reason)>;

class FsAhead {
  public:
    explicit FsAhead(FsWalk& walk) : walk_(walk) {}
    ~FsAhead();
    FsAhead(const FsAhead&) = delete;
    FsAhead& operator=(const FsAhead&) = delete;

    // Starts the second thread (extracting only); until then every entry goes
    // straight to fsEntry().
    void start();
    // Whether entry() would decode `e` ahead: a regular file of one name, small
    // enough, that the walk extracts. A reader that charges its data against
    // a limit does so before handing it over.
    bool takes(const FsEntry& e) const;
    // One entry, in walk order. `decode` runs on the second thread when
    // takes(e); otherwise `content` runs at the entry's turn (fsEntry's).
    void entry(const FsEntry& e, FsContent content, FsDecode decode = nullptr);
    // A fault, in walk order (fsFault()).
    void fault(const std::string& path, const std::string& reason);
    // Hands over every entry still waiting; the walk may end.
    void finish();

  private:
    struct Job {
        FsDecode decode;
        FileImage image;
        uint64_t end = 0;  // in the ring's running count, where the file's bytes end
        bool done = false, ok = false;
        std::string reason;
    };
    struct Waiting {
        bool isFault = false;
        FsEntry entry;
        std::string reason;  // faults
        FsContent content;
        std::shared_ptr<Job> job;
    };
    void emitFront();
    void run();
    void stop();

    FsWalk& walk_;
    std::deque<Waiting> waiting_;
    // The ring, in running counts of bytes (its place is the count modulo
    // its size): taken up to head_, given back up to tail_. This thread's.
    Room ring_;
    uint64_t head_ = 0, tail_ = 0;
    std::thread worker_;
    std::mutex m_;
    std::condition_variable work_, finished_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
};
