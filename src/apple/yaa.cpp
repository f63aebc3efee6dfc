// Apple Archive entries in their "YAA1" form: a header of typed key/value
// fields (three-letter key, one type character, the value), then the entry's
// data. Listed like a long directory listing, or extracted: files with their
// permission bits, directories, and symbolic links.
#include "apple/apple.h"
#include "apple/pbzx.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>
#include <string>

// Prints "YAA" when the input starts with those three bytes and "AA" otherwise, then returns 0
// without reading any entry.
int handleAAYAA(const uint8_t* base, uint64_t fileSize) {
    printf("Apple Archive (%s)\n", hasBytes(base, fileSize, 0, "YAA", 3) ? "YAA" : "AA");
    return 0;
}

// Three ids have names; any other id is written in decimal into a static buffer that the next call
// overwrites. The value is cast to int32_t, so 4294967295 prints as -1. User and group use
// separate buffers, so one printf can take both results.
const char* uidToText(uint32_t uid) {
    static char text[16];
    if (uid == 0) return "root";
    if (uid == 1) return "bin";
    if (uid == 501) return "mobile";
    snprintf(text, sizeof text, "%d", (int32_t)uid);
    return text;
}

// Same naming and decimal rule as uidToText, with its own buffer.
const char* gidToText(uint32_t gid) {
    static char text[16];
    if (gid == 0) return "root";
    if (gid == 1) return "bin";
    if (gid == 501) return "mobile";
    snprintf(text, sizeof text, "%d", (int32_t)gid);
    return text;
}

// As ls -l shows it: setuid, setgid and sticky bits are seen.
std::string permsToText(uint32_t mode) { return permissionText(mode & 07777); }

namespace {

// Fields start after the 4-byte "YAA1" magic and the 2-byte little-endian header length.
const uint64_t kFieldsAt = 6;
const uint32_t kTypeDirectory = 0x4000, kTypeRegular = 0x8000, kTypeLink = 0xA000;
const uint64_t kMaxLinkTarget = 4096;

// The fields of one header; hasPath and hasLink tell an absent field from an empty one.
struct YAAEntry {
    char type = 0;
    bool hasPath = false, hasLink = false;
    std::string path, link;
    uint32_t uid = 0, gid = 0, mode = 0;
    uint64_t dataSize = 0;
};

// kPastHeader: a field runs past its header; the walk ends with status 1.
enum EntryResult { kEntryRead = 1, kEntryCut = 0, kNoMagic = -1, kBadWidth = -3, kPastHeader = -4 };

// stdout is flushed first so that listing lines already printed come out before the message.
// walkYAA ends the walk with status 1 on this result.
int pastHeader(uint64_t offset, uint64_t H) {
    fflush(stdout);
    fprintf(stderr, "POS 0x%llx > YAALEN 0x%llx\n", (unsigned long long)offset, (unsigned long long)H);
    return kPastHeader;
}

// Example: bytes 0x34 0x12 with n = 2 give 0x1234. Callers pass at most 8.
uint64_t littleEndian(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// The fields of a header of H bytes (all of them at hand). Every field is
// checked against H before it is read.
int readFields(const uint8_t* h, uint64_t H, YAAEntry* e) {
    // Each field is a 3-byte key and a type character at o+3, then its value at o+4.
    uint64_t o = kFieldsAt;
    while (o < H) {
        // The key and the type character must lie inside the header before either is read.
        if (o + 4 > H) return pastHeader(o + 4, H);
        char key[4] = {(char)h[o], (char)h[o + 1], (char)h[o + 2], 0};
        char t = (char)h[o + 3];
        bool digit = t >= '0' && t <= '9';
        auto is = [&](const char* k) { return memcmp(key, k, 3) == 0; };
        auto wrongType = [&]() {
            fprintf(stderr, "Wrong length for attr %s ('%c' = 0x%x) at pos 0x%x\n", key, t, (unsigned)(uint8_t)t,
                    (unsigned)o);
        };
        auto wrongWidth = [&]() {
            fprintf(stderr, "wrong length at pos %d\n", (int)o);
            return (int)kBadWidth;
        };
        uint64_t width;
        // Value: a 2-byte length, then the text. A length of 5 gives a width of 4 + 2 + 5 = 11.
        // The type character is not checked.
        if (is("PAT") || is("LNK")) {
            if (o + 6 > H) return pastHeader(o + 6, H);
            width = 6 + (uint64_t)le16(h + o + 4);
        } else if (is("DAT")) {
            // The letter selects a 2-, 4- or 8-byte size value.
            if (t == 'A') width = 6;
            else if (t == 'B') width = 8;
            else if (t == 'C') width = 12;
            else return wrongType(), wrongWidth();
        } else if (is("MTM")) {
            if (t == 'T') width = 16;
            else if (t == 'S') width = 12;
            else return wrongType(), wrongWidth();
        } else if (is("AFT")) {
            // A non-digit type prints both messages. A digit above 4 prints only the width
            // message.
            if (!digit) wrongType();
            if (!digit || t > '4') return wrongWidth();
            width = 4 + (uint64_t)(t - '0');
        } else {
            if (!digit) wrongType();
            if (!digit || t > '8') return wrongWidth();
            width = 4 + (uint64_t)(t - '0');
        }
        // This one bound covers every value read below.
        if (o + width > H) return pastHeader(o + width, H);
        const uint8_t* v = h + o + 4;
        // For letter types n is 0; DAT takes its byte count from the width instead.
        unsigned n = digit ? (unsigned)(t - '0') : 0;
        if (is("TYP")) {
            // With a zero-byte TYP value the type stays 0, and the entry is then handled as a
            // non-directory.
            if (n > 0) e->type = (char)v[0];
        } else if (is("PAT")) {
            e->hasPath = true;
            // The text length equals width - 6, so the check above already keeps it inside the
            // header.
            e->path.assign((const char*)v + 2, le16(v));
        } else if (is("LNK")) {
            e->hasLink = true;
            e->link.assign((const char*)v + 2, le16(v));
        } else if (is("UID")) {
            e->uid = (uint32_t)littleEndian(v, n);
        } else if (is("GID")) {
            e->gid = (uint32_t)littleEndian(v, n);
        } else if (is("MOD")) {
            e->mode = (uint32_t)littleEndian(v, n);
        } else if (is("DAT")) {
            e->dataSize = littleEndian(v, (unsigned)(width - 4));
        }
        o += width;
    }
    return kEntryRead;
}

// A path, as C text, cut at an embedded zero byte the way the text buffer
// of the format holds it.
std::string pathText(const std::string& s) { return std::string(s.c_str()); }

// `writing` is set only after openOutput succeeds. A non-null `target` collects the data as a link
// target.
struct DataSink {
    OutputFile out;
    bool writing = false;
    std::string* target = nullptr;
};

void sinkPiece(void* context, const uint8_t* data, uint64_t length) {
    DataSink* d = (DataSink*)context;
    // Write failures are not counted here; closeOutput reports them.
    if (d->writing) (void)outputWrite(&d->out, data, length);  // kept in d->out, told by closeOutput
    if (d->target) d->target->append((const char*)data, length);
}

// A filter starting with '*' selects every path. Otherwise any substring match selects: "bin"
// selects "usr/bin/ls".
bool selected(const std::string& path, const char* filter) {
    return filter[0] == '*' || strstr(path.c_str(), filter) != nullptr;
}

// One entry at the cursor. Nothing is consumed unless an entry stands there.
int readEntry(PBZXCursor* c, const char* extractName, int* status) {
    uint64_t at = c->position;
    size_t avail = 0;
    const uint8_t* p = peekBytes(c, kFieldsAt, &avail);
    // Peeking consumes nothing, so the cursor stays on this byte.
    if (avail < 4 || memcmp(p, "YAA1", 4) != 0) return kNoMagic;
    // With the magic present but no header length, the rest is drained so that the walk ends.
    if (avail < kFieldsAt) {
        fprintf(stderr, "Entry at 0x%llx: the archive ends inside its header\n", (unsigned long long)at);
        takeBytes(c, UINT64_MAX, nullptr, nullptr);
        return kEntryCut;
    }
    uint64_t H = le16(p + 4);
    bool listing = extractName == nullptr;
    // A header shorter than 6 bytes can't even hold its own magic and length.
    if (H < kFieldsAt) {
        if (listing) printf("\n");
        return pastHeader(kFieldsAt, H);
    }
    // The whole header is peeked so that readFields sees it contiguous. The pointer holds only
    // until takeBytes moves the cursor.
    p = peekBytes(c, H, &avail);
    if (avail < H) {
        fprintf(stderr, "Entry at 0x%llx: header of %llu bytes runs past the end of the archive\n",
                (unsigned long long)at, (unsigned long long)H);
        takeBytes(c, UINT64_MAX, nullptr, nullptr);
        return kEntryCut;
    }
    YAAEntry e;
    int r = readFields(p, H, &e);
    // Field errors return with nothing consumed.
    if (r != kEntryRead) return r;
    std::string path = pathText(e.path);
    std::string link = pathText(e.link);
    uint64_t S = e.dataSize;
    bool directory = e.type == 'D';
    if (listing && !directory) {
        if (H >= kFieldsAt + 1 && e.hasPath)
            printf("%c%s %-7s %-7s %-7lld %s%s%s", '-', permsToText(e.mode).c_str(), uidToText(e.uid), gidToText(e.gid),
                   (long long)S, cyan(), path.c_str(), reset());
        printf("\n");
    }
    // The header is consumed only once its fields have been read, so every failure above leaves
    // the cursor at the entry's start.
    takeBytes(c, H, nullptr, nullptr);

    DataSink d;
    std::string target;
    // ORing keeps type bits the mode already holds: 0xA000 contains 0x8000, so a link mode stays
    // 0xA000.
    uint32_t mode = e.mode | (directory ? kTypeDirectory : kTypeRegular);
    if (!e.hasPath || path.empty()) {
        if (!directory) {
            fprintf(stderr, "Entry at 0x%llx has no path%s\n", (unsigned long long)at, listing ? "" : "; not extracted");
            if (!listing) *status = 1;
        }
    } else if (listing) {
        // listed above
    } else if (e.hasLink) {
        // A link entry is made whatever the filter says.
        if (!makeOutputLink(path.c_str(), link.c_str())) *status = 1;
    } else if (!selected(path, extractName)) {
        // left out by the filter
    } else if (directory) {
        if (!makeOutputDirectory(path.c_str())) *status = 1;
    } else {
        // Regular (0x8000) and link (0xA000) modes both give 0x8000 under the 0xD000 mask. A
        // directory bit stays visible: 0xC000 & 0xD000 = 0xC000, so such a mode prints the
        // message.
        if ((mode & 0xD000) != kTypeRegular) fprintf(stderr, "Unknown file type: %o\n", mode & 0xF000);
        if ((mode & 0xF000) == kTypeLink) {
            // The data is the target text. It is gathered in memory and linked only once the data
            // is all read.
            if (S > kMaxLinkTarget) {
                fprintf(stderr, "%s: link target of %llu bytes is too long; not linked\n", path.c_str(),
                        (unsigned long long)S);
                *status = 1;
            } else {
                d.target = &target;
            }
        } else {
            fprintf(stderr, "%s (%lld bytes)\n", path.c_str(), (long long)S);
            // The low twelve bits, including setuid, setgid and sticky; zero falls back to 0666.
            int bits = (int)(mode & 0xFFF);
            // A path ending in '/' becomes a directory, and its data is skipped.
            if (path.back() == '/') {
                if (!makeOutputDirectory(path.c_str())) *status = 1;
            } else if (openOutput(&d.out, path.c_str(), bits ? bits : 0666, kOutRenameExisting)) {
                d.writing = true;
            } else {
                *status = 1;
            }
        }
    }
    // All S bytes are consumed whether or not they are kept, so the cursor lands on the next
    // entry.
    uint64_t got = takeBytes(c, S, d.writing || d.target ? sinkPiece : nullptr, &d);
    // The file is closed before the length check, so a cut entry still leaves its partial file
    // closed.
    if (d.writing && !closeOutput(&d.out)) *status = 1;
    if (got < S) {
        fprintf(stderr, "Entry at 0x%llx: %llu bytes of data, the archive ends after %llu\n", (unsigned long long)at,
                (unsigned long long)S, (unsigned long long)got);
        return kEntryCut;
    }
    // The link is made only from a complete target, cut at its first zero byte.
    if (d.target && !makeOutputLink(path.c_str(), pathText(target).c_str())) *status = 1;
    return kEntryRead;
}

// On to the next "YAA1" beyond the cursor; false when there is none.
bool resynchronise(PBZXCursor* c) {
    // Searches 64 KiB windows.
    for (;;) {
        size_t avail = 0;
        const uint8_t* p = peekBytes(c, 0x10000, &avail);
        // The last one to three bytes can't hold a magic; they are consumed so that the stream
        // ends.
        if (avail < 4) {
            takeBytes(c, avail, nullptr, nullptr);
            return false;
        }
        if (const uint8_t* m = bmhmemmem(p, avail, (const uint8_t*)"YAA1", 4)) {
            takeBytes(c, (uint64_t)(m - p), nullptr, nullptr);
            return true;
        }
        // The last 3 bytes are kept, so a magic straddling two windows is still found: avail 65536
        // skips 65533.
        takeBytes(c, avail - 3, nullptr, nullptr);
    }
}

}  // namespace

int walkYAA(PBZXCursor* c, const char* extractName) {
    uint64_t start = c->position;
    int status = 0;
    for (;;) {
        size_t avail = 0;
        // A one-byte peek tests for the end without consuming anything.
        peekBytes(c, 1, &avail);
        if (avail == 0) break;
        uint64_t at = c->position;
        int r = readEntry(c, extractName, &status);
        if (r == kEntryRead) continue;
        if (r == kPastHeader) return 1;
        if (r == kEntryCut) {
            status = 1;
            break;
        }
        // Any failure at the first entry, whether no magic or a bad field width, reports "not an
        // Apple Archive" with the cursor untouched.
        if (at == start) return -1;
        fprintf(stderr, "Position 0x%llx: Not YAA or corrupt - skipping\n", (unsigned long long)at);
        // One byte is skipped so that a magic which failed in its fields is not found again at the
        // cursor.
        takeBytes(c, 1, nullptr, nullptr);
        if (!resynchronise(c)) break;
    }
    return status;
}
