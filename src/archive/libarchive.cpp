// 7-Zip and RAR (v4 and v5) members, decoded by libarchive from the mapped
// input. libarchive only hands over entries and data blocks; names, links,
// modes and every write go through the output layer, below extracted.
#include "archive/archive.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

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

std::string pathOf(archive_entry* entry) {
    const char* p = archive_entry_pathname(entry);
    if (!p) p = archive_entry_pathname_utf8(entry);
    return p ? p : "";
}

// Writes the data of the current entry into `out`, block by block at the
// offsets libarchive gives (holes stay holes), then sets the size.
bool writeData(archive* a, OutputFile* out, int64_t size, std::string* why) {
    const void* block;
    size_t length;
    la_int64_t offset;
    int64_t end = 0;
    for (;;) {
        int rc = archive_read_data_block(a, &block, &length, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            *why = archive_error_string(a) ? archive_error_string(a) : "data does not decode";
            return false;
        }
        if (offset < 0) {
            *why = "data block at a negative offset";
            return false;
        }
        if (length && !outputWriteAt(out, (const uint8_t*)block, length, (uint64_t)offset)) {
            *why = strerror(errno);
            return false;
        }
        if (offset + (int64_t)length > end) end = offset + (int64_t)length;
    }
    if (size > end) end = size;
    if (!outputSetSize(out, (uint64_t)end)) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int listArchiveMembers(const uint8_t* base, uint64_t fileSize, const char* extractName, bool rar) {
    if (!extractName && g_Verbose == 0) return 0;
    archive* a = archive_read_new();
    if (rar) {
        archive_read_support_format_rar(a);
        archive_read_support_format_rar5(a);
    } else {
        archive_read_support_format_7zip(a);
    }
    if (archive_read_open_memory(a, base, (size_t)fileSize) != ARCHIVE_OK) {
        fflush(stdout);
        fprintf(stderr, "%s: cannot be read: %s\n", fileName, archive_error_string(a) ? archive_error_string(a) : "?");
        archive_read_free(a);
        return 1;
    }
    bool all = !extractName || strcmp(extractName, "all") == 0;
    int status = 0;
    std::map<std::string, std::string> written;  // member path -> output path, for hard links
    archive_entry* entry;
    for (;;) {
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            fflush(stdout);
            fprintf(stderr, "%s: the entry list breaks off: %s\n", fileName,
                    archive_error_string(a) ? archive_error_string(a) : "not readable");
            status = 1;
            break;
        }
        std::string name = pathOf(entry);
        mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        int mode = (int)(archive_entry_perm(entry) & 07777);
        if (mode == 0) mode = type == AE_IFDIR ? 0755 : 0644;
        bool chosen = extractName && (all || strstr(name.c_str(), extractName));
        Component c{name, 0, (uint64_t)(size > 0 ? size : 0), "", chosen ? Fate::Written : Fate::Listed, "", "", 0};
        if (!chosen && extractName) c.fate = Fate::Skipped;
        bool show = extractName ? chosen : g_Verbose != 0;
        if (show)
            printf("%c%s %10lld  %s%s%s", hardlink ? 'h' : typeCharOf(type), permissionText((unsigned)mode).c_str(),
                   (long long)size, cyan(), name.c_str(), reset());
        std::string why;
        if (chosen) {
            if (archive_entry_is_encrypted(entry)) {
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
                const char* target = archive_entry_symlink(entry);
                if (!makeOutputLink(name.c_str(), target ? target : "", &c.path)) why = "refused";
            } else if (type == AE_IFREG || type == 0) {
                OutputFile out;
                fflush(stdout);
                if (!openOutput(&out, name.c_str(), mode, kOutRenameExisting)) {
                    why = "refused";
                } else if (!writeData(a, &out, size, &why) || !closeOutput(&out)) {
                    if (why.empty()) why = strerror(errno);
                    discardOutput(&out);
                } else {
                    written[name] = out.key;
                    c.path = out.key;
                }
            } else {
                why = "devices, FIFOs and sockets are never created";
            }
            if (why.empty()) {
                if (c.path.empty()) c.path = name;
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
            reportComponent(c);
            if (!why.empty()) {
                fflush(stdout);
                fprintf(stderr, "%s: not extracted: %s\n", name.c_str(), why.c_str());
            }
        }
    }
    archive_read_free(a);
    return status;
}
