// The output layer: safe paths below ./extracted, one name per output per run.
#include "core/output.h"

#include "core/bytes.h"
#include "core/runstate.h"
#include "decompress/chunks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct SafeTarget {
    int dirFd = -1;          // directory that holds the last element
    std::string dirPart;     // directory part as shown in messages ("" for none)
    std::string leaf;        // last element ("" when the name only names directories)
    bool borrowed = false;   // dirFd is the run's remembered directory
    ~SafeTarget() {
        if (dirFd >= 0 && !borrowed) close(dirFd);
    }
};

// Splits `name` into its elements: leading "/" dropped, "." and empty elements
// skipped. False (reported) for ".." or, when a file is wanted, no name.
bool splitName(const char* name, std::vector<std::string>* parts, bool* onlyDirectories) {
    std::string n = name ? name : "";
    size_t start = n.find_first_not_of('/');
    n = start == std::string::npos ? "" : n.substr(start);
    size_t pos = 0;
    while (pos <= n.size()) {
        size_t slash = n.find('/', pos);
        std::string part = n.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") {
            fprintf(stderr, "Refusing to write '%s': the name leaves the extracted directory\n", name ? name : "");
            return false;
        }
        if (!part.empty() && part != ".") parts->push_back(part);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // A last element "." or "" (a trailing "/") names a directory, never a
    // file named after its parent.
    size_t lastSlash = n.rfind('/');
    std::string last = lastSlash == std::string::npos ? n : n.substr(lastSlash + 1);
    *onlyDirectories = last.empty() || last == ".";
    return true;
}

// A failed open names its reason; a symbolic link in the way is named as such,
// since the system's text for it ("Too many levels of symbolic links") does
// not say that a link was refused.
void reportOpenFailure(int dirFd, const std::string& leaf, const std::string& shown) {
    int saved = errno;
    struct stat st;
    if ((saved == ELOOP || saved == ENOTDIR) && fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        fprintf(stderr, "%s: not written: a symbolic link stands there, and links are never followed\n", shown.c_str());
    else
        perror(shown.c_str());
    errno = saved;
}

// Resolves `name` below extracted, creating its directories one by one with
// openat(O_NOFOLLOW) so that no planted link can redirect the walk.
bool openSafeTarget(const char* name, SafeTarget& t, bool wantFile) {
    std::vector<std::string> parts;
    bool onlyDirectories = false;
    if (!splitName(name, &parts, &onlyDirectories)) return false;
    if (wantFile && onlyDirectories && parts.empty()) {
        fprintf(stderr, "Refusing to write a file without a name\n");
        return false;
    }
    size_t dirCount = onlyDirectories || !wantFile ? parts.size() : parts.size() - 1;
    t.leaf = onlyDirectories || !wantFile ? "" : parts.back();
    std::string dirPart;
    for (size_t i = 0; i < dirCount; i++) dirPart += (i ? "/" : "") + parts[i];
    if (g_run.lastDirFd >= 0 && g_run.lastDirPart == dirPart) {
        t.dirFd = g_run.lastDirFd;
        t.borrowed = true;
        t.dirPart = dirPart;
        return true;
    }
    mkdir("extracted", 0755);
    int fd = open("extracted", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        perror("extracted");
        return false;
    }
    t.dirFd = fd;
    for (size_t i = 0; i < dirCount; i++) {
        mkdirat(t.dirFd, parts[i].c_str(), 0755);
        int next = openat(t.dirFd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string shown = t.dirPart.empty() ? parts[i] : t.dirPart + "/" + parts[i];
        if (next < 0) {
            reportOpenFailure(t.dirFd, parts[i], shown);
            return false;
        }
        close(t.dirFd);
        t.dirFd = next;
        t.dirPart = shown;
    }
    if (g_run.lastDirFd >= 0) close(g_run.lastDirFd);
    g_run.lastDirFd = t.dirFd;
    g_run.lastDirPart = t.dirPart;
    t.borrowed = true;
    return true;
}

std::string joined(const std::string& dir, const std::string& leaf) { return dir.empty() ? leaf : dir + "/" + leaf; }

// The leaf this run may use: "_" in front until the name is neither an output
// of this run nor (with kOutRenameExisting, the first time) a file from before.
std::string freeLeaf(const SafeTarget& t, unsigned flags) {
    std::string leaf = t.leaf;
    struct stat st;
    if ((flags & kOutRenameExisting) && !g_run.written.count(joined(t.dirPart, leaf)) &&
        fstatat(t.dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        leaf = "_" + leaf;
    while (g_run.written.count(joined(t.dirPart, leaf))) leaf = "_" + leaf;
    return leaf;
}

// The extract argument as typed may name a character device or a pipe under
// "/dev"; it is opened, never created, and nothing else there is.
bool openDevice(OutputFile* out, const char* name) {
    if (strstr(name, "/../") || endsWith(name, "/..")) {
        fprintf(stderr, "Refusing to write '%s': not a device or pipe\n", name);
        errno = EACCES;
        return false;
    }
    int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        perror(name);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        close(fd);
        fprintf(stderr, "Refusing to write '%s': not a device or pipe\n", name);
        errno = EACCES;
        return false;
    }
    out->fd = fd;
    out->shown = name;
    out->device = true;
    return true;
}

bool isTypedDeviceName(const char* name, unsigned flags) {
    return (flags & kOutMayBeDevice) && strncmp(name, "/dev", 4) == 0 && g_run.extractArgument &&
           strcmp(name, g_run.extractArgument) == 0;
}

// Copying input portions: a kernel-side copy from the input file, else reads
// of 4 MiB pieces, else (input held in memory) writes of 4 MiB pieces whose
// pages are given back.

const uint64_t kCopyPiece = 4ull << 20;

void reportCopyFailure(OutputFile* out) {
    int saved = errno;
    if (!out->failed) perror(out->shown.c_str());
    out->failed = true;
    errno = saved;
}

// Kernel-side copy of what it can; returns the bytes copied. Stops early
// (without a failure) where the system cannot copy between these files.
uint64_t copyInKernel(OutputFile* out, int inFd, uint64_t inOffset, uint64_t length) {
    uint64_t done = 0;
#ifdef __linux__
    while (done < length) {
        loff_t from = (loff_t)(inOffset + done);
        size_t piece = length - done < (1ull << 30) ? (size_t)(length - done) : (size_t)(1ull << 30);
        ssize_t n = copy_file_range(inFd, &from, out->fd, nullptr, piece, 0);
        if (n > 0) {
            done += (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSPC || errno == EIO || errno == EFBIG || errno == EDQUOT)) reportCopyFailure(out);
        break;  // unsupported here, or the input ended: the reads below go on or tell
    }
#else
    (void)out, (void)inFd, (void)inOffset, (void)length;
#endif
    return done;
}

bool copyByReading(OutputFile* out, int inFd, uint64_t inOffset, uint64_t length) {
    std::vector<uint8_t> buffer(length < kCopyPiece ? (size_t)length : (size_t)kCopyPiece);
    for (uint64_t done = 0; done < length;) {
        size_t piece = length - done < buffer.size() ? (size_t)(length - done) : buffer.size();
        ssize_t n = pread(inFd, buffer.data(), piece, (off_t)(inOffset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the input file is shorter than when it was mapped
            reportCopyFailure(out);
            return false;
        }
        if (!outputWrite(out, buffer.data(), (uint64_t)n)) return false;
        done += (uint64_t)n;
    }
    return true;
}

bool copyFromMemory(OutputFile* out, const uint8_t* data, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = length - done < kCopyPiece ? length - done : kCopyPiece;
        if (!outputWrite(out, data + done, piece)) return false;
        releaseInputPages(data + done, piece);
        done += piece;
    }
    return true;
}

// One line of 51 characters, a newline and a zero byte.
const char kLonelyText[] = "What is a lone loader doing among so many siblings?\n";
static_assert(sizeof(kLonelyText) == 53, "the lonely text is 53 bytes with its terminator");

}  // namespace

// Writes in pieces of at most 0x7FFFFFFF bytes (the most one call takes),
// retrying short writes; at `offset` when it is not kAtEnd.
static const uint64_t kAtEnd = UINT64_MAX;
static int writePieces(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
    while (length > 0) {
        size_t piece = length > 0x7FFFFFFF ? 0x7FFFFFFF : (size_t)length;
        ssize_t n = offset == kAtEnd ? write(fd, data, piece) : pwrite(fd, data, piece, (off_t)offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        data += n;
        length -= (uint64_t)n;
        if (offset != kAtEnd) offset += (uint64_t)n;
    }
    return 0;
}

int writeAll(int fd, const uint8_t* data, uint64_t length) { return writePieces(fd, data, length, kAtEnd); }

int pwriteAll(int fd, const uint8_t* data, uint64_t length, uint64_t offset) {
    return writePieces(fd, data, length, offset);
}

bool openOutput(OutputFile* out, const char* name, int mode, unsigned flags) {
    *out = OutputFile{};
    if (!name) {
        fprintf(stderr, "Refusing to write a file without a name\n");
        errno = EINVAL;
        return false;
    }
    if (isTypedDeviceName(name, flags)) return openDevice(out, name);
    SafeTarget t;
    if (!openSafeTarget(name, t, true)) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) errno = EACCES;
        return false;
    }
    if (t.leaf.empty()) {
        fprintf(stderr, "Refusing to write '%s': it names a directory\n", name);
        errno = EISDIR;
        return false;
    }
    std::string leaf = freeLeaf(t, flags);
    std::string key = joined(t.dirPart, leaf);
    out->shown = leaf == t.leaf ? key : (t.dirPart.empty() ? std::string(".") : t.dirPart) + "/" + leaf;
    int fd = openat(t.dirFd, leaf.c_str(), ((flags & kOutReadable) ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        reportOpenFailure(t.dirFd, leaf, out->shown);
        return false;
    }
    fchmod(fd, (mode_t)keptModeBits(mode));  // exactly these bits, whatever the umask
    g_run.written.insert(key);
    out->fd = fd;
    out->key = key;
    return true;
}

void useStandardOutput(OutputFile* out) {
    *out = OutputFile{};
    out->fd = 1;
    out->shown = "standard output";
    out->device = true;
}

static bool reportWrite(OutputFile* out, int rc) {
    if (rc == 0) return true;
    if (!out->failed) perror(out->shown.c_str());
    out->failed = true;
    return false;
}

bool outputWrite(OutputFile* out, const uint8_t* data, uint64_t length) {
    if (out->fd < 0 || out->failed) return false;
    return reportWrite(out, writeAll(out->fd, data, length));
}

bool outputWriteAt(OutputFile* out, const uint8_t* data, uint64_t length, uint64_t offset) {
    if (out->fd < 0 || out->failed) return false;
    return reportWrite(out, pwriteAll(out->fd, data, length, offset));
}

bool outputSetSize(OutputFile* out, uint64_t size) {
    if (out->fd < 0 || out->failed) return false;
    return reportWrite(out, ftruncate(out->fd, (off_t)size) == 0 ? 0 : -1);
}

bool closeOutput(OutputFile* out) {
    bool ok = !out->failed;
    if (out->fd > 1 && close(out->fd) != 0 && ok) {
        perror(out->shown.c_str());
        ok = false;
    }
    out->fd = -1;
    return ok;
}

void discardOutput(OutputFile* out) {
    if (out->fd > 1) close(out->fd);
    out->fd = -1;
    if (out->device || out->key.empty()) return;
    SafeTarget t;
    if (openSafeTarget(out->key.c_str(), t, true) && !t.leaf.empty()) unlinkat(t.dirFd, t.leaf.c_str(), 0);
    g_run.written.erase(out->key);
}

bool outputCopyInput(OutputFile* out, const uint8_t* data, uint64_t length) {
    if (out->fd < 0 || out->failed) return false;
    int inFd;
    uint64_t inOffset;
    if (out->device || !inputFileAt(data, &inFd, &inOffset)) return copyFromMemory(out, data, length);
    uint64_t done = copyInKernel(out, inFd, inOffset, length);
    if (!out->failed && done < length) return copyByReading(out, inFd, inOffset + done, length - done);
    return !out->failed;
}

bool writeInputFile(const char* name, const uint8_t* data, uint64_t length, int mode, unsigned flags) {
    fflush(stdout);  // the reason for a failure follows the listing line so far
    OutputFile out;
    if (!openOutput(&out, name, mode, flags)) return false;
    outputCopyInput(&out, data, length);
    int saved = errno;
    bool ok = closeOutput(&out);
    if (!ok) errno = saved;
    return ok;
}

bool writeOutputFile(const char* name, const uint8_t* data, uint64_t length, int mode, unsigned flags) {
    OutputFile out;
    if (!openOutput(&out, name, mode, flags)) return false;
    outputWrite(&out, data, length);
    return closeOutput(&out);
}

bool makeOutputDirectory(const char* name, int mode) {
    SafeTarget t;
    if (!openSafeTarget(name, t, false)) return false;
    if (mode != 0755) fchmod(t.dirFd, (mode_t)keptModeBits(mode));
    return true;
}

bool makeOutputLink(const char* name, const char* target) {
    SafeTarget t;
    if (!openSafeTarget(name, t, true)) return false;
    if (t.leaf.empty()) {
        fprintf(stderr, "Refusing to link '%s': it names a directory\n", name);
        return false;
    }
    std::string leaf = freeLeaf(t, kOutRenameExisting);
    std::string key = joined(t.dirPart, leaf);
    if (symlinkat(target ? target : "", t.dirFd, leaf.c_str()) != 0) {
        perror(key.c_str());
        return false;
    }
    g_run.written.insert(key);
    return true;
}

// Copies the regular file `from` (below the directory `fromDir`) to a new
// file `to` (below `toDir`); neither is reached through a link.
static bool copyFileAt(int fromDir, const char* from, int toDir, const char* to) {
    int in = openat(fromDir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    int out = -1;
    bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode) &&
              (out = openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) >= 0;
    std::vector<uint8_t> buffer(1u << 20);
    while (ok) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = writeAll(out, buffer.data(), (uint64_t)n) == 0;
    }
    if (ok) fchmod(out, (mode_t)keptModeBits((int)st.st_mode));
    int saved = errno;
    close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok && out >= 0) unlinkat(toDir, to, 0);
    errno = saved;
    return ok;
}

bool makeOutputHardLink(const char* name, const char* existing) {
    SafeTarget from;
    if (!openSafeTarget(existing, from, true) || from.leaf.empty()) return false;
    // The next walk may reuse the remembered directory: keep this one open.
    int fromDir = dup(from.dirFd);
    std::string fromLeaf = from.leaf;
    if (fromDir < 0) {
        perror(existing);
        return false;
    }
    SafeTarget t;
    bool ok = openSafeTarget(name, t, true);
    if (ok && t.leaf.empty()) {
        fprintf(stderr, "Refusing to link '%s': it names a directory\n", name);
        ok = false;
    }
    if (ok) {
        std::string leaf = freeLeaf(t, kOutRenameExisting);
        std::string key = joined(t.dirPart, leaf);
        // Flags 0: a link at `existing` is linked itself, never followed.
        if (linkat(fromDir, fromLeaf.c_str(), t.dirFd, leaf.c_str(), 0) != 0 &&
            !copyFileAt(fromDir, fromLeaf.c_str(), t.dirFd, leaf.c_str())) {
            fprintf(stderr, "%s: not linked to %s: %s\n", key.c_str(), existing, strerror(errno));
            ok = false;
        }
        if (ok) g_run.written.insert(key);
    }
    close(fromDir);
    return ok;
}

const char* permissionText(unsigned mode) {
    static char text[10];
    static const char kLetters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) text[i] = (mode & (0400u >> i)) ? kLetters[i] : '-';
    if (mode & 04000) text[2] = text[2] == 'x' ? 's' : 'S';
    if (mode & 02000) text[5] = text[5] == 'x' ? 's' : 'S';
    if (mode & 01000) text[8] = text[8] == 'x' ? 't' : 'T';
    text[9] = 0;
    return text;
}

int extractPortion(const uint8_t* base, uint64_t offset, uint64_t size, const char* name, int mode) {
    // Portions of the input must lie inside it: checked on offsets, before any
    // pointer is formed.
    if (g_run.spanStart && base >= g_run.spanStart && base <= g_run.spanStart + g_run.spanLength) {
        uint64_t baseAt = (uint64_t)(base - g_run.spanStart);
        if (offset > g_run.spanLength - baseAt || !fits(g_run.spanLength, baseAt + offset, size)) {
            fprintf(stderr, "%s: 0x%llx bytes at 0x%llx run past the end of the input (0x%llx bytes); not written\n",
                    name ? name : "", (unsigned long long)size, (unsigned long long)(baseAt + offset),
                    (unsigned long long)g_run.spanLength);
            return -1;
        }
    }
    const uint8_t* data = base + offset;
    std::unique_ptr<uint8_t[]> decoded;
    if (size > 24 && data[0] == 0x5D && data[1] == 0) {
        fprintf(stderr, "This is LZMA\n");
        const int32_t room = 0x8000000;  // decoded portions are limited to 128 MiB
        decoded.reset(new uint8_t[room]);
        int32_t produced = room;
        uint32_t inLength = size - 24 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)(size - 24);
        if (decompressXZChunk(data, inLength, decoded.get(), &produced)) {
            data = decoded.get();
            size = (uint64_t)produced;
        } else {
            fprintf(stderr, "Decoding error: Writing raw (compressed) data\n");
            decoded.reset();
        }
    }
    const char* plain = name ? name : "";
    if (*plain == '/') plain++;
    std::vector<std::string> parts;
    bool onlyDirectories = false;
    if (!splitName(plain, &parts, &onlyDirectories)) return -1;
    if (onlyDirectories) return makeOutputDirectory(plain) ? 0 : -1;
    OutputFile out;
    if (!openOutput(&out, plain, mode ? mode : 0666, kOutRenameExisting)) return -1;
    if (strstr(plain, "LONELY_N_SINGLE"))
        outputWrite(&out, (const uint8_t*)kLonelyText, sizeof kLonelyText);
    else if (decoded)
        outputWrite(&out, data, size);
    else
        outputCopyInput(&out, data, size);
    return closeOutput(&out) ? 0 : -1;
}

int openOutputFile(const char* name, int mode) {
    if (!name) return -22;
    if (g_run.debug && strncmp(name, "/dev", 4) != 0) {
        const char* p = name;
        while (const char* slash = strchr(p, '/')) {
            fprintf(stderr, "Mkdir/chdir %.*s\n", (int)(slash - p), p);
            p = slash + 1;
        }
    }
    OutputFile out;
    if (!openOutput(&out, name, mode ? mode : 0644, kOutMayBeDevice)) return -1;
    return out.fd;
}

int writeToFile(const char* name, const uint8_t* data, uint64_t length, int mode) {
    OutputFile out;
    errno = 0;
    if (!openOutput(&out, name, mode ? mode : 0644, kOutMayBeDevice)) return errno ? errno : EINVAL;
    outputWrite(&out, data, length);
    int saved = errno;
    return closeOutput(&out) ? 0 : (saved ? saved : EIO);
}

int mkdir_recursive(const char* path) {
    if (path) makeOutputDirectory(path);
    return 0;
}
