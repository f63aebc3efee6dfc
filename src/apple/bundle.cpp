// Exclave bundles: several Mach-O images cut into their segments, with a
// metadata area ("HEADERLC") that says for every component where each
// segment lies. Records are found by searching for their "__" keys; each
// component is rebuilt as a Mach-O file, header and segments back to back.
#include "apple/apple.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The "DNUB" magic is searched for only in the first 80 bytes, or in the whole file when it is
// shorter.
const uint64_t kHeaderWindow = 80;
// The field is 8 bytes, read little-endian at this distance past the magic, not past the start of
// the file.
const uint64_t kSizeAt = 72;          // bundle size T, from the header
// Each component's metadata begins with this key.
const char kComponentKey[] = "__COMPONENTNAME";
// The key's length without a terminator (2 underscores and 13 letters), so the byte after it is
// the component's type byte.
const uint64_t kComponentKeyLength = 15;
// Names longer than this are cut before they become the output file's name.
const size_t kMaxNameLength = 100;
// The "kernel" component's text segment is written at this output offset instead of 0, and the
// tail segments follow it from there.
const uint64_t kKernelTextAt = 0x4000;

// Indices into BundleComponent::slot. kSlotCount must stay last because it sizes that array.
enum Slot {
    kHeaderOff, kHeaderSz, kTextOff, kTextSz, kDataOff, kDataSz, kPdataOff, kPdataSz,
    kEdataOff, kEtextOff, kEdataSz, kDataConstOff, kDataConstSz, kDataConst0Off, kDataConst0Sz,
    kLinkeditSz, kLinkeditOff, kData0Off, kData0Sz, kEDataOff2, kEDataSz2, kSlotCount
};

// Ties one metadata key's exact text to the slot its value fills.
struct SlotKey {
    const char* key;
    Slot slot;
};
// Both "__MACHO__LINKEDITOFF" and "__MACHOLINKEDITOFF" fill kLinkeditOff. Keys not listed here are
// printed under -v but stored nowhere.
const SlotKey kSlotKeys[] = {
    {"__MACHOHEADEROFF", kHeaderOff},        {"__MACHOHEADERSZ", kHeaderSz},
    {"__MACHO__TEXTOFF", kTextOff},          {"__MACHO__TEXTSZ", kTextSz},
    {"__MACHO__DATAOFF", kDataOff},          {"__MACHO__DATASZ", kDataSz},
    {"__MACHO__PDATAOFF", kPdataOff},        {"__MACHO__PDATASZ", kPdataSz},
    {"__MACHOEDATAOFF", kEdataOff},          {"__MACHOETEXTOFF", kEtextOff},
    {"__MACHOEDATASZ", kEdataSz},            {"__MACHO__DATA_CONSTOFF", kDataConstOff},
    {"__MACHO__DATA_CONSTSZ", kDataConstSz}, {"__MACHO__DATA_CONST_0OFF", kDataConst0Off},
    {"__MACHO__DATA_CONST_0SZ", kDataConst0Sz}, {"__MACHO__LINKEDITSZ", kLinkeditSz},
    {"__MACHO__LINKEDITOFF", kLinkeditOff},  {"__MACHOLINKEDITOFF", kLinkeditOff},
    {"__MACHO__DATA_0OFF", kData0Off},       {"__MACHO__DATA_0SZ", kData0Sz},
    {"__MACHO__EDATAOFF", kEDataOff2},       {"__MACHO__EDATASZ", kEDataSz2},
};

// Slots start at zero, so a key the metadata never gives counts as a zero offset or size, and a
// zero-size segment is neither written nor counted.
struct BundleComponent {
    std::string name;
    uint32_t slot[kSlotCount] = {};
};

// Searches [from, end) of the buffer; the offset of the hit or -1.
int64_t find(const uint8_t* base, uint64_t from, uint64_t end, const char* needle, uint64_t length) {
    // An empty or inverted range returns -1 before `end - from` could wrap around.
    if (from >= end) return -1;
    const uint8_t* at = bmhmemmem(base + from, end - from, (const uint8_t*)needle, length);
    // The hit is returned as an offset from base, not from `from`, so it can be passed straight
    // back as a later `from`.
    return at ? (int64_t)(at - base) : -1;
}

// `what` only labels messages. Offset and size come unchanged from the 32-bit slots.
struct Segment {
    const char* what;
    uint32_t offset, size;
};

// Bytes of the segments a component is rebuilt from.
uint64_t rebuiltSize(const BundleComponent& c) {
    const uint32_t* s = c.slot;
    // The sum is taken in 64 bits so six 32-bit sizes cannot wrap. The EDATA, DATA_0 and
    // DATA_CONST_0 slots are not part of it.
    return (uint64_t)s[kTextSz] + s[kHeaderSz] + s[kDataConstSz] + s[kDataSz] + s[kPdataSz] + s[kLinkeditSz];
}

// Writes one rebuilt component and reports it; false when it could not be written.
bool extractBundleComponent(const uint8_t* base, uint64_t fileSize, const BundleComponent& c) {
    const uint32_t* s = c.slot;
    Segment text{"text", s[kTextOff], s[kTextSz]}, header{"header", s[kHeaderOff], s[kHeaderSz]};
    Segment tail[] = {{"data const", s[kDataConstOff], s[kDataConstSz]},
                      {"data", s[kDataOff], s[kDataSz]},
                      {"pdata", s[kPdataOff], s[kPdataSz]},
                      {"linkedit", s[kLinkeditOff], s[kLinkeditSz]}};
    // Every segment is checked before any file is opened, so a component with one bad segment
    // leaves no output. Each bad segment gets its own message.
    bool inside = true;
    for (const Segment* g : {&text, &header, &tail[0], &tail[1], &tail[2], &tail[3]}) {
        if (g->size != 0 && !fits(fileSize, g->offset, g->size)) {
            fprintf(stderr, "%s: %s segment at 0x%x (0x%x bytes) lies outside the file (%llu bytes)\n", c.name.c_str(),
                    g->what, g->offset, g->size, (unsigned long long)fileSize);
            inside = false;
        }
    }
    Component rebuilt = makeComponent(c.name, 0, rebuiltSize(c));  // rebuilt from its segments: no one offset
    // A refused component makes the caller's status 1, but the remaining components are still
    // processed.
    if (!inside) {
        rebuilt.fate = Fate::Refused;
        rebuilt.reason = "a segment lies outside the file";
        reportComponent(rebuilt, stderr, "%s: not written\n", c.name.c_str());
        return false;
    }
    OutputFile out;
    if (!openOutput(&out, c.name.c_str(), 0644, kOutRenameExisting)) return reportWrite(rebuilt, false, "");
    // B is where the text segment lands: 0x4000 for "kernel", 0 for every other component.
    uint64_t B = c.name == "kernel" ? kKernelTextAt : 0;
    if (g_run.debug)
        fprintf(stderr, "(Over)Writing Text segment from 0x%x-0x%x to 0x%x\n", text.offset, text.offset + text.size,
                (unsigned)B);
    // Text goes first and the header is written at 0 after it, so for a component with B = 0 the
    // header bytes replace the start of the text. For example, text of 0x8000 bytes fills 0 to
    // 0x8000, then a 0x1000-byte header overwrites 0 to 0x1000.
    bool ok = outputWriteAt(&out, base + text.offset, text.size, B);
    if (header.size != 0) {
        if (g_run.debug)
            fprintf(stderr, "(Over)Writing header from 0x%x-0x%x to 0x%x\n", header.offset, header.offset + header.size, 0);
        // The `ok &&` stops any further write once one has failed.
        ok = ok && outputWriteAt(&out, base + header.offset, header.size, 0);
    }
    // Tail segments are packed back to back after the text, in the order data const, data, pdata,
    // linkedit, whatever their offsets in the bundle. For example, the kernel with 0x10000 bytes
    // of text puts 0x4000 bytes of data const at 0x14000 and the next segment at 0x18000.
    uint64_t at = B + text.size;
    for (const Segment& g : tail) {
        if (g.size == 0) continue;
        if (g_run.debug) {
            if (strcmp(g.what, "data") == 0)
                fprintf(stderr, "Writing data from 0x%x-0x%x (0x%x bytes) to 0x%x\n", g.offset, g.offset + g.size, g.size,
                        (unsigned)at);
            else
                fprintf(stderr, "Writing %s from 0x%x-0x%x to 0x%x\n", g.what, g.offset, g.offset + g.size, (unsigned)at);
        }
        ok = ok && outputWriteAt(&out, base + g.offset, g.size, at);
        at += g.size;
    }
    // closeOutput is called even after a failed write, because it is evaluated before `ok`. Either
    // failure is reported as a failed write.
    if (!closeOutput(&out) || !ok) return reportWrite(rebuilt, false, "");
    const char* shown = out.shown.c_str();
    // Only the message drops a leading "./". The report records out.key as the path.
    if (strncmp(shown, "./", 2) == 0) shown += 2;
    rebuilt.fate = Fate::Written;
    rebuilt.path = out.key;
    reportComponent(rebuilt, stderr, "\tExtracted %s to extracted/%s\n", c.name.c_str(), shown);
    return true;
}

}  // namespace

Outcome handleBUNDle(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    fprintf(stderr, "AAPL BUNDle\n");
    // A missing magic is an error for this handler (status 1).
    int64_t h = find(base, 0, fileSize < kHeaderWindow ? fileSize : kHeaderWindow, "DNUB", 4);
    if (h < 0) {
        fprintf(stderr, "Not a bundle?\n");
        return handledWith(1);
    }
    uint64_t hdr = (uint64_t)h;
    bool truncated = false;
    uint64_t T;
    // When the size field is not inside the file, the file's own size stands in for the bundle
    // size.
    if (fits(fileSize, hdr + kSizeAt, 8)) {
        T = le64(base + hdr + kSizeAt);
    } else {
        fprintf(stderr, "%sWarning: File is truncated - the header ends before its size field%s\n", warnPrefix(), reset());
        truncated = true;
        T = fileSize;
    }
    // A stated size beyond the file is cut to 20 bytes short of the file's end, or 0 for files of
    // 20 bytes or less. For example, 5000 stated in a 1000-byte file gives T = 980. With the
    // header at 8, end becomes 8 + min(980, 992) = 988.
    if (!truncated && T > fileSize) {
        fprintf(stderr, "%sWarning: File is truncated - header reports %lld, but actual size is %lld\n", warnPrefix(),
                (long long)T, (long long)fileSize);
        truncated = true;
        T = fileSize > 20 ? fileSize - 20 : 0;
    }
    // The bundle never reaches past the buffer, wherever its header stands.
    uint64_t end = hdr + (T < fileSize - hdr ? T : fileSize - hdr);

    // Everything after this point is searched only between the "HEADERLC" marker and `end`.
    int64_t marker = find(base, hdr, end, "HEADERLC", 8);
    if (marker < 0) {
        fprintf(stderr, "Can't find metadata%s\n", truncated ? " (no surprise, since file is truncated)" : "");
        return handledWith(1);
    }
    // The first key must lie wholly before `end - 10`. Without one, nothing is listed and the
    // status is 0.
    int64_t key = find(base, (uint64_t)marker, end >= 10 ? end - 10 : 0, kComponentKey, kComponentKeyLength);
    if (key < 0) return handledWith(0);

    // The reference `c` below points at back() and is used only until the next emplace_back, which
    // comes in the next round.
    std::vector<BundleComponent> components;
    // Becomes 1 when any component fails to be written, but the loop still goes on to the rest.
    int status = 0;
    for (;;) {
        // A component: its name, then its keys up to the next component.
        uint64_t k = (uint64_t)key;
        // The layout after the key is a type byte (2 for a string), a length byte n, and then n
        // bytes of name.
        uint64_t typeAt = k + kComponentKeyLength;
        if (!fits(end, typeAt, 2)) {
            fprintf(stderr, "Component at 0x%llx runs past the end of the bundle\n", (unsigned long long)(k - hdr));
            return handledWith(1);
        }
        if (base[typeAt] != 2) {
            fprintf(stderr, "Error: Expected string specifier@0x%llx - found %x\n", (unsigned long long)(typeAt - hdr),
                    (unsigned)base[typeAt]);
            return handledWith(1);
        }
        // The length byte is signed, so values of 0x80 and above count as 0. For example, 0x85
        // gives -123, so the name is empty.
        int n = (int8_t)base[typeAt + 1];
        if (n < 0) n = 0;
        if (!fits(end, typeAt + 2, (uint64_t)n)) {
            fprintf(stderr, "Component name at 0x%llx runs past the end of the bundle\n", (unsigned long long)(typeAt - hdr));
            return handledWith(1);
        }
        components.emplace_back();
        BundleComponent& c = components.back();
        c.name = fieldText(base + typeAt + 2, (size_t)n);
        // Reported once its keys tell its size (and, under extract, once written).
        printf("\tComponent: %s%s%s\n", red(), c.name.c_str(), reset());
        // Only the stored name used for the output file is cut. The line printed above shows the
        // full name.
        if (c.name.size() > kMaxNameLength) c.name.resize(kMaxNameLength);  // the file's name
        if (g_run.debug) {
            // Under debug, the addresses in memory of this key and of the next component key are
            // printed, with 0 when there is none.
            int64_t next = find(base, k + 1, end, kComponentKey, kComponentKeyLength);
            printf("Tag: 0x%llx, Next: 0x%llx\n", (unsigned long long)(uintptr_t)(base + k),
                   (unsigned long long)(next < 0 ? 0 : (uintptr_t)(base + next)));
        }

        uint64_t from = typeAt + 2 + (uint64_t)n;
        int64_t nextComponent = -1;
        for (;;) {
            // The search needs at least two bytes left before `end`.
            int64_t hit = end - from >= 2 && from < end ? find(base, from, end, "__", 2) : -1;
            if (hit < 0) break;
            uint64_t at = (uint64_t)hit;
            // A "__" that begins a component key ends this component's keys and becomes the next
            // component.
            if (hasBytes(base, end, at, kComponentKey, kComponentKeyLength)) {
                nextComponent = hit;
                break;
            }
            // A key record is a length byte K, K bytes of key, a type byte, a signed length byte
            // N, and N value bytes. For example, "__MACHO__TEXTSZ" gives K = 15, its type at
            // at+15, N at at+16 and the value from at+17.
            uint64_t K = base[at - 1];  // the length byte before the key
            // A record that does not fit stops this component's keys. Because no next component is
            // then known, it also ends the listing after this component.
            if (!fits(end, at, K + 2)) break;  // key, type and length byte
            int N = (int8_t)base[at + K + 1];
            uint8_t type = base[at + K];
            uint64_t valueAt = at + K + 2;
            // A zero or negative N means no value bytes to check. Its bytes are then read as no
            // value at all.
            if (N > 0 && !fits(end, valueAt, (uint64_t)N)) break;
            std::string keyText = fieldText(base + at, (size_t)K);
            if (g_Verbose) printf("\t%s%s%s(0x%x) ", blue(), keyText.c_str(), reset(), (unsigned)N);
            // Only type-2 values are decoded and stored. Other types are just named under -v.
            if (type == 2) {
                uint32_t value = 0;
                // Only the last min(N, 4) value bytes go through memcpyInverted into the zeroed
                // 32-bit value. For example, N = 8 uses the bytes at valueAt+4 to valueAt+7.
                int last = N > 4 ? 4 : N;
                if (last > 0) memcpyInverted(&value, base + valueAt + N - last, last);
                if (g_Verbose) printf("0x%x", value);
                // When a key appears twice in a component, the later value wins.
                for (const SlotKey& s : kSlotKeys)
                    if (keyText == s.key) c.slot[s.slot] = value;
                // Only the first 8 characters are compared, so any key starting "__ENDPOI" is
                // looked at.
                if (strncmp(keyText.c_str(), "__ENDPOINT__", 8) == 0 && N >= 2) {
                    // 02 00 13, a length, the endpoint's name.
                    int64_t mark = find(base, at + K + 1, valueAt + (uint64_t)N, "\x02\x00\x13", 3);
                    // The byte after the three-byte mark is the name's length L. The name is read
                    // bounded by the bundle's end and is shown only under -v.
                    if (mark >= 0 && fits(end, (uint64_t)mark + 3, 1)) {
                        uint64_t L = base[mark + 3];
                        std::string name = boundedText(base, end, (uint64_t)mark + 4, L);
                        if (g_Verbose) printf(" %s%s%s", cyan(), name.c_str(), reset());
                    }
                }
            }
            if (g_Verbose) printf("\n");
            // The next search starts past this key, at its type byte.
            from = at + (K > 0 ? K : 1);
        }
        // Without extraction, each component is reported with the size of the segments it would be
        // rebuilt from.
        if (!extractName) reportComponent(makeComponent(c.name, 0, rebuiltSize(c)));
        else if (!extractBundleComponent(base, fileSize, c)) status = 1;
        // After the last component, the status gathered over all components is returned.
        if (nextComponent < 0) return handledWith(status);
        key = nextComponent;
    }
}
