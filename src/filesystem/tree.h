// The one listing and extraction of a file-system tree, shared by every
// file-system reader (ext2/3/4, EROFS, squashfs, FAT). A reader walks its own
// on-disk structures and hands each entry to fsEntry(); this layer decides
// what is listed (-v one line per entry, -vv with inode numbers and SELinux
// contexts), what is selected (`extract` all, or `extract PATH`: one file or
// one directory subtree), and writes through the output layer: directories,
// regular files (holes where the reader leaves them), symbolic links, modes
// without setuid/setgid/sticky, modification times. Every entry is reported
// through reportComponent().
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/outcome.h"
#include "core/output.h"

struct FsEntry {
    std::string path;        // below the root, '/'-separated, no leading '/'; "" is the root itself
    uint32_t mode = 0;       // st_mode: type and permission bits as stored
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0;       // bytes of file data (link: target length)
    int64_t mtime = 0;       // seconds since the epoch
    uint64_t inode = 0;      // 0 when the file system has none
    uint32_t links = 1;      // names of the inode: a file of several is written once, then hard-linked
    std::string linkTarget;  // symbolic links
    std::string selinux;     // security.selinux, when present
};

// Writes a regular file's data into `out` with outputWriteAt() (leaving holes
// unwritten; the layer sets the final size). False with *reason set when the
// data cannot be read or decoded.
using FsContent = std::function<bool(OutputFile* out, std::string* reason)>;

struct FsWalk {
    const char* fsName = "";          // "ext4", "EROFS", ... for messages
    const char* extractName = nullptr;  // nullptr (no extract), "all", or a path
    bool extracting = false;
    int verbose = 0;
    int status = 0;                   // sticks at the first failure
    uint64_t entries = 0, written = 0, failed = 0;
    std::string selected;             // the path asked for, normalised ("" for all)
    bool selectedFound = false;
    // Directories made, with their mode and time, set when the walk ends
    // (a read-only directory is made writable until then).
    struct Dir { std::string path; uint32_t mode; int64_t mtime; };
    std::vector<Dir> dirs;
    // Files of several names already written: inode -> the name written.
    std::unordered_map<uint64_t, std::string> linked;
};

// Starts a walk. `extractFlag` is 1 when any extract argument was given.
FsWalk fsBegin(const char* fsName, const char* extractName, int extractFlag, int verbose);
// Whether the walk needs the entries below directory `path` (all of them when
// listing; only those on the way to or inside the selection when extracting
// one PATH), so readers can skip whole subtrees.
bool fsWants(const FsWalk& walk, const std::string& path);
// Whether fsEntry() would write the data of a regular file at `path`
// (extracting, selected, a name the output layer can make).
bool fsWritesData(const FsWalk& walk, const std::string& path);
// One entry, parents before children. `content` is called for regular files
// that are extracted.
void fsEntry(FsWalk& walk, const FsEntry& entry, const FsContent& content);
// A fault in the file system itself (a corrupt inode, a directory that cannot
// be read): reported with the path and the reason; the walk goes on, the run
// ends non-zero.
void fsFault(FsWalk& walk, const std::string& path, const std::string& reason);
// Ends the walk: directory modes and times set, a missing selection reported.
[[nodiscard]] Outcome fsEnd(FsWalk& walk);

// The listing line of an entry (without newline):
//   -v:  MODE UID/GID SIZE YYYY-MM-DD HH:MM /PATH[ -> TARGET]
//   -vv: INODE MODE UID/GID SIZE YYYY-MM-DD HH:MM:SS /PATH[ -> TARGET][ selinux=CONTEXT]
// MODE as ls -l shows it (with s/S/t/T); times in UTC; control characters
// and '\' in names written as \xNN and \\.
std::string fsListLine(const FsEntry& entry, int verbose);
std::string fsModeText(uint32_t mode);
