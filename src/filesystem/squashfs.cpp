// squashfs through libsquashfs: the library reads the image through a file
// interface that serves bytes of the input span and refuses anything past its
// end; this reader walks the directory table and writes each file's blocks
// (sparse blocks stay holes) and its tail fragment.
#include "filesystem/squashfs.h"

#include "core/bytes.h"
#include "core/runstate.h"
#include "filesystem/ahead.h"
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
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// ---- the file interface over the span --------------------------------------------

struct SpanFile {
    // This must be the first member, so the sqfs_file_t pointer the library passes back can be
    // cast to SpanFile.
    sqfs_file_t file;  // first: the library hands back this pointer
    const uint8_t* base;
    uint64_t size;
    uint64_t unreleased;  // bytes read since the span's pages were last given back
};

// Pages of the input are given back every 32 MiB read, for the whole span at
// once, so memory does not grow with the image.
const uint64_t kReleaseEvery = 32ull << 20;

// Serves the library's reads by copying from the span. Any range past the span's end returns
// SQFS_ERROR_OUT_OF_BOUNDS. The release below covers the whole span, not just the recent reads.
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
// The file is read-only: writes and truncation are refused.
int spanWriteAt(sqfs_file_t*, sqfs_u64, const void*, size_t) { return SQFS_ERROR_UNSUPPORTED; }
sqfs_u64 spanGetSize(const sqfs_file_t* file) { return ((const SpanFile*)file)->size; }
int spanTruncate(sqfs_file_t*, sqfs_u64) { return SQFS_ERROR_UNSUPPORTED; }
// Destroy does nothing because the SpanFile lives inside a stack-held struct.
void spanDestroy(sqfs_object_t*) {}  // lives on the reader's stack
// Copying is not supported; nullptr is returned.
sqfs_object_t* spanCopy(const sqfs_object_t*) { return nullptr; }

// Maps libsquashfs error codes to message text. Codes not listed map to "error".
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
    // This must be the first member, so the compressor pointer the library passes back can be cast
    // to LzoDecoder.
    sqfs_compressor_t cmp;  // first: the library hands back this pointer
    uint32_t blockSize;
};

// The delete matches the new in makeLzoDecoder.
void lzoDestroy(sqfs_object_t* object) { delete (LzoDecoder*)object; }
sqfs_object_t* lzoCopy(const sqfs_object_t*) { return nullptr; }
void lzoConfiguration(const sqfs_compressor_t* cmp, sqfs_compressor_config_t* config) {
    memset(config, 0, sizeof *config);
    config->id = SQFS_COMP_LZO;
    // Marks the object as a decoder only.
    config->flags = SQFS_COMP_FLAG_UNCOMPRESS;
    config->block_size = ((const LzoDecoder*)cmp)->blockSize;
}
int lzoWriteOptions(sqfs_compressor_t*, sqfs_file_t*) { return SQFS_ERROR_UNSUPPORTED; }
// Reports success without reading anything from the file.
int lzoReadOptions(sqfs_compressor_t*, sqfs_file_t*) { return 0; }
// produced starts as the output capacity, which the safe decoder will not write past. The decoder
// then sets produced to the bytes it wrote, and that count is returned.
sqfs_s32 lzoDecode(sqfs_compressor_t*, const sqfs_u8* in, sqfs_u32 size, sqfs_u8* out, sqfs_u32 outSize) {
    lzo_uint produced = outSize;
    if (lzo1x_decompress_safe(in, size, out, &produced, nullptr) != LZO_E_OK || produced > outSize)
        return SQFS_ERROR_COMPRESSOR;
    return (sqfs_s32)produced;
}

sqfs_compressor_t* makeLzoDecoder(uint32_t blockSize) {
    // lzo_init runs once per process and its result is cached. If it failed, no LZO decoder is
    // made.
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) return nullptr;
    // Freed through base.destroy, which calls lzoDestroy.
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
    // Builds the configuration from the superblock's compressor id and block size, then creates
    // the library's decoder.
    sqfs_compressor_config_t config;
    sqfs_compressor_t* cmp = nullptr;
    *rc = sqfs_compressor_config_init(&config, (SQFS_COMPRESSOR)super.compression_id, super.block_size,
                                      SQFS_COMP_FLAG_UNCOMPRESS);
    if (!*rc) *rc = sqfs_compressor_create(&config, &cmp);
    // When the library reports LZO as unsupported, the local decoder stands in.
    if (*rc == SQFS_ERROR_UNSUPPORTED && super.compression_id == SQFS_COMP_LZO) {
        cmp = makeLzoDecoder(super.block_size);
        *rc = cmp ? 0 : SQFS_ERROR_COMPRESSOR;
    }
    if (*rc) return nullptr;
    // The stored options are read only when the superblock's flag says they exist.
    if (super.flags & SQFS_FLAG_COMPRESSOR_OPTIONS) {
        *rc = cmp->read_options(cmp, file);
        if (*rc) {
            if (inOptions) *inOptions = true;
            // On failure the decoder is destroyed, so a nullptr result leaves the caller owning
            // nothing.
            sqfs_destroy(cmp);
            return nullptr;
        }
    }
    return cmp;
}

// Wires the callbacks and resets the release counter. The walk and the decode-ahead reader each
// get their own SpanFile over the same bytes, so their counters are separate.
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

// ---- file data --------------------------------------------------------------------

// Receives a file's data in order of offsets; sparse blocks (holes) are not passed.
using Sink = std::function<bool(uint64_t offset, const uint8_t* data, uint64_t length, std::string* reason)>;

// A file's blocks, then its tail fragment.
bool readFileData(sqfs_data_reader_t* data, uint32_t blockSize, const sqfs_inode_generic_t* inode, const Sink& sink,
                  std::string* reason) {
    // The file size clips each block and the tail below.
    sqfs_u64 fileSize = 0;
    sqfs_inode_get_file_size(inode, &fileSize);
    size_t blocks = sqfs_inode_get_file_block_count(inode);
    for (size_t i = 0; i < blocks; i++) {
        // A sparse block is skipped, and since the sink writes at explicit offsets its range stays
        // a hole.
        if (SQFS_IS_SPARSE_BLOCK(inode->extra[i])) continue;  // all zeros: a hole
        size_t size = 0;
        sqfs_u8* block = nullptr;
        // Returns a decoded block that this function frees after the sink has used it.
        int rc = sqfs_data_reader_get_block(data, inode, i, &size, &block);
        if (rc) {
            *reason = "block " + std::to_string(i) + ": " + sqfsErrorText(rc);
            return false;
        }
        // Block i starts at i*blockSize. For example, with 131072-byte blocks and a 300000-byte
        // file, block 2 starts at 262144 and is cut to 37856 bytes.
        uint64_t at = (uint64_t)i * blockSize;
        // A block that starts at or past the file's size passes 0 bytes.
        uint64_t length = at >= fileSize ? 0 : std::min<uint64_t>(size, fileSize - at);
        bool ok = sink(at, block, length, reason);
        sqfs_free(block);
        if (!ok) return false;
    }
    sqfs_u32 fragment = 0, offset = 0;
    sqfs_inode_get_frag_location(inode, &fragment, &offset);
    // 0xFFFFFFFF means the file has no tail fragment.
    if (fragment != 0xFFFFFFFF) {
        size_t size = 0;
        sqfs_u8* tail = nullptr;
        int rc = sqfs_data_reader_get_fragment(data, inode, &size, &tail);
        if (rc) {
            *reason = std::string("tail fragment: ") + sqfsErrorText(rc);
            return false;
        }
        // The tail follows the last full block. For example, a file of 2 blocks of 131072 bytes
        // has its tail at 262144, cut to the file's remaining bytes.
        uint64_t at = (uint64_t)blocks * blockSize;
        uint64_t length = at >= fileSize ? 0 : std::min<uint64_t>(size, fileSize - at);
        bool ok = sink(at, tail, length, reason);
        sqfs_free(tail);
        if (!ok) return false;
    }
    return true;
}

// The second thread's own decoder and data reader, for the files decoded
// ahead of the walk (filesystem/ahead.h).
struct AheadReader {
    SpanFile file{};
    sqfs_compressor_t* cmp = nullptr;
    sqfs_data_reader_t* data = nullptr;
    // Objects are destroyed in reverse order of creation: the data reader before the decoder it
    // was created with.
    ~AheadReader() {
        if (data) sqfs_destroy(data);
        if (cmp) sqfs_destroy(cmp);
    }
    // Returns false if any step fails; readSquashfs then drops this reader and runs without
    // decoding ahead.
    bool start(const sqfs_super_t& super, const uint8_t* base, uint64_t size) {
        initSpanFile(file, base, size);
        int rc = 0;
        cmp = makeDecoder(super, &file.file, &rc);
        if (cmp) data = sqfs_data_reader_create(&file.file, super.block_size, cmp, 0);
        // Each data reader needs its own fragment table, so it is loaded here as well.
        return data && !sqfs_data_reader_load_fragment_table(data, &super);
    }
};

// ---- the walk --------------------------------------------------------------------

const int kMaxDepth = 1024;

// The walk's libsquashfs objects, created in readSquashfs and destroyed by closeWalk. dirsSeen
// holds the inode numbers of directories already read.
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
    std::unique_ptr<AheadReader> aheadReader;  // while extracting
    std::unique_ptr<FsAhead> ahead;            // the entries go through it, in order
};

// FsAhead is reset first because the decode callbacks it holds refer to the ahead reader's data
// reader. The compressor goes last, since the readers were created with it.
void closeWalk(SqfsWalk& w) {
    w.ahead.reset();
    w.aheadReader.reset();
    if (w.xattrs) sqfs_destroy(w.xattrs);
    if (w.ids) sqfs_destroy(w.ids);
    if (w.data) sqfs_destroy(w.data);
    if (w.dirs) sqfs_destroy(w.dirs);
    if (w.compressor) sqfs_destroy(w.compressor);
}

// An inode, kept until the last entry or decoding that needs it is done.
using InodeRef = std::shared_ptr<const sqfs_inode_generic_t>;
// The inode is freed with sqfs_free when its last holder lets go. That holder may be the walk or a
// pending data callback.
InodeRef holdInode(sqfs_inode_generic_t* inode) {
    return InodeRef(inode, [](const sqfs_inode_generic_t* i) { sqfs_free(const_cast<sqfs_inode_generic_t*>(i)); });
}

// Returns an empty string when there is no xattr reader, the inode has no xattr index, or the
// lookup fails. Otherwise it reads the key/value pairs in order until the security.selinux key and
// strips trailing NULs from its value.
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
        // The mask selects the namespace bits of the type. The key is stored without its prefix,
        // so "selinux" is 7 bytes.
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

// The lookup's return code is ignored, so an index that fails to resolve lists as id 0.
uint32_t idOf(SqfsWalk& w, uint16_t index) {
    sqfs_u32 id = 0;
    sqfs_id_table_index_to_id(w.ids, index, &id);
    return id;
}

// A directory entry read whole before any recursion: its name and its held inode.
struct Child {
    std::string name;
    InodeRef inode;
};

std::string joinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Turns one inode into an FsEntry and passes it to FsAhead. Directories recurse into their
// children in name order. A file gets a write callback, plus a decode callback when a decode-ahead
// reader exists.
void visit(SqfsWalk& w, const InodeRef& held, const std::string& path, int depth) {
    const sqfs_inode_generic_t* inode = held.get();
    FsAhead& ahead = *w.ahead;
    FsEntry e;
    e.path = path;
    e.mode = inode->base.mode;
    e.uid = idOf(w, inode->base.uid_idx);
    e.gid = idOf(w, inode->base.gid_idx);
    e.mtime = inode->base.mod_time;
    e.inode = inode->base.inode_number;
    // Only extended file inodes supply a link count here.
    if (inode->base.type == SQFS_INODE_EXT_FILE) e.links = inode->data.file_ext.nlink;
    // The context is read only at verbose level 2 and up, the same level at which the xattr reader
    // is loaded.
    if (w.tree.verbose >= 2) e.selinux = selinuxContext(w, inode);
    uint32_t type = inode->base.mode & S_IFMT;
    bool isDir = inode->base.type == SQFS_INODE_DIR || inode->base.type == SQFS_INODE_EXT_DIR;
    bool isFile = inode->base.type == SQFS_INODE_FILE || inode->base.type == SQFS_INODE_EXT_FILE;
    bool isLink = inode->base.type == SQFS_INODE_SLINK || inode->base.type == SQFS_INODE_EXT_SLINK;
    // The mode's type must agree with the inode's kind; a mismatch would write
    // (say) a directory's listing as a file.
    if ((isDir && type != S_IFDIR) || (isFile && type != S_IFREG) || (isLink && type != S_IFLNK)) {
        ahead.fault(path, "inode type and mode disagree");
        return;
    }
    if (isFile) {
        sqfs_u64 size = 0;
        sqfs_inode_get_file_size(inode, &size);
        e.size = size;
        uint32_t blockSize = w.super.block_size;
        FsDecode decode;
        // The decode callback uses the ahead reader's own data reader, with output going into a
        // FileImage. Capturing `held` keeps the inode alive until the callback is destroyed.
        if (w.aheadReader) {
            sqfs_data_reader_t* data = w.aheadReader->data;
            decode = [data, blockSize, held](FileImage& image, std::string* reason) {
                return readFileData(data, blockSize, held.get(), [&image](uint64_t at, const uint8_t* bytes, uint64_t length,
                                                                          std::string* why) {
                    return image.put(at, bytes, length, why);
                }, reason);
            };
        }
        // The write callback uses the walk's data reader and writes straight to the output file.
        sqfs_data_reader_t* data = w.data;
        ahead.entry(e, [data, blockSize, held](OutputFile* out, std::string* reason) {
            return readFileData(data, blockSize, held.get(), [out](uint64_t at, const uint8_t* bytes, uint64_t length,
                                                                   std::string* why) {
                if (outputWriteAt(out, bytes, length, at)) return true;
                *why = "write failed";
                return false;
            }, reason);
        }, decode);
        return;
    }
    if (isLink) {
        // The target length comes from the basic or the extended inode. It is capped at the
        // payload bytes actually stored after the inode.
        uint32_t length = inode->base.type == SQFS_INODE_SLINK ? inode->data.slink.target_size
                                                               : inode->data.slink_ext.target_size;
        if (length > inode->payload_bytes_used) length = inode->payload_bytes_used;
        e.linkTarget.assign((const char*)inode->extra, length);
        e.size = e.linkTarget.size();
        ahead.entry(e, nullptr);
        return;
    }
    // Other inode kinds are listed with no data.
    if (!isDir) {
        ahead.entry(e, nullptr);
        return;
    }
    e.size = inode->base.type == SQFS_INODE_DIR ? inode->data.dir.size : inode->data.dir_ext.size;
    ahead.entry(e, nullptr);
    // The directory is listed before the depth and loop checks, so a too-deep or repeated
    // directory still appears but its children are not read.
    if (depth >= kMaxDepth) {
        ahead.fault(path, "directories nested too deep");
        return;
    }
    // Directories are tracked by inode number, so one reached through a second entry is reported
    // as a loop.
    if (!w.dirsSeen.insert(inode->base.inode_number).second) {
        ahead.fault(path, "directory inode " + std::to_string(inode->base.inode_number) + " appears twice (a loop)");
        return;
    }
    // The reader holds one directory at a time: read this one whole first.
    std::vector<Child> children;
    // The loop runs while rc is 0. A positive code from read ends the listing; a negative one is
    // reported after the loop.
    int rc = sqfs_dir_reader_open_dir(w.dirs, inode, 0);
    while (rc == 0) {
        sqfs_dir_entry_t* entry = nullptr;
        rc = sqfs_dir_reader_read(w.dirs, &entry);
        if (rc != 0) break;
        // The stored size is the name length minus one, hence the +1.
        std::string name((const char*)entry->name, (size_t)entry->size + 1);
        sqfs_free(entry);
        sqfs_inode_generic_t* child = nullptr;
        // This reads the inode of the entry just read.
        rc = sqfs_dir_reader_get_inode(w.dirs, &child);
        if (rc) {
            ahead.fault(joinPath(path, name), std::string("inode: ") + sqfsErrorText(rc));
            // A child whose inode cannot be read is reported, and the listing goes on.
            rc = 0;
            continue;
        }
        children.push_back(Child{name, holdInode(child)});
    }
    if (rc < 0) ahead.fault(path, std::string("directory: ") + sqfsErrorText(rc));
    // Children are sorted so they come out in byte order of their names, whatever the stored
    // order.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    for (Child& c : children) {
        std::string childPath = joinPath(path, c.name);
        // Names that would change or break the joined path are reported and not visited.
        if (c.name.empty() || c.name == "." || c.name == ".." || c.name.find('/') != std::string::npos ||
            c.name.find('\0') != std::string::npos) {
            ahead.fault(childPath, "invalid name in a directory");
            continue;
        }
        if (!fsWants(w.tree, childPath)) continue;
        // Moving the reference out means the inode is freed once this child's visit returns,
        // unless a callback kept a copy.
        InodeRef child = std::move(c.inode);
        visit(w, child, childPath, depth + 1);
    }
}

// Falls back to "unknown" for ids the library does not name.
const char* compressorName(uint16_t id) {
    const char* name = sqfs_compressor_name_from_id((SQFS_COMPRESSOR)id);
    return name ? name : "unknown";
}

}  // namespace

// Reads the superblock and prints the identification line. Only with -v or extraction does it go
// on to build the decoder and readers, load the id, fragment and optional xattr tables, and walk
// from the root.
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
    // Extraction needs both the flag and a name.
    bool extracting = extractFlag && extractName;
    // Without -v or extraction only the identification line is printed.
    if (!g_Verbose && !extracting) return handledWith(0);
    // The fragment table is allocated from its count before it is read.
    if (satMul(w.super.fragment_entry_count, 16) > size) {
        fprintf(stderr, "squashfs: the fragment table (%u entries) does not fit the image\n",
                w.super.fragment_entry_count);
        return handledWith(1);
    }
    // A cut-off image is only warned about; reads past its end fail one at a time.
    if (w.super.bytes_used > size)
        fprintf(stderr, "squashfs: the image is cut: %llu bytes of %llu\n", (unsigned long long)size,
                (unsigned long long)w.super.bytes_used);

    bool inOptions = false;
    w.compressor = makeDecoder(w.super, file, &rc, &inOptions);
    if (!w.compressor) {
        // inOptions tells a missing decoder apart from stored options that failed.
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
    // A failure to allocate any of the three ends the run, and closeWalk frees whichever were
    // made.
    if (!w.ids || !w.dirs || !w.data) {
        fprintf(stderr, "squashfs: out of memory\n");
        closeWalk(w);
        return handledWith(1);
    }
    const char* failing = nullptr;
    // The id table is read before the fragment table, and the first failure is named.
    if ((rc = sqfs_id_table_read(w.ids, file, &w.super, w.compressor))) failing = "id table";
    else if ((rc = sqfs_data_reader_load_fragment_table(w.data, &w.super))) failing = "fragment table";
    if (failing) {
        fprintf(stderr, "squashfs: %s: %s\n", failing, sqfsErrorText(rc));
        closeWalk(w);
        return handledWith(1);
    }
    // xattrs are loaded only at verbose 2 and up, and only when the image has a table. A load
    // failure drops the reader, so contexts come out empty instead of stopping the run.
    if (w.tree.verbose >= 2 && !(w.super.flags & SQFS_FLAG_NO_XATTRS) && w.super.xattr_id_table_start != 0xFFFFFFFFFFFFFFFFull) {
        w.xattrs = sqfs_xattr_reader_create(0);
        if (w.xattrs && sqfs_xattr_reader_load(w.xattrs, &w.super, file, w.compressor)) {
            sqfs_destroy(w.xattrs);
            w.xattrs = nullptr;
        }
    }
    // Every entry passes through FsAhead, in walk order.
    w.ahead.reset(new FsAhead(w.tree));
    if (w.tree.extracting) {
        w.aheadReader.reset(new AheadReader);
        // Decoding ahead starts only when the second reader is ready; otherwise that reader is
        // dropped and extraction proceeds without it.
        if (w.aheadReader->start(w.super, image, size)) w.ahead->start();
        else w.aheadReader.reset();
    }
    sqfs_inode_generic_t* root = nullptr;
    rc = sqfs_dir_reader_get_root_inode(w.dirs, &root);
    if (rc) {
        fprintf(stderr, "squashfs: root directory: %s\n", sqfsErrorText(rc));
        closeWalk(w);
        return handledWith(1);
    }
    // holdInode takes ownership of the root inode.
    visit(w, holdInode(root), "", 0);
    // finish runs before closeWalk destroys the readers that pending callbacks use.
    w.ahead->finish();
    closeWalk(w);
    return fsEnd(w.tree);
}
