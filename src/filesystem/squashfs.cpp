// squashfs through libsquashfs: the library reads the image through a file
// interface that serves bytes of the input span and refuses anything past its
// end; this reader walks the directory table and writes each file's blocks
// (sparse blocks stay holes) and its tail fragment.
#include "filesystem/squashfs.h"

#include "core/bytes.h"
#include "core/runstate.h"
#include "filesystem/tree.h"

#include <sqfs/block.h>
#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/id_table.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>
#include <sqfs/xattr.h>
#include <sqfs/xattr_reader.h>

#include <lzo/lzo1x.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// ---- the file interface over the span --------------------------------------------

struct SpanFile {
    sqfs_file_t file;  // first: the library hands back this pointer
    const uint8_t* base;
    uint64_t size;
    uint64_t unreleased;  // bytes read since the span's pages were last given back
};

// Pages of the input are given back every 32 MiB read, for the whole span at
// once, so memory does not grow with the image.
const uint64_t kReleaseEvery = 32ull << 20;

int spanReadAt(sqfs_file_t* file, sqfs_u64 offset, void* buffer, size_t size) {
    SpanFile* s = (SpanFile*)file;
    if (!fits(s->size, offset, size)) return SQFS_ERROR_OUT_OF_BOUNDS;
    memcpy(buffer, s->base + offset, size);
    s->unreleased += size;
    if (s->unreleased >= kReleaseEvery) {
        releaseInputPages(s->base, s->size);
        s->unreleased = 0;
    }
    return 0;
}
int spanWriteAt(sqfs_file_t*, sqfs_u64, const void*, size_t) { return SQFS_ERROR_UNSUPPORTED; }
sqfs_u64 spanGetSize(const sqfs_file_t* file) { return ((const SpanFile*)file)->size; }
int spanTruncate(sqfs_file_t*, sqfs_u64) { return SQFS_ERROR_UNSUPPORTED; }
void spanDestroy(sqfs_object_t*) {}  // lives on the reader's stack
sqfs_object_t* spanCopy(const sqfs_object_t*) { return nullptr; }

const char* sqfsErrorText(int rc) {
    switch (rc) {
        case SQFS_ERROR_ALLOC: return "out of memory";
        case SQFS_ERROR_IO: return "read error";
        case SQFS_ERROR_COMPRESSOR: return "compressed data does not decode";
        case SQFS_ERROR_INTERNAL: return "internal error";
        case SQFS_ERROR_CORRUPTED: return "corrupt structure";
        case SQFS_ERROR_UNSUPPORTED: return "unsupported feature";
        case SQFS_ERROR_OVERFLOW: return "size overflow";
        case SQFS_ERROR_OUT_OF_BOUNDS: return "data lies outside the image";
        case SFQS_ERROR_SUPER_MAGIC: return "no superblock magic";
        case SFQS_ERROR_SUPER_VERSION: return "unsupported version";
        case SQFS_ERROR_SUPER_BLOCK_SIZE: return "invalid block size";
        case SQFS_ERROR_NOT_DIR: return "not a directory";
        case SQFS_ERROR_NO_ENTRY: return "no such entry";
        case SQFS_ERROR_LINK_LOOP: return "link loop";
        case SQFS_ERROR_NOT_FILE: return "not a file";
        case SQFS_ERROR_ARG_INVALID: return "invalid argument";
        case SQFS_ERROR_SEQUENCE: return "calls out of sequence";
    }
    return "error";
}

// ---- LZO, which this build of libsquashfs does not decode --------------------------

// Every LZO1X variant mksquashfs writes decodes with the one safe decoder, so
// the stored options (algorithm and level) are not needed.
struct LzoDecoder {
    sqfs_compressor_t cmp;  // first: the library hands back this pointer
    uint32_t blockSize;
};

void lzoDestroy(sqfs_object_t* object) { delete (LzoDecoder*)object; }
sqfs_object_t* lzoCopy(const sqfs_object_t*) { return nullptr; }
void lzoConfiguration(const sqfs_compressor_t* cmp, sqfs_compressor_config_t* config) {
    memset(config, 0, sizeof *config);
    config->id = SQFS_COMP_LZO;
    config->flags = SQFS_COMP_FLAG_UNCOMPRESS;
    config->block_size = ((const LzoDecoder*)cmp)->blockSize;
}
int lzoWriteOptions(sqfs_compressor_t*, sqfs_file_t*) { return SQFS_ERROR_UNSUPPORTED; }
int lzoReadOptions(sqfs_compressor_t*, sqfs_file_t*) { return 0; }
sqfs_s32 lzoDecode(sqfs_compressor_t*, const sqfs_u8* in, sqfs_u32 size, sqfs_u8* out, sqfs_u32 outSize) {
    lzo_uint produced = outSize;
    if (lzo1x_decompress_safe(in, size, out, &produced, nullptr) != LZO_E_OK || produced > outSize)
        return SQFS_ERROR_COMPRESSOR;
    return (sqfs_s32)produced;
}

sqfs_compressor_t* makeLzoDecoder(uint32_t blockSize) {
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) return nullptr;
    LzoDecoder* d = new LzoDecoder{};
    d->cmp.base.destroy = lzoDestroy;
    d->cmp.base.copy = lzoCopy;
    d->cmp.get_configuration = lzoConfiguration;
    d->cmp.write_options = lzoWriteOptions;
    d->cmp.read_options = lzoReadOptions;
    d->cmp.do_block = lzoDecode;
    d->blockSize = blockSize;
    return &d->cmp;
}

// The decoder the superblock names, with its stored options; nullptr after
// setting *rc (and *inOptions when the stored options were what failed).
sqfs_compressor_t* makeDecoder(const sqfs_super_t& super, sqfs_file_t* file, int* rc, bool* inOptions = nullptr) {
    sqfs_compressor_config_t config;
    sqfs_compressor_t* cmp = nullptr;
    *rc = sqfs_compressor_config_init(&config, (SQFS_COMPRESSOR)super.compression_id, super.block_size,
                                      SQFS_COMP_FLAG_UNCOMPRESS);
    if (!*rc) *rc = sqfs_compressor_create(&config, &cmp);
    if (*rc == SQFS_ERROR_UNSUPPORTED && super.compression_id == SQFS_COMP_LZO) {
        cmp = makeLzoDecoder(super.block_size);
        *rc = cmp ? 0 : SQFS_ERROR_COMPRESSOR;
    }
    if (*rc) return nullptr;
    if (super.flags & SQFS_FLAG_COMPRESSOR_OPTIONS) {
        *rc = cmp->read_options(cmp, file);
        if (*rc) {
            if (inOptions) *inOptions = true;
            sqfs_destroy(cmp);
            return nullptr;
        }
    }
    return cmp;
}

void initSpanFile(SpanFile& f, const uint8_t* base, uint64_t size) {
    f.file.base.destroy = spanDestroy;
    f.file.base.copy = spanCopy;
    f.file.read_at = spanReadAt;
    f.file.write_at = spanWriteAt;
    f.file.get_size = spanGetSize;
    f.file.truncate = spanTruncate;
    f.base = base;
    f.size = size;
    f.unreleased = 0;
}

// ---- decoding ahead --------------------------------------------------------------

// Most files of a system image are smaller than one block, so one file's blocks
// give a second core nothing to do; the next files do. A second thread with its
// own decoder and data reader decodes small files ahead of the walk into
// memory, within a budget, while this thread writes the files before them.
const uint64_t kAheadFileLimit = 8ull << 20;
const uint64_t kAheadBudget = 32ull << 20;

struct Decoded {
    const sqfs_inode_generic_t* inode = nullptr;
    uint64_t fileSize = 0;
    bool done = false, ok = false;
    std::string reason;
    std::vector<uint8_t> data;  // the file's bytes; holes stay zero
    std::vector<bool> hole;     // per block
};

// Decodes `inode` whole into d (the reasons are those of the direct path).
void decodeWhole(sqfs_data_reader_t* data, uint32_t blockSize, Decoded& d) {
    size_t blocks = sqfs_inode_get_file_block_count(d.inode);
    d.data.assign(d.fileSize, 0);
    d.hole.assign(blocks, false);
    for (size_t i = 0; i < blocks; i++) {
        if (SQFS_IS_SPARSE_BLOCK(d.inode->extra[i])) {
            d.hole[i] = true;
            continue;
        }
        size_t size = 0;
        sqfs_u8* block = nullptr;
        int rc = sqfs_data_reader_get_block(data, d.inode, i, &size, &block);
        if (rc) {
            d.reason = "block " + std::to_string(i) + ": " + sqfsErrorText(rc);
            return;
        }
        uint64_t at = (uint64_t)i * blockSize;
        uint64_t length = at >= d.fileSize ? 0 : std::min<uint64_t>(size, d.fileSize - at);
        if (length) memcpy(d.data.data() + at, block, length);
        sqfs_free(block);
    }
    sqfs_u32 fragment = 0, offset = 0;
    sqfs_inode_get_frag_location(d.inode, &fragment, &offset);
    if (fragment != 0xFFFFFFFF) {
        size_t size = 0;
        sqfs_u8* tail = nullptr;
        int rc = sqfs_data_reader_get_fragment(data, d.inode, &size, &tail);
        if (rc) {
            d.reason = std::string("tail fragment: ") + sqfsErrorText(rc);
            return;
        }
        uint64_t at = (uint64_t)blocks * blockSize;
        uint64_t length = at >= d.fileSize ? 0 : std::min<uint64_t>(size, d.fileSize - at);
        if (length) memcpy(d.data.data() + at, tail, length);
        sqfs_free(tail);
    }
    d.ok = true;
}

class Ahead {
  public:
    ~Ahead() { stop(); }

    // False (and nothing started) when the second decoder cannot be made.
    bool start(const sqfs_super_t& super, const uint8_t* base, uint64_t size) {
        initSpanFile(file_, base, size);
        int rc = 0;
        cmp_ = makeDecoder(super, &file_.file, &rc);
        if (cmp_) data_ = sqfs_data_reader_create(&file_.file, super.block_size, cmp_, 0);
        if (!data_ || sqfs_data_reader_load_fragment_table(data_, &super)) {
            release();
            return false;
        }
        blockSize_ = super.block_size;
        worker_ = std::thread([this] { run(); });
        return true;
    }

    // Queued for decoding, or nullptr when the file is large or the budget is spent.
    std::shared_ptr<Decoded> submit(const sqfs_inode_generic_t* inode) {
        sqfs_u64 size = 0;
        sqfs_inode_get_file_size(inode, &size);
        if (!worker_.joinable() || size > kAheadFileLimit || inFlight_ + size > kAheadBudget) return nullptr;
        auto d = std::make_shared<Decoded>();
        d->inode = inode;
        d->fileSize = size;
        inFlight_ += size;
        {
            std::lock_guard<std::mutex> lock(m_);
            queue_.push_back(d);
        }
        cv_.notify_all();
        return d;
    }

    void wait(Decoded& d) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return d.done; });
    }

    // The file is written or passed over: its bytes leave the budget.
    void retire(Decoded& d) {
        wait(d);
        inFlight_ -= d.fileSize;
        std::vector<uint8_t>().swap(d.data);
    }

  private:
    void run() {
        for (;;) {
            std::shared_ptr<Decoded> d;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                d = queue_.front();
                queue_.pop_front();
            }
            decodeWhole(data_, blockSize_, *d);
            {
                std::lock_guard<std::mutex> lock(m_);
                d->done = true;
            }
            cv_.notify_all();
        }
    }

    void stop() {
        if (worker_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_);
                stopping_ = true;
            }
            cv_.notify_all();
            worker_.join();
        }
        release();
    }

    void release() {
        if (data_) sqfs_destroy(data_);
        if (cmp_) sqfs_destroy(cmp_);
        data_ = nullptr;
        cmp_ = nullptr;
    }

    SpanFile file_{};
    sqfs_compressor_t* cmp_ = nullptr;
    sqfs_data_reader_t* data_ = nullptr;
    uint32_t blockSize_ = 0;
    uint64_t inFlight_ = 0;  // touched by the walk's thread only
    std::thread worker_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Decoded>> queue_;
    bool stopping_ = false;
};

// Writes a file decoded ahead: the runs of blocks that are not holes, each in
// one write, then the tail.
bool writeDecoded(const Decoded& d, uint32_t blockSize, OutputFile* out, std::string* reason) {
    if (!d.ok) {
        *reason = d.reason;
        return false;
    }
    uint64_t runStart = 0;
    bool inRun = false;
    auto flush = [&](uint64_t end) {
        end = std::min(end, d.fileSize);
        if (!inRun || end <= runStart) return true;
        return outputWriteAt(out, d.data.data() + runStart, end - runStart, runStart);
    };
    for (size_t i = 0; i <= d.hole.size(); i++) {
        bool hole = i < d.hole.size() && d.hole[i];
        uint64_t at = (uint64_t)i * blockSize;
        if (hole && inRun) {
            if (!flush(at)) break;
            inRun = false;
        } else if (!hole && !inRun) {
            runStart = at;
            inRun = true;
        }
        if (i == d.hole.size()) {
            if (!flush(d.fileSize)) break;
            return true;
        }
    }
    *reason = "write failed";
    return false;
}

// ---- the walk --------------------------------------------------------------------

const int kMaxDepth = 1024;

struct SqfsWalk {
    SpanFile file{};
    sqfs_super_t super{};
    sqfs_compressor_t* compressor = nullptr;
    sqfs_dir_reader_t* dirs = nullptr;
    sqfs_data_reader_t* data = nullptr;
    sqfs_id_table_t* ids = nullptr;
    sqfs_xattr_reader_t* xattrs = nullptr;
    FsWalk tree;
    std::set<uint32_t> dirsSeen;
    std::unique_ptr<Ahead> ahead;  // while extracting
    std::unordered_map<const sqfs_inode_generic_t*, std::shared_ptr<Decoded>> decoded;
};

void closeWalk(SqfsWalk& w) {
    w.ahead.reset();
    if (w.xattrs) sqfs_destroy(w.xattrs);
    if (w.ids) sqfs_destroy(w.ids);
    if (w.data) sqfs_destroy(w.data);
    if (w.dirs) sqfs_destroy(w.dirs);
    if (w.compressor) sqfs_destroy(w.compressor);
}

struct InodeHolder {
    sqfs_inode_generic_t* inode = nullptr;
    ~InodeHolder() { sqfs_free(inode); }
};

bool writeFileData(SqfsWalk& w, const sqfs_inode_generic_t* inode, OutputFile* out, std::string* reason) {
    auto found = w.decoded.find(inode);
    if (found != w.decoded.end()) {
        w.ahead->wait(*found->second);
        return writeDecoded(*found->second, w.super.block_size, out, reason);
    }
    sqfs_u64 fileSize = 0;
    sqfs_inode_get_file_size(inode, &fileSize);
    size_t blocks = sqfs_inode_get_file_block_count(inode);
    uint64_t blockSize = w.super.block_size;
    for (size_t i = 0; i < blocks; i++) {
        if (SQFS_IS_SPARSE_BLOCK(inode->extra[i])) continue;  // all zeros: a hole
        size_t size = 0;
        sqfs_u8* block = nullptr;
        int rc = sqfs_data_reader_get_block(w.data, inode, i, &size, &block);
        if (rc) {
            *reason = "block " + std::to_string(i) + ": " + sqfsErrorText(rc);
            return false;
        }
        uint64_t at = (uint64_t)i * blockSize;
        uint64_t length = at >= fileSize ? 0 : std::min<uint64_t>(size, fileSize - at);
        bool ok = outputWriteAt(out, block, length, at);
        sqfs_free(block);
        if (!ok) {
            *reason = "write failed";
            return false;
        }
    }
    sqfs_u32 fragment = 0, offset = 0;
    sqfs_inode_get_frag_location(inode, &fragment, &offset);
    if (fragment != 0xFFFFFFFF) {
        size_t size = 0;
        sqfs_u8* tail = nullptr;
        int rc = sqfs_data_reader_get_fragment(w.data, inode, &size, &tail);
        if (rc) {
            *reason = std::string("tail fragment: ") + sqfsErrorText(rc);
            return false;
        }
        uint64_t at = (uint64_t)blocks * blockSize;
        uint64_t length = at >= fileSize ? 0 : std::min<uint64_t>(size, fileSize - at);
        bool ok = outputWriteAt(out, tail, length, at);
        sqfs_free(tail);
        if (!ok) {
            *reason = "write failed";
            return false;
        }
    }
    return true;
}

std::string selinuxContext(SqfsWalk& w, const sqfs_inode_generic_t* inode) {
    sqfs_u32 index = 0xFFFFFFFF;
    std::string context;
    if (!w.xattrs || sqfs_inode_get_xattr_index(inode, &index) || index == 0xFFFFFFFF) return context;
    sqfs_xattr_id_t desc;
    if (sqfs_xattr_reader_get_desc(w.xattrs, index, &desc) || sqfs_xattr_reader_seek_kv(w.xattrs, &desc)) return context;
    for (sqfs_u32 i = 0; i < desc.count; i++) {
        sqfs_xattr_entry_t* key = nullptr;
        sqfs_xattr_value_t* value = nullptr;
        if (sqfs_xattr_reader_read_key(w.xattrs, &key)) break;
        if (sqfs_xattr_reader_read_value(w.xattrs, key, &value)) {
            sqfs_free(key);
            break;
        }
        bool wanted = (key->type & SQFS_XATTR_PREFIX_MASK) == SQFS_XATTR_SECURITY && key->size == 7 &&
                      memcmp(key->key, "selinux", 7) == 0;
        if (wanted) {
            context.assign((const char*)value->value, value->size);
            while (!context.empty() && context.back() == '\0') context.pop_back();
        }
        sqfs_free(key);
        sqfs_free(value);
        if (wanted) break;
    }
    return context;
}

uint32_t idOf(SqfsWalk& w, uint16_t index) {
    sqfs_u32 id = 0;
    sqfs_id_table_index_to_id(w.ids, index, &id);
    return id;
}

struct Child {
    std::string name;
    sqfs_inode_generic_t* inode;
};

std::string joinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

void visit(SqfsWalk& w, const sqfs_inode_generic_t* inode, const std::string& path, int depth) {
    FsEntry e;
    e.path = path;
    e.mode = inode->base.mode;
    e.uid = idOf(w, inode->base.uid_idx);
    e.gid = idOf(w, inode->base.gid_idx);
    e.mtime = inode->base.mod_time;
    e.inode = inode->base.inode_number;
    if (inode->base.type == SQFS_INODE_EXT_FILE) e.links = inode->data.file_ext.nlink;
    if (w.tree.verbose >= 2) e.selinux = selinuxContext(w, inode);
    uint32_t type = inode->base.mode & S_IFMT;
    bool isDir = inode->base.type == SQFS_INODE_DIR || inode->base.type == SQFS_INODE_EXT_DIR;
    bool isFile = inode->base.type == SQFS_INODE_FILE || inode->base.type == SQFS_INODE_EXT_FILE;
    bool isLink = inode->base.type == SQFS_INODE_SLINK || inode->base.type == SQFS_INODE_EXT_SLINK;
    // The mode's type must agree with the inode's kind; a mismatch would write
    // (say) a directory's listing as a file.
    if ((isDir && type != S_IFDIR) || (isFile && type != S_IFREG) || (isLink && type != S_IFLNK)) {
        fsFault(w.tree, path, "inode type and mode disagree");
        return;
    }
    if (isFile) {
        sqfs_u64 size = 0;
        sqfs_inode_get_file_size(inode, &size);
        e.size = size;
        fsEntry(w.tree, e, [&w, inode](OutputFile* out, std::string* reason) {
            return writeFileData(w, inode, out, reason);
        });
        return;
    }
    if (isLink) {
        uint32_t length = inode->base.type == SQFS_INODE_SLINK ? inode->data.slink.target_size
                                                               : inode->data.slink_ext.target_size;
        if (length > inode->payload_bytes_used) length = inode->payload_bytes_used;
        e.linkTarget.assign((const char*)inode->extra, length);
        e.size = e.linkTarget.size();
        fsEntry(w.tree, e, nullptr);
        return;
    }
    if (!isDir) {
        fsEntry(w.tree, e, nullptr);
        return;
    }
    e.size = inode->base.type == SQFS_INODE_DIR ? inode->data.dir.size : inode->data.dir_ext.size;
    fsEntry(w.tree, e, nullptr);
    if (depth >= kMaxDepth) {
        fsFault(w.tree, path, "directories nested too deep");
        return;
    }
    if (!w.dirsSeen.insert(inode->base.inode_number).second) {
        fsFault(w.tree, path, "directory inode " + std::to_string(inode->base.inode_number) + " appears twice (a loop)");
        return;
    }
    // The reader holds one directory at a time: read this one whole first.
    std::vector<Child> children;
    int rc = sqfs_dir_reader_open_dir(w.dirs, inode, 0);
    while (rc == 0) {
        sqfs_dir_entry_t* entry = nullptr;
        rc = sqfs_dir_reader_read(w.dirs, &entry);
        if (rc != 0) break;
        std::string name((const char*)entry->name, (size_t)entry->size + 1);
        sqfs_free(entry);
        sqfs_inode_generic_t* child = nullptr;
        rc = sqfs_dir_reader_get_inode(w.dirs, &child);
        if (rc) {
            fsFault(w.tree, joinPath(path, name), std::string("inode: ") + sqfsErrorText(rc));
            rc = 0;
            continue;
        }
        children.push_back(Child{name, child});
    }
    if (rc < 0) fsFault(w.tree, path, std::string("directory: ") + sqfsErrorText(rc));
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    size_t ahead = 0;  // the next child to hand to the decoder ahead
    for (size_t k = 0; k < children.size(); k++) {
        Child& c = children[k];
        InodeHolder hold{c.inode};
        // Passed over or written, a file decoded ahead is retired before its
        // inode is freed.
        struct Retire {
            SqfsWalk& w;
            const sqfs_inode_generic_t* inode;
            ~Retire() {
                auto it = w.decoded.find(inode);
                if (it == w.decoded.end()) return;
                w.ahead->retire(*it->second);
                w.decoded.erase(it);
            }
        } retire{w, c.inode};
        for (ahead = std::max(ahead, k); w.ahead && ahead < children.size(); ahead++) {
            const Child& next = children[ahead];
            bool isFile = next.inode->base.type == SQFS_INODE_FILE || next.inode->base.type == SQFS_INODE_EXT_FILE;
            if (!isFile || !fsWants(w.tree, joinPath(path, next.name))) continue;
            std::shared_ptr<Decoded> d = w.ahead->submit(next.inode);
            if (!d) break;
            w.decoded[next.inode] = d;
        }
        std::string childPath = joinPath(path, c.name);
        if (c.name.empty() || c.name == "." || c.name == ".." || c.name.find('/') != std::string::npos ||
            c.name.find('\0') != std::string::npos) {
            fsFault(w.tree, childPath, "invalid name in a directory");
            continue;
        }
        if (!fsWants(w.tree, childPath)) continue;
        visit(w, c.inode, childPath, depth + 1);
    }
}

const char* compressorName(uint16_t id) {
    const char* name = sqfs_compressor_name_from_id((SQFS_COMPRESSOR)id);
    return name ? name : "unknown";
}

}  // namespace

Outcome readSquashfs(const uint8_t* image, uint64_t size, const char* extractName, int extractFlag) {
    SqfsWalk w;
    initSpanFile(w.file, image, size);
    sqfs_file_t* file = &w.file.file;

    int rc = sqfs_super_read(&w.super, file);
    if (rc) {
        fprintf(stderr, "squashfs: cannot read the superblock: %s\n", sqfsErrorText(rc));
        return handledWith(1);
    }
    printf("Squashfs filesystem image, version %u.%u, %s compressed, %u inodes, block size %u\n",
           w.super.version_major, w.super.version_minor, compressorName(w.super.compression_id),
           w.super.inode_count, w.super.block_size);
    bool extracting = extractFlag && extractName;
    if (!g_Verbose && !extracting) return handledWith(0);
    // The fragment table is allocated from its count before it is read.
    if (satMul(w.super.fragment_entry_count, 16) > size) {
        fprintf(stderr, "squashfs: the fragment table (%u entries) does not fit the image\n",
                w.super.fragment_entry_count);
        return handledWith(1);
    }
    if (w.super.bytes_used > size)
        fprintf(stderr, "squashfs: the image is cut: %llu bytes of %llu\n", (unsigned long long)size,
                (unsigned long long)w.super.bytes_used);

    bool inOptions = false;
    w.compressor = makeDecoder(w.super, file, &rc, &inOptions);
    if (!w.compressor) {
        if (!inOptions)
            fprintf(stderr, "squashfs: %s compression is not supported here: %s\n",
                    compressorName(w.super.compression_id), sqfsErrorText(rc));
        else
            fprintf(stderr, "squashfs: compressor options: %s\n", sqfsErrorText(rc));
        return handledWith(1);
    }
    w.tree = fsBegin("squashfs", extractName, extractFlag, g_Verbose);
    w.ids = sqfs_id_table_create(0);
    w.dirs = sqfs_dir_reader_create(&w.super, w.compressor, file, 0);
    w.data = sqfs_data_reader_create(file, w.super.block_size, w.compressor, 0);
    if (!w.ids || !w.dirs || !w.data) {
        fprintf(stderr, "squashfs: out of memory\n");
        closeWalk(w);
        return handledWith(1);
    }
    const char* failing = nullptr;
    if ((rc = sqfs_id_table_read(w.ids, file, &w.super, w.compressor))) failing = "id table";
    else if ((rc = sqfs_data_reader_load_fragment_table(w.data, &w.super))) failing = "fragment table";
    if (failing) {
        fprintf(stderr, "squashfs: %s: %s\n", failing, sqfsErrorText(rc));
        closeWalk(w);
        return handledWith(1);
    }
    if (w.tree.verbose >= 2 && !(w.super.flags & SQFS_FLAG_NO_XATTRS) && w.super.xattr_id_table_start != 0xFFFFFFFFFFFFFFFFull) {
        w.xattrs = sqfs_xattr_reader_create(0);
        if (w.xattrs && sqfs_xattr_reader_load(w.xattrs, &w.super, file, w.compressor)) {
            sqfs_destroy(w.xattrs);
            w.xattrs = nullptr;
        }
    }
    if (w.tree.extracting) {
        w.ahead.reset(new Ahead);
        if (!w.ahead->start(w.super, image, size)) w.ahead.reset();
    }
    InodeHolder root;
    rc = sqfs_dir_reader_get_root_inode(w.dirs, &root.inode);
    if (rc) {
        fprintf(stderr, "squashfs: root directory: %s\n", sqfsErrorText(rc));
        closeWalk(w);
        return handledWith(1);
    }
    visit(w, root.inode, "", 0);
    closeWalk(w);
    return fsEnd(w.tree);
}
