// The shared listing and extraction of a file-system tree.
#include "filesystem/tree.h"

#include "core/report.h"
#include "core/runstate.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace {

// "" for everything; else the path without leading, trailing or doubled '/'
// and without "." elements.
std::string normalisedSelection(const char* name) {
    // Splits on '/' and keeps only the non-empty, non-"." parts, so "/./a//b/" gives the parts "",
    // ".", "a", "", "b", "" and returns "a/b"; a null name gives "". ".." is kept as it stands.
    std::string out, n = name ? name : "";
    size_t pos = 0;
    // The loop runs with pos equal to the size so that a trailing part, even an empty one, is
    // still looked at before the break.
    while (pos <= n.size()) {
        size_t slash = n.find('/', pos);
        std::string part = n.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

bool isInside(const std::string& path, const std::string& dir) {
    if (dir.empty()) return true;
    // The character after the prefix must be '/', so "a/bc" is not inside "a/b" but "a/b/c" is; an
    // empty dir contains every path.
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// A path the output layer can make: no empty, "." or ".." element, no NUL.
bool isSafePath(const std::string& path) {
    // The root itself ("") is allowed, because it names the extraction directory.
    if (path.empty()) return true;
    if (path.find('\0') != std::string::npos) return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // Any empty element (from a leading, trailing or doubled '/'), "." or ".." rejects the
        // whole path.
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return true;
}

char typeLetter(uint32_t mode) {
    // Only the type bits are compared; a type not listed here prints as '?'.
    switch (mode & S_IFMT) {
        case S_IFDIR: return 'd';
        case S_IFREG: return '-';
        case S_IFLNK: return 'l';
        case S_IFCHR: return 'c';
        case S_IFBLK: return 'b';
        case S_IFIFO: return 'p';
        case S_IFSOCK: return 's';
    }
    return '?';
}

// Control characters and '\' escaped, so that one entry is one line.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            // A byte such as a tab (0x09) becomes the four characters "\x09".
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string timeText(int64_t seconds, bool withSeconds) {
    time_t t = (time_t)seconds;
    struct tm tm;
    char text[40];
    // "?" stands in for a time that gmtime_r cannot convert or that strftime cannot fit in the
    // buffer; the date is always UTC.
    if (!gmtime_r(&t, &tm) || !strftime(text, sizeof text, withSeconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &tm))
        return "?";
    return text;
}

void failWalk(FsWalk& walk) {
    // status stays at 1 once set, however many entries succeed afterwards, while failed counts
    // every failure for the closing summary.
    walk.failed++;
    walk.status = 1;
}

}  // namespace

std::string fsModeText(uint32_t mode) {
    // The type letter comes first, then the permission text of the low twelve bits, setuid, setgid
    // and sticky included.
    return std::string(1, typeLetter(mode)) + permissionText(mode & 07777);
}

std::string fsListLine(const FsEntry& e, int verbose) {
    std::string line;
    char number[64];
    if (verbose >= 2) {
        // The inode number leads the line only at -vv, which also adds seconds to the time and the
        // SELinux context.
        snprintf(number, sizeof number, "%llu ", (unsigned long long)e.inode);
        line += number;
    }
    line += fsModeText(e.mode);
    snprintf(number, sizeof number, " %u/%u %llu ", e.uid, e.gid, (unsigned long long)e.size);
    line += number;
    line += timeText(e.mtime, verbose >= 2);
    line += " /" + printable(e.path);
    if ((e.mode & S_IFMT) == S_IFLNK) line += " -> " + printable(e.linkTarget);
    if (verbose >= 2 && !e.selinux.empty()) line += " selinux=" + printable(e.selinux);
    return line;
}

FsWalk fsBegin(const char* fsName, const char* extractName, int extractFlag, int verbose) {
    FsWalk walk;
    walk.fsName = fsName ? fsName : "";
    walk.extractName = extractName;
    // An extract name without the flag, or the flag without a name, leaves the walk listing only.
    walk.extracting = extractFlag != 0 && extractName != nullptr;
    walk.verbose = verbose;
    // "all" leaves selected empty, which every other check reads as the whole tree.
    if (walk.extracting && std::string(extractName) != "all") walk.selected = normalisedSelection(extractName);
    return walk;
}

bool fsWants(const FsWalk& walk, const std::string& path) {
    if (!walk.extracting || walk.selected.empty()) return true;
    // On the way to the selection, or inside it.
    return isInside(walk.selected, path) || isInside(path, walk.selected);
}

bool fsWritesData(const FsWalk& walk, const std::string& path) {
    // Mirrors the selection and name checks fsEntry makes, so a reader can avoid decoding data
    // that would not be written.
    return walk.extracting && isInside(path, walk.selected) && isSafePath(path);
}

void fsEntry(FsWalk& walk, const FsEntry& entry, const FsContent& content) {
    walk.entries++;
    Component c;
    c.name = "/" + entry.path;
    c.size = entry.size;
    c.depth = 0;
    std::string line = fsListLine(entry, walk.verbose);
    bool show = walk.verbose >= 1;
    // With an empty selection every path is inside it, so extracting "all" selects each entry.
    bool selected = isInside(entry.path, walk.selected);
    // Unselected entries while extracting are reported as Skipped; when listing, every entry is
    // Listed and its line printed only at -v or above.
    if (!walk.extracting || !selected) {
        c.fate = walk.extracting ? Fate::Skipped : Fate::Listed;
        if (show && !walk.extracting) reportComponent(c, stdout, "%s\n", line.c_str());
        else reportComponent(c);
        return;
    }
    // Set before the name check, so a refused entry still counts as found for the
    // missing-selection message in fsEnd.
    walk.selectedFound = true;
    if (!isSafePath(entry.path)) {
        c.fate = Fate::Refused;
        c.reason = "unsafe name";
        failWalk(walk);
        if (show) reportComponent(c, stdout, "%s\n", line.c_str());
        else reportComponent(c);
        fprintf(stderr, "%s: refusing to write '%s': the name leaves the extracted directory\n", walk.fsName,
                printable(entry.path).c_str());
        return;
    }
    if (show) {
        // The line comes before any message about writing it.
        fputs(line.c_str(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    uint32_t type = entry.mode & S_IFMT;
    bool ok = true;
    std::string written = entry.path;
    if (type == S_IFDIR) {
        if (!entry.path.empty()) {
            // Writable by us until the walk ends, whatever the image says.
            ok = makeOutputDirectory(entry.path.c_str(), (int)((entry.mode & 0777) | 0700));
            if (ok) walk.dirs.push_back(FsWalk::Dir{entry.path, entry.mode & 0777, entry.mtime});
        } else {
            // The root entry only makes the extraction directory and is not added to walk.dirs, so
            // its mode and time are not set.
            ok = makeOutputDirectory("");
        }
        if (!ok) c.reason = "directory not made";
    } else if (type == S_IFREG && entry.links > 1 && entry.inode && walk.linked.count(entry.inode)) {
        // Another name of a file this walk wrote: the same file, not a copy.
        ok = makeOutputHardLink(entry.path.c_str(), walk.linked[entry.inode].c_str(), &written);
        if (!ok) c.reason = "link not made";
    } else if (type == S_IFREG) {
        OutputFile out;
        if (!openOutput(&out, entry.path.c_str(), (int)(entry.mode & 0777), kOutRenameExisting)) {
            ok = false;
            c.reason = "not opened";
        } else {
            std::string reason;
            // An empty content function counts as a successful read; the file is then only sized
            // to entry.size.
            bool read = !content || content(&out, &reason);
            if (!read) {
                discardOutput(&out);
                ok = false;
                c.reason = reason.empty() ? "data not read" : reason;
                fprintf(stderr, "%s: %s: %s; not written\n", walk.fsName, printable(entry.path).c_str(),
                        c.reason.c_str());
            } else {
                // The size is set before closing, but both results are checked after close, so a
                // failure in either discards the file.
                bool sized = outputSetSize(&out, entry.size);
                // out.key, not entry.path, is the name reported and recorded for later hard links.
                written = out.key;
                if (!closeOutput(&out) || !sized) {
                    ok = false;
                    c.reason = "write failed";
                    discardOutput(&out);
                } else if (!setOutputAttributes(written.c_str(), -1, entry.mtime)) {
                    ok = false;
                    c.reason = "time not set";
                } else if (entry.links > 1 && entry.inode) {
                    // The inode is recorded only after data, size and time all succeeded, so later
                    // names are linked only to a complete file.
                    walk.linked[entry.inode] = written;
                }
            }
        }
    } else if (type == S_IFLNK) {
        ok = makeOutputLink(entry.path.c_str(), entry.linkTarget.c_str(), &written);
        if (!ok) c.reason = "link not made";
        else if (!setOutputAttributes(written.c_str(), -1, entry.mtime)) {
            ok = false;
            c.reason = "time not set";
        }
    } else {
        // Device nodes, pipes and sockets are named, never made.
        c.fate = Fate::Refused;
        c.reason = "special file not extracted";
        reportComponent(c);
        fprintf(stderr, "%s: %s: %s\n", walk.fsName, printable(entry.path).c_str(), c.reason.c_str());
        return;
    }
    // Only entries that reach this point count as written.
    if (ok) {
        c.fate = Fate::Written;
        c.path = written;
        walk.written++;
    } else {
        c.fate = Fate::Failed;
        failWalk(walk);
    }
    reportComponent(c);
}

void fsFault(FsWalk& walk, const std::string& path, const std::string& reason) {
    failWalk(walk);
    Component c;
    c.name = "/" + path;
    c.fate = Fate::Failed;
    c.reason = reason;
    reportComponent(c);
    // stdout is flushed first so the component report appears before the message on stderr.
    fflush(stdout);
    fprintf(stderr, "%s: /%s: %s\n", walk.fsName, printable(path).c_str(), reason.c_str());
}

Outcome fsEnd(FsWalk& walk) {
    // Deepest first: a parent made read-only would stop the way to its children.
    for (size_t i = walk.dirs.size(); i-- > 0;) {
        const FsWalk::Dir& d = walk.dirs[i];
        if (!setOutputAttributes(d.path.c_str(), (int)d.mode, d.mtime)) failWalk(walk);
    }
    walk.dirs.clear();
    // A selection no entry matched sets status without adding to the failed count.
    if (walk.extracting && !walk.selected.empty() && !walk.selectedFound) {
        fprintf(stderr, "%s: no entry named '/%s' in the file system\n", walk.fsName, printable(walk.selected).c_str());
        walk.status = 1;
    }
    if (walk.extracting) {
        fflush(stdout);
        // The summary names the output directory, with the run's output prefix appended when it is
        // set.
        printf("%s: %llu entries written below extracted%s%s", walk.fsName, (unsigned long long)walk.written,
               g_run.outputPrefix.empty() ? "" : "/", g_run.outputPrefix.c_str());
        if (walk.failed) printf(", %llu failed", (unsigned long long)walk.failed);
        printf("\n");
    }
    return handledWith(walk.status);
}
