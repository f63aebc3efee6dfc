// 7-Zip and RAR (v4 and v5) members, decoded by libarchive from the mapped
// input. libarchive only hands over entries and data blocks; names, links,
// modes and every write go through the output layer, below extracted.
// libarchive is loaded the first time members are read: with the libraries
// it brings, loading it at start cost every run more time than identifying
// most inputs takes.
#include "archive/archive.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <dlfcn.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

#define LIBARCHIVE_CALLS(X)                                                                                          \
    X(archive_read_new) X(archive_read_free) X(archive_read_support_format_rar) X(archive_read_support_format_rar5) \
    X(archive_read_support_format_7zip) X(archive_read_open_memory) X(archive_read_next_header)                      \
    X(archive_read_data_block) X(archive_error_string) X(archive_entry_pathname) X(archive_entry_pathname_utf8)      \
    X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_symlink) X(archive_entry_size_is_set)        \
    X(archive_entry_size) X(archive_entry_perm) X(archive_entry_is_encrypted)

struct Libarchive {
#define FIELD(name) decltype(&::name) name = nullptr;
    LIBARCHIVE_CALLS(FIELD)
#undef FIELD
};

// The library's calls, loaded once; nullptr with the loader's words in `why`.
const Libarchive* libarchive(std::string* why) {
    static std::string problem;
    // The lambda runs only on the first call, as a static local's initialiser, so a failed load is
    // never retried: every later call gets the same nullptr and the message kept in problem.
    static const Libarchive* lib = []() -> const Libarchive* {
        // RTLD_NOW resolves the library's own symbols at load time, so an unresolvable dependency
        // fails here and not in the middle of a read. RTLD_LOCAL keeps its symbols out of the
        // global namespace.
        void* handle = dlopen(TARVOK_ARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = dlerror();
            // dlerror may return null; the soname with a fixed text then stands in as the message.
            problem = e ? e : TARVOK_ARCHIVE_SONAME ": cannot be loaded";
            return nullptr;
        }
        // static so that the returned pointer stays valid after the lambda returns.
        static Libarchive calls;
// Each step casts dlsym's void* to the field's own type. The first call that is not found ends the
// load with its name in problem, and every later call returns nullptr.
#define LOAD(name)                                                             \
        calls.name = (decltype(calls.name))dlsym(handle, #name);               \
        if (!calls.name) {                                                     \
            problem = std::string(TARVOK_ARCHIVE_SONAME ": no ") + #name;      \
            return nullptr;                                                    \
        }
        LIBARCHIVE_CALLS(LOAD)
#undef LOAD
        return &calls;
    }();
    // why is written only on failure, and then it must not be null.
    if (!lib) *why = problem;
    return lib;
}

// Maps libarchive's file type to the one-letter type column of an ls-style listing. Regular files
// and any unlisted type, 0 included, give '-'.
char typeCharOf(mode_t type) {
    switch (type) {
        case AE_IFDIR: return 'd';
        case AE_IFLNK: return 'l';
        case AE_IFCHR: return 'c';
        case AE_IFBLK: return 'b';
        case AE_IFIFO: return 'p';
        case AE_IFSOCK: return 's';
        default: return '-';
    }
}

// The UTF-8 form is tried when the plain pathname is null. An empty name stands when neither
// exists.
std::string pathOf(const Libarchive* lib, archive_entry* entry) {
    const char* p = lib->archive_entry_pathname(entry);
    if (!p) p = lib->archive_entry_pathname_utf8(entry);
    return p ? p : "";
}

// Writes the data of the current entry into `out`, block by block at the
// offsets libarchive gives (holes stay holes), then sets the size.
bool writeData(const Libarchive* lib, archive* a, OutputFile* out, int64_t size, std::string* why) {
    const void* block;
    size_t length;
    la_int64_t offset;
    // end is the furthest byte any block reached. With blocks at 0 (4096 bytes) and at 65536 (10
    // bytes), end becomes 65546, and the gap between them is never written.
    int64_t end = 0;
    for (;;) {
        int rc = lib->archive_read_data_block(a, &block, &length, &offset);
        // ARCHIVE_EOF ends this entry's data. ARCHIVE_WARN counts as success.
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            *why = lib->archive_error_string(a) ? lib->archive_error_string(a) : "data does not decode";
            return false;
        }
        // A negative offset would wrap to a huge position in the uint64_t cast below.
        if (offset < 0) {
            *why = "data block at a negative offset";
            return false;
        }
        // An empty block writes nothing, but its offset can still extend end below.
        if (length && !outputWriteAt(out, (const uint8_t*)block, length, (uint64_t)offset)) {
            *why = strerror(errno);
            return false;
        }
        if (offset + (int64_t)length > end) end = offset + (int64_t)length;
    }
    // The declared size wins when it is larger. For blocks that end at 65546 with a declared size
    // of 100000, the file is set to 100000, so a trailing hole keeps its length.
    if (size > end) end = size;
    if (!outputSetSize(out, (uint64_t)end)) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int listArchiveMembers(const uint8_t* base, uint64_t fileSize, const char* extractName, bool rar) {
    // With no extract name and verbose off, nothing would be printed or written. The library is
    // then not even loaded.
    if (!extractName && g_Verbose == 0) return 0;
    std::string problem;
    const Libarchive* lib = libarchive(&problem);
    if (!lib) {
        // stdout is flushed first so that listing lines already printed come before the error on
        // stderr.
        fflush(stdout);
        fprintf(stderr, "%s: cannot be read: %s\n", fileName, problem.c_str());
        return 1;
    }
    archive* a = lib->archive_read_new();
    // Only the formats of the caller's kind are enabled (RAR v4 and v5, or 7-Zip), so one kind is
    // never decoded as the other.
    if (rar) {
        lib->archive_read_support_format_rar(a);
        lib->archive_read_support_format_rar5(a);
    } else {
        lib->archive_read_support_format_7zip(a);
    }
    // The mapped bytes are read in place and must stay mapped until archive_read_free.
    if (lib->archive_read_open_memory(a, base, (size_t)fileSize) != ARCHIVE_OK) {
        fflush(stdout);
        const char* why = lib->archive_error_string(a);
        fprintf(stderr, "%s: cannot be read: %s\n", fileName, why ? why : "?");
        lib->archive_read_free(a);
        return 1;
    }
    bool all = !extractName || strcmp(extractName, "all") == 0;
    int status = 0;
    // Holds the output path each member went to, so a later hard-link entry links to the actual
    // output.
    std::map<std::string, std::string> written;  // member path -> output path, for hard links
    archive_entry* entry;
    for (;;) {
        int rc = lib->archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // A fatal header error stops the walk with status 1. Members already handled stay as they
        // are.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            fflush(stdout);
            fprintf(stderr, "%s: the entry list breaks off: %s\n", fileName,
                    lib->archive_error_string(a) ? lib->archive_error_string(a) : "not readable");
            status = 1;
            break;
        }
        std::string name = pathOf(lib, entry);
        mode_t type = lib->archive_entry_filetype(entry);
        const char* hardlink = lib->archive_entry_hardlink(entry);
        // An unset size counts as 0. The file's length then comes from its data blocks alone.
        int64_t size = lib->archive_entry_size_is_set(entry) ? lib->archive_entry_size(entry) : 0;
        // Only permission bits, setuid, setgid and sticky included, are kept. An archive that
        // stores none gets 0755 for directories and 0644 otherwise.
        int mode = (int)(lib->archive_entry_perm(entry) & 07777);
        if (mode == 0) mode = type == AE_IFDIR ? 0755 : 0644;
        // Chosen by substring: the name "lib" picks both "src/lib/a.c" and "libfoo".
        bool chosen = extractName && (all || strstr(name.c_str(), extractName));
        Component c{name, 0, (uint64_t)(size > 0 ? size : 0), "", chosen ? Fate::Written : Fate::Listed, "", "", 0};
        if (!chosen && extractName) c.fate = Fate::Skipped;
        // With a name, only chosen members are printed. Without one, every member is printed,
        // since this point is reached only with verbose on.
        bool show = extractName ? chosen : g_Verbose != 0;
        // The line is left open; the outcome below ends it.
        if (show)
            printf("%c%s %10lld  %s%s%s", hardlink ? 'h' : typeCharOf(type), permissionText((unsigned)mode).c_str(),
                   (long long)size, cyan(), name.c_str(), reset());
        std::string why;
        if (chosen) {
            if (lib->archive_entry_is_encrypted(entry)) {
                why = "encrypted; not supported";
            } else if (hardlink) {
                auto found = written.find(hardlink);
                if (found == written.end())
                    why = std::string("hard link to '") + hardlink + "', which was not extracted";
                else if (!makeOutputHardLink(name.c_str(), found->second.c_str(), &c.path))
                    why = "not linked";
            } else if (type == AE_IFDIR) {
                if (!makeOutputDirectory(name.c_str())) why = "refused";
            } else if (type == AE_IFLNK) {
                const char* target = lib->archive_entry_symlink(entry);
                if (!makeOutputLink(name.c_str(), target ? target : "", &c.path)) why = "refused";
            } else if (type == AE_IFREG || type == 0) {
                OutputFile out;
                fflush(stdout);
                if (!openOutput(&out, name.c_str(), mode, kOutRenameExisting)) {
                    why = "refused";
                } else if (!writeData(lib, a, &out, size, &why) || !closeOutput(&out)) {
                    // writeData sets why itself. When only closeOutput failed, why is still empty
                    // and errno gives the reason.
                    if (why.empty()) why = strerror(errno);
                    discardOutput(&out);
                } else {
                    written[name] = out.key;
                    c.path = out.key;
                }
            } else {
                why = "devices, FIFOs and sockets are never created";
            }
            // Every entry that succeeded is recorded, under its output path or else its member
            // name. emplace leaves the out.key already stored for a regular file unchanged.
            if (why.empty()) {
                if (c.path.empty()) c.path = name;
                // Directories are not recorded, so a hard link to one is reported as not
                // extracted.
                if (type != AE_IFDIR) written.emplace(name, c.path);
            } else {
                c.fate = Fate::Failed;
                c.reason = why;
                status = 1;
            }
        }
        if (show) {
            if (!chosen)
                reportComponent(c, stdout, "\n");
            else if (why.empty())
                reportComponent(c, stdout, "%s - Extracted%s\n", checkMark(), reset());
            else
                reportComponent(c, stdout, "%s - Couldn't extract (%s) %s\n", red(), why.c_str(), reset());
        } else {
            // Unprinted members are still reported, and failures still reach stderr.
            reportComponent(c);
            if (!why.empty()) {
                fflush(stdout);
                fprintf(stderr, "%s: not extracted: %s\n", name.c_str(), why.c_str());
            }
        }
    }
    // status is 1 when any chosen member failed or the entry list broke off.
    lib->archive_read_free(a);
    return status;
}
