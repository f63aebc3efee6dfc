// ext2/3/4 through libext2fs. The library reads the image through our own I/O
// manager, which serves blocks from the input span and refuses anything past
// its end; file data is written straight from the span, extent by extent.
#include "filesystem/ext.h"

#include "core/bytes.h"
#include "core/runstate.h"
#include "filesystem/tree.h"

#include <ext2fs/ext2fs.h>
#include <et/com_err.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

// The identification line from the superblock: 1 when too short, 2 without the magic.
int handleEXT(const uint8_t* base, uint64_t fileSize) {
    // Under 2048 bytes the superblock, 1024 bytes at offset 1024, cannot be wholly present, so
    // identification stops with 1 before any field is read.
    if (fileSize < 2048) return 1;
    // Offset 1080 is the magic field 56 bytes into the superblock; a mismatch prints to stderr and
    // returns 2.
    if (le16(base + 1080) != 0xEF53) {
        fprintf(stderr, "Not an Ext filesystem (no 0xEF53 magic in superblock)\n");
        return 2;
    }
    uint32_t revision = le32(base + 1100);
    uint32_t compatible = le32(base + 1116), incompatible = le32(base + 1120);
    // Feature bits pick the generation, with the incompatible 0x40 bit tested before the
    // compatible 0x4 bit: compatible 0x4 with incompatible 0 prints Ext3, and neither bit prints
    // Ext2.
    int generation = (incompatible & 0x40) ? 4 : (compatible & 0x4) ? 3 : 2;
    printf("Linux Ext%d filesystem image", generation);
    // The volume name is printed only for a nonzero revision, read as at most 16 bytes at offset
    // 1144 through boundedText.
    if (revision != 0) printf(", Volume name: %s", boundedText(base, fileSize, 1144, 16).c_str());
    printf("\n");
    return 0;
}

namespace {

// ---- the I/O manager over the span ---------------------------------------------

struct SpanChannel {
    // Start of the image; spanClose deletes the SpanChannel but never this buffer, so the span
    // must outlive every channel opened on it.
    const uint8_t* base;
    uint64_t size;
};

// The span travels in the channel name: "span:<address>:<length>".
std::string spanName(const uint8_t* base, uint64_t size) {
    // 64 bytes hold "span:" plus two hex numbers of at most 16 digits and a colon, so a 64-bit
    // address and length always fit.
    char name[64];
    snprintf(name, sizeof name, "span:%" PRIxPTR ":%" PRIx64, (uintptr_t)base, size);
    return name;
}

// Declared ahead of its definition because g_spanManager needs spanOpen in its table, while
// spanOpen stores the address of g_spanManager in each channel it makes.
errcode_t spanOpen(const char* name, int flags, io_channel* channel);

// The library shares channels by reference count; only the last close deletes the SpanChannel and
// frees the name and the channel struct, undoing spanOpen's three allocations.
errcode_t spanClose(io_channel channel) {
    if (--channel->refcount > 0) return 0;
    delete (SpanChannel*)channel->private_data;
    ext2fs_free_mem(&channel->name);
    ext2fs_free_mem(&channel);
    return 0;
}

errcode_t spanSetBlockSize(io_channel channel, int blockSize) {
    // Refusing zero or negative sizes keeps spanRead64 from computing offsets with a zero or
    // negative block size.
    if (blockSize <= 0) return EXT2_ET_INVALID_ARGUMENT;
    channel->block_size = blockSize;
    return 0;
}

// A negative count is a byte count (the library's convention).
errcode_t spanRead64(io_channel channel, unsigned long long block, int count, void* data) {
    const SpanChannel* s = (const SpanChannel*)channel->private_data;
    // Examples: count -1024 gives 1024 bytes whatever the block size; count 3 at block size 4096
    // gives 12288 bytes.
    uint64_t length = count < 0 ? (uint64_t)(-(int64_t)count) : satMul((uint64_t)count, (uint64_t)channel->block_size);
    uint64_t offset = satMul(block, (uint64_t)channel->block_size);
    // When the whole range lies within the span it is copied in one memcpy and the read succeeds.
    if (fits(s->size, offset, length)) {
        memcpy(data, s->base + offset, (size_t)length);
        return 0;
    }
    // Outside the image: what lies inside is given, the rest reads as zeros,
    // and the read fails.
    uint64_t inside = offset < s->size ? s->size - offset : 0;
    if (inside > length) inside = length;
    if (inside) memcpy(data, s->base + offset, (size_t)inside);
    memset((uint8_t*)data + inside, 0, (size_t)(length - inside));
    return EXT2_ET_SHORT_READ;
}

// The 32-bit entry point widens the block number and shares spanRead64's bounds handling.
errcode_t spanRead(io_channel channel, unsigned long block, int count, void* data) {
    return spanRead64(channel, block, count, data);
}

// Every write entry answers EXT2_ET_RO_FILSYS, so nothing the library does can change the input
// span.
errcode_t spanWrite(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t spanWrite64(io_channel, unsigned long long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t spanWriteByte(io_channel, unsigned long, int, const void*) { return EXT2_ET_RO_FILSYS; }
errcode_t spanFlush(io_channel) { return 0; }
// No channel options are accepted; flush above succeeds because nothing is ever buffered.
errcode_t spanSetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }

// The table is zero-initialized and then filled; both 32- and 64-bit block entries point at the
// span functions, and the magic marks it as an I/O manager.
struct_io_manager makeSpanManager() {
    struct_io_manager m{};
    m.magic = EXT2_ET_MAGIC_IO_MANAGER;
    m.name = "tarvok span I/O manager";
    m.open = spanOpen;
    m.close = spanClose;
    m.set_blksize = spanSetBlockSize;
    m.read_blk = spanRead;
    m.write_blk = spanWrite;
    m.flush = spanFlush;
    m.write_byte = spanWriteByte;
    m.set_option = spanSetOption;
    m.read_blk64 = spanRead64;
    m.write_blk64 = spanWrite64;
    return m;
}
// One global table: every channel points at it, and readExtFilesystem passes its address to
// ext2fs_open2.
struct_io_manager g_spanManager = makeSpanManager();

errcode_t spanOpen(const char* name, int flags, io_channel* channel) {
    uintptr_t address = 0;
    uint64_t size = 0;
    // Only a name in spanName's form parses back into address and length; anything else fails with
    // EXT2_ET_BAD_DEVICE_NAME, and a read-write open is refused before anything is allocated.
    if (!name || sscanf(name, "span:%" SCNxPTR ":%" SCNx64, &address, &size) != 2) return EXT2_ET_BAD_DEVICE_NAME;
    if (flags & IO_FLAG_RW) return EXT2_ET_RO_FILSYS;
    io_channel io = nullptr;
    errcode_t rc = ext2fs_get_memzero(sizeof(struct struct_io_channel), &io);
    if (rc) return rc;
    rc = ext2fs_get_mem(strlen(name) + 1, &io->name);
    // If the name copy fails, the zeroed channel is freed before returning, so a failed open
    // leaves nothing allocated by this function.
    if (rc) {
        ext2fs_free_mem(&io);
        return rc;
    }
    strcpy(io->name, name);
    io->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    io->manager = &g_spanManager;
    // Starts at 1024 until set_blksize changes it; at that size block 1 starts at the superblock's
    // offset.
    io->block_size = 1024;
    // The caller holds the first reference; spanClose frees only when the count drops back to
    // zero.
    io->refcount = 1;
    io->private_data = new SpanChannel{(const uint8_t*)address, size};
    *channel = io;
    return 0;
}

// ---- the walk --------------------------------------------------------------------

const int kMaxDepth = 1024;  // deeper than any real tree; stops a corrupt one

// State for one readExtFilesystem call: the library handle, the span, the block size copied after
// open, the output tree, the directories already entered, and the page-release counter.
struct ExtWalk {
    ext2_filsys fs = nullptr;
    const uint8_t* image = nullptr;
    uint64_t size = 0;
    uint64_t blockSize = 0;
    FsWalk tree;
    // Each directory inode is entered once; a second arrival is reported as a loop and not
    // descended.
    std::set<ext2_ino_t> dirsSeen;
    uint64_t unreleased = 0;  // bytes of the span read since its pages were last given back
};

// Pages of the input read for file data are given back every 32 MiB (one
// call for the whole span: a call per file costs more than the copy).
const uint64_t kReleaseEvery = 32ull << 20;
void noteRead(ExtWalk& w, uint64_t length) {
    // Example: reads of 20 MiB then 14 MiB reach 34 MiB, so the whole span's pages are released
    // and the counter restarts at zero, not at the 2 MiB excess.
    w.unreleased += length;
    if (w.unreleased < kReleaseEvery) return;
    releaseInputPages(w.image, w.size);
    w.unreleased = 0;
}

// The text comes from the ext2 error table that readExtFilesystem registers before any library
// call.
std::string errorText(errcode_t rc) { return error_message(rc); }

int64_t modificationTime(const ext2_inode_large& inode) {
    // The low field is read as signed 32-bit, so 0x80000000 gives -2^31; epoch bits of 1 then add
    // 2^32, giving 2^31. The extra field is used only when i_extra_isize shows it is present.
    int64_t seconds = (int32_t)inode.i_mtime;
    // Large inodes carry two more bits of the seconds (the epoch) in the extra field.
    if (inode.i_extra_isize >= 8) seconds += (int64_t)(inode.i_mtime_extra & 3) << 32;
    return seconds;
}

// Writes `blocks` blocks from physical block `physical` at logical block
// `logical`, cut at the file's size; false with a reason when they lie
// outside the image.
bool writeRun(ExtWalk& w, OutputFile* out, uint64_t fileSize, uint64_t logical, uint64_t physical, uint64_t blocks,
              std::string* reason) {
    // Example: block size 4096, file size 10000, logical 2, blocks 3: at 8192, length 12288 is cut
    // to 1808; at logical 3, 12288 is past the size, so nothing is written and the run counts as
    // done.
    uint64_t at = satMul(logical, w.blockSize);
    if (at >= fileSize) return true;
    uint64_t length = satMul(blocks, w.blockSize);
    if (length > fileSize - at) length = fileSize - at;
    uint64_t from = satMul(physical, w.blockSize);
    // The bounds check uses the cut length, so a file's last partial block needs only its used
    // bytes inside the image.
    if (!fits(w.size, from, length)) {
        char text[128];
        snprintf(text, sizeof text, "block %llu lies outside the image", (unsigned long long)physical);
        *reason = text;
        return false;
    }
    if (!outputWriteAt(out, w.image + from, length, at)) {
        *reason = "write failed";
        return false;
    }
    // Only bytes actually copied from the span count toward the release threshold.
    noteRead(w, length);
    return true;
}

bool writeExtents(ExtWalk& w, ext2_ino_t ino, ext2_inode_large& inode, OutputFile* out, uint64_t fileSize,
                  std::string* reason) {
    ext2_extent_handle_t handle = nullptr;
    errcode_t rc = ext2fs_extent_open2(w.fs, ino, (ext2_inode*)&inode, &handle);
    if (rc) {
        *reason = "extent tree: " + errorText(rc);
        return false;
    }
    bool ok = true;
    // The first call fetches the root; after that NEXT_LEAF steps forward, and index nodes that
    // still come back are passed over by the leaf test.
    int op = EXT2_EXTENT_ROOT;
    uint64_t nextLogical = 0;
    for (;;) {
        ext2fs_extent extent;
        rc = ext2fs_extent_get(handle, op, &extent);
        // Reaching the end, or a tree with no current node, ends the loop with ok still true; any
        // other error stops it with a reason.
        if (rc == EXT2_ET_EXTENT_NO_NEXT || rc == EXT2_ET_NO_CURRENT_NODE) break;
        if (rc) {
            *reason = "extent tree: " + errorText(rc);
            ok = false;
            break;
        }
        op = EXT2_EXTENT_NEXT_LEAF;
        if (!(extent.e_flags & EXT2_EXTENT_FLAGS_LEAF)) continue;
        // Leaves come in order; one that goes back is a corrupt tree (and
        // could repeat for ever).
        if (extent.e_lblk < nextLogical) {
            *reason = "extent tree out of order";
            ok = false;
            break;
        }
        // Example: a leaf at e_lblk 10 with e_len 5 sets 15, so a following leaf starting at 12 is
        // refused.
        nextLogical = extent.e_lblk + extent.e_len;
        // Uninitialized leaves have already advanced nextLogical, so they still take part in the
        // order check before being skipped.
        if (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) continue;  // allocated, reads as zeros: a hole
        if (!writeRun(w, out, fileSize, extent.e_lblk, extent.e_pblk, extent.e_len, reason)) {
            ok = false;
            break;
        }
        // Once a leaf reaches past the file size, later extents are not walked.
        if (satMul(nextLogical, w.blockSize) >= fileSize) break;
    }
    ext2fs_extent_free(handle);
    return ok;
}

// Block-mapped files (ext2/3): contiguous runs gathered from the block walk.
struct BlockRuns {
    ExtWalk* w = nullptr;
    OutputFile* out = nullptr;
    uint64_t fileSize = 0;
    // The open run: first logical block, first physical block and length in blocks; a count of
    // zero means no run is open.
    uint64_t logical = 0, physical = 0, count = 0;
    std::string reason;
    // Once set it stays set: flushRun keeps returning false and writeBlockMapped reports the saved
    // reason.
    bool failed = false;
};

bool flushRun(BlockRuns& r) {
    // Writes the open run if there is one, always closes it, and reports whether any write so far
    // has failed.
    if (r.count && !writeRun(*r.w, r.out, r.fileSize, r.logical, r.physical, r.count, &r.reason)) r.failed = true;
    r.count = 0;
    return !r.failed;
}

int blockRunCallback(ext2_filsys, blk64_t* block, e2_blkcnt_t blockCount, blk64_t, int, void* data) {
    BlockRuns& r = *(BlockRuns*)data;
    // Negative counts, which the library uses for indirect blocks, are ignored; only data blocks
    // form runs.
    if (blockCount < 0) return 0;
    uint64_t logical = (uint64_t)blockCount;
    // Example: logical 0 to 2 at physical 500 to 502 grow one run of 3; logical 3 at 900 flushes
    // (0, 500, 3) and opens (3, 900, 1). A gap in logical numbers also breaks a run.
    if (r.count && logical == r.logical + r.count && *block == r.physical + r.count) {
        r.count++;
        return 0;
    }
    // BLOCK_ABORT stops the iteration at the first failed write.
    if (!flushRun(r)) return BLOCK_ABORT;
    r.logical = logical;
    r.physical = *block;
    r.count = 1;
    return 0;
}

bool writeBlockMapped(ExtWalk& w, ext2_ino_t ino, OutputFile* out, uint64_t fileSize, std::string* reason) {
    BlockRuns runs;
    runs.w = &w;
    runs.out = out;
    runs.fileSize = fileSize;
    errcode_t rc = ext2fs_block_iterate3(w.fs, ino, BLOCK_FLAG_DATA_ONLY | BLOCK_FLAG_READ_ONLY, nullptr,
                                         blockRunCallback, &runs);
    // The last run is still open when iteration returns and is flushed only if nothing failed; a
    // write failure is reported ahead of the library's code because it carries the specific
    // reason.
    if (!runs.failed) flushRun(runs);
    if (runs.failed) {
        *reason = runs.reason;
        return false;
    }
    if (rc) {
        *reason = "block map: " + errorText(rc);
        return false;
    }
    return true;
}

bool readInline(ExtWalk& w, ext2_ino_t ino, ext2_inode_large& inode, std::vector<uint8_t>* data, std::string* reason) {
    size_t size = 0;
    errcode_t rc = ext2fs_inline_data_size(w.fs, ino, &size);
    if (!rc) {
        // The buffer gets one byte beyond the reported size; the later resize trims it to the size
        // the library returned.
        data->resize(size + 1);
        rc = ext2fs_inline_data_get(w.fs, ino, (ext2_inode*)&inode, data->data(), &size);
    }
    if (rc) {
        *reason = "inline data: " + errorText(rc);
        return false;
    }
    data->resize(size);
    return true;
}

bool writeContent(ExtWalk& w, ext2_ino_t ino, ext2_inode_large inode, OutputFile* out, std::string* reason) {
    // Storage is chosen in order: inline data, then extents, then the block map. Inline example:
    // 60 bytes of data with a file size of 40 writes 40 bytes at offset 0; with a size of 100 only
    // the 60 are written.
    uint64_t fileSize = EXT2_I_SIZE(&inode);
    if (inode.i_flags & EXT4_INLINE_DATA_FL) {
        std::vector<uint8_t> data;
        if (!readInline(w, ino, inode, &data, reason)) return false;
        uint64_t length = data.size() < fileSize ? data.size() : fileSize;
        if (!outputWriteAt(out, data.data(), length, 0)) {
            *reason = "write failed";
            return false;
        }
        return true;
    }
    if (inode.i_flags & EXT4_EXTENTS_FL) return writeExtents(w, ino, inode, out, fileSize, reason);
    return writeBlockMapped(w, ino, out, fileSize, reason);
}

bool readLinkTarget(ExtWalk& w, ext2_ino_t ino, ext2_inode_large& inode, std::string* target, std::string* reason) {
    uint64_t size = EXT2_I_SIZE(&inode);
    // The 65536-byte limit bounds the buffer allocated below before any data is read.
    if (size > 65536) {
        *reason = "symbolic link target too long";
        return false;
    }
    if (inode.i_flags & EXT4_INLINE_DATA_FL) {
        std::vector<uint8_t> data;
        if (!readInline(w, ino, inode, &data, reason)) return false;
        target->assign((const char*)data.data(), std::min<size_t>(data.size(), (size_t)size));
        return true;
    }
    // A fast link keeps its target in i_block itself, so at most those 60 bytes are copied, cut at
    // the size.
    if (ext2fs_is_fast_symlink((ext2_inode*)&inode)) {
        target->assign((const char*)inode.i_block, std::min<size_t>(sizeof inode.i_block, (size_t)size));
        return true;
    }
    ext2_file_t file = nullptr;
    // If the open fails, file stays null and both read and close are skipped; on success the
    // target is the `got` bytes actually read, which may be fewer than the size.
    errcode_t rc = ext2fs_file_open2(w.fs, ino, (ext2_inode*)&inode, 0, &file);
    std::vector<char> text((size_t)size);
    unsigned int got = 0;
    if (!rc) rc = ext2fs_file_read(file, text.data(), (unsigned int)size, &got);
    if (file) ext2fs_file_close(file);
    if (rc) {
        *reason = "symbolic link: " + errorText(rc);
        return false;
    }
    target->assign(text.data(), got);
    return true;
}

std::string selinuxContext(ExtWalk& w, ext2_ino_t ino) {
    ext2_xattr_handle* h = nullptr;
    std::string context;
    // A failure to open, read or find the attribute returns an empty context; trailing zero bytes
    // stored with the value are trimmed. The handle is closed on every path after a successful
    // open.
    if (ext2fs_xattrs_open(w.fs, ino, &h)) return context;
    void* value = nullptr;
    size_t length = 0;
    if (!ext2fs_xattrs_read(h) && !ext2fs_xattr_get(h, "security.selinux", &value, &length) && value) {
        context.assign((const char*)value, length);
        while (!context.empty() && context.back() == '\0') context.pop_back();
        ext2fs_free_mem(&value);
    }
    ext2fs_xattrs_close(&h);
    return context;
}

// One directory entry, collected so that entries can be sorted by name before any is visited.
struct Child {
    std::string name;
    ext2_ino_t ino;
};

int collectChild(ext2_ino_t, int entryKind, ext2_dir_entry* dirent, int, int, char*, void* data) {
    // Dot entries are dropped by kind and again by name, along with deleted entries whose inode is
    // 0; returning 0 keeps the iteration going.
    if (entryKind == DIRENT_DOT_FILE || entryKind == DIRENT_DOT_DOT_FILE) return 0;
    int length = ext2fs_dirent_name_len(dirent);
    std::string name(dirent->name, (size_t)length);
    if (dirent->inode == 0 || name == "." || name == "..") return 0;
    ((std::vector<Child>*)data)->push_back(Child{name, dirent->inode});
    return 0;
}

// The root's path is empty, so joinPath("", "etc") is "etc" and joinPath("etc", "passwd") is
// "etc/passwd".
std::string joinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

void visit(ExtWalk& w, ext2_ino_t ino, const std::string& path, int depth) {
    ext2_inode_large inode;
    // Zeroed first so any field the read does not fill holds zero rather than stack contents.
    memset(&inode, 0, sizeof inode);
    errcode_t rc = ext2fs_read_inode_full(w.fs, ino, (ext2_inode*)&inode, sizeof inode);
    if (rc) {
        fsFault(w.tree, path, "inode " + std::to_string(ino) + ": " + errorText(rc));
        return;
    }
    FsEntry e;
    e.path = path;
    e.mode = inode.i_mode;
    // 32-bit ids join the low 16 bits from the inode with the high 16 from the Linux area: i_uid
    // 0x0001 with a high part of 0x0002 gives 0x20001.
    e.uid = inode.i_uid | ((uint32_t)inode.osd2.linux2.l_i_uid_high << 16);
    e.gid = inode.i_gid | ((uint32_t)inode.osd2.linux2.l_i_gid_high << 16);
    e.size = EXT2_I_SIZE(&inode);
    e.mtime = modificationTime(inode);
    e.inode = ino;
    e.links = inode.i_links_count;
    // The SELinux context is read only at verbosity 2 or more, saving an attribute read per inode
    // otherwise.
    if (w.tree.verbose >= 2) e.selinux = selinuxContext(w, ino);
    uint32_t type = inode.i_mode & S_IFMT;
    // A type of zero or a link count of zero marks the inode as free; it is reported and not
    // listed, even though the entry above was already filled.
    if (type == 0 || inode.i_links_count == 0) {
        fsFault(w.tree, path, "inode " + std::to_string(ino) + " is not in use");
        return;
    }
    if (type == S_IFLNK) {
        std::string reason;
        // A symbolic link whose target cannot be read is reported and not listed at all.
        if (!readLinkTarget(w, ino, inode, &e.linkTarget, &reason)) {
            fsFault(w.tree, path, reason);
            return;
        }
    }
    if (type == S_IFREG) {
        // The content is written through the callback handed to fsEntry; it captures the walk and
        // this frame's inode by reference, so it must run before visit returns.
        fsEntry(w.tree, e, [&w, ino, &inode](OutputFile* out, std::string* reason) {
            return writeContent(w, ino, inode, out, reason);
        });
        return;
    }
    // Directories, devices, fifos, sockets and links are listed with no content.
    fsEntry(w.tree, e, nullptr);
    if (type != S_IFDIR) return;

    // The depth test follows the directory's own entry, so a directory that is too deep is listed
    // but its contents are not.
    if (depth >= kMaxDepth) {
        fsFault(w.tree, path, "directories nested too deep");
        return;
    }
    if (!w.dirsSeen.insert(ino).second) {
        fsFault(w.tree, path, "directory " + std::to_string(ino) + " appears twice (a loop)");
        return;
    }
    std::vector<Child> children;
    // The inline-data flag only for directories that have inline data: the
    // library refuses it for the others.
    int flags = (inode.i_flags & EXT4_INLINE_DATA_FL) ? DIRENT_FLAG_INCLUDE_INLINE_DATA : 0;
    // The inline flag is set only for directories that have inline data, since the library refuses
    // it for the others.
    rc = ext2fs_dir_iterate2(w.fs, ino, flags, nullptr, collectChild, &children);
    // An iteration error is reported, but the children gathered before it are still visited.
    if (rc) fsFault(w.tree, path, "directory: " + errorText(rc));
    // Sorting by name makes the visiting order independent of the order of entries on disk.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    for (const Child& c : children) {
        std::string childPath = joinPath(path, c.name);
        // A name holding '/' or a zero byte would change the path it builds, so that child is
        // reported and skipped.
        if (c.name.find('/') != std::string::npos || c.name.find('\0') != std::string::npos) {
            fsFault(w.tree, childPath, "name holds '/' or a zero byte");
            continue;
        }
        // fsWants filters before visit, so subtrees that are not wanted are never read.
        if (!fsWants(w.tree, childPath)) continue;
        visit(w, c.ino, childPath, depth + 1);
    }
}

// The library allocates the whole group descriptor table from the
// superblock's counts before reading it: counts that would need more
// descriptors than the image holds are refused first.
bool plausibleSuperblock(const uint8_t* image, uint64_t size, std::string* reason) {
    // The superblock fields are read straight from the image, before the library opens it.
    const uint64_t sb = 1024;
    if (!fits(size, sb, 1024)) {
        *reason = "the superblock is cut";
        return false;
    }
    uint32_t logBlock = le32(image + sb + 24);
    uint32_t blocksPerGroup = le32(image + sb + 32);
    uint32_t incompatible = le32(image + sb + 96);
    // Capping the log at 6 allows block sizes from 1024 to 65536 bytes (1024 << 6).
    if (logBlock > 6 || blocksPerGroup == 0) {
        *reason = "the superblock's block size or group size is invalid";
        return false;
    }
    uint64_t blockSize = 1024ull << logBlock;
    uint64_t blocks = le32(image + sb + 4);
    uint64_t descSize = 32;
    if (incompatible & 0x80) {  // 64-bit
        blocks |= (uint64_t)le32(image + sb + 0x150) << 32;
        uint16_t stored = le16(image + sb + 0xFE);
        if (stored) descSize = stored;
    }
    uint64_t first = le32(image + sb + 20);
    // Example: 8193 blocks, first block 1, 8192 per group gives (8192 + 8191) / 8192 = 1 group;
    // 8194 blocks gives 2.
    uint64_t groups = blocks > first ? (blocks - first + blocksPerGroup - 1) / blocksPerGroup : 0;
    uint64_t table = satMul(groups, descSize);
    bool metaGroups = incompatible & 0x10;
    // The table starts in the block after the superblock's: block 2, byte 2048, with 1 KiB blocks.
    // Without meta groups the whole table must fit there; with them it need only be no larger than
    // the image. Example: 100 groups of 32 bytes need 3200 bytes.
    if (groups == 0 || table > size || (!metaGroups && !fits(size, satMul(first + 1, blockSize), table))) {
        *reason = "the group descriptors (" + std::to_string(groups) + " groups) lie outside the image";
        return false;
    }
    return true;
}

const char* generationName(const uint8_t* image, uint64_t size) {
    // The same feature test as handleEXT, giving the name that messages use and fsBegin receives.
    uint32_t compatible = le32At(image, size, 1116), incompatible = le32At(image, size, 1120);
    return (incompatible & 0x40) ? "ext4" : (compatible & 0x4) ? "ext3" : "ext2";
}

}  // namespace

Outcome readExtFilesystem(const uint8_t* image, uint64_t size, const char* extractName, int extractFlag) {
    // The library's error texts are registered once per process, before error_message is first
    // used.
    static bool errorTextsKnown = false;
    if (!errorTextsKnown) {
        initialize_ext2_error_table();
        errorTextsKnown = true;
    }
    int identified = handleEXT(image, size);
    if (identified != 0) return handledWith(identified);
    // Extraction needs both a flag and a name; without verbosity or extraction the identification
    // line is the whole output and the walk is skipped.
    bool extracting = extractFlag && extractName;
    if (!g_Verbose && !extracting) return handledWith(0);

    ExtWalk w;
    w.image = image;
    w.size = size;
    w.tree = fsBegin(generationName(image, size), extractName, extractFlag, g_Verbose);
    std::string implausible;
    // Checked before ext2fs_open2, so implausible group counts never reach the library's table
    // allocation.
    if (!plausibleSuperblock(image, size, &implausible)) {
        fprintf(stderr, "%s: cannot read the file system: %s\n", w.tree.fsName, implausible.c_str());
        return handledWith(1);
    }
    std::string name = spanName(image, size);
    // 64BITS allows 64-bit block counts; SKIP_MMP keeps the open from dealing with the
    // multiple-mount protection block.
    int flags = EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP;
    errcode_t rc = ext2fs_open2(name.c_str(), nullptr, flags, 0, 0, &g_spanManager, &w.fs);
    // Bad magic and short reads are not retried, since ignoring checksums changes neither. Any
    // other error gets one retry with checksum errors ignored, and the first error is printed if
    // that retry works.
    if (rc && rc != EXT2_ET_BAD_MAGIC && rc != EXT2_ET_SHORT_READ) {
        // Checksums that do not match: read on, and say so.
        errcode_t strict = rc;
        rc = ext2fs_open2(name.c_str(), nullptr, flags | EXT2_FLAG_IGNORE_CSUM_ERRORS, 0, 0, &g_spanManager, &w.fs);
        if (!rc) fprintf(stderr, "%s: %s; reading on regardless\n", w.tree.fsName, errorText(strict).c_str());
    }
    if (rc) {
        fprintf(stderr, "%s: cannot read the file system: %s\n", w.tree.fsName, errorText(rc).c_str());
        return handledWith(1);
    }
    w.blockSize = w.fs->blocksize;
    // A declared size beyond the span only warns; later reads past the end fail in spanRead64 or
    // in writeRun's bounds check, one file at a time.
    uint64_t expected = satMul(ext2fs_blocks_count(w.fs->super), w.blockSize);
    if (expected > size)
        fprintf(stderr, "%s: the image is cut: %llu bytes of %llu\n", w.tree.fsName, (unsigned long long)size,
                (unsigned long long)expected);
    // The walk starts at the root inode with an empty path and depth 0; the file system is closed
    // and freed before fsEnd gives the outcome.
    visit(w, EXT2_ROOT_INO, "", 0);
    ext2fs_close_free(&w.fs);
    return fsEnd(w.tree);
}
