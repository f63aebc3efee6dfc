// Makes a PUF1 patch between two zip files for bench/puffdiff.sh: the
// deflate blocks of every deflated member are listed, both files puffed,
// the bsdiff tool run over the puffed data and the result wrapped.
//   puffgen OLD.zip NEW.zip OUT.puf WORKDIR
#include "android/puffin.h"
#include "core/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Reads the whole file into memory and returns an empty vector when it cannot be opened or the
// read comes up short, so a caller cannot tell an unreadable file from an empty one.
static std::vector<uint8_t> load(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    fseek(f, 0, SEEK_END);
    data.resize((size_t)ftell(f));
    fseek(f, 0, SEEK_SET);
    if (fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    fclose(f);
    return data;
}

// Returns true only when every byte was written and the close succeeded; the file is closed even
// after a short write.
static bool save(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Every fixed or dynamic block of every deflated member (central directory).
static std::vector<puffin::Extent> deflateBlocksOf(const std::vector<uint8_t>& zip) {
    // Scans every byte offset for a central directory entry signature, and needs its 46 fixed
    // bytes to be present before reading any field.
    std::vector<uint64_t> starts;
    const uint8_t* p = zip.data();
    uint64_t n = zip.size();
    for (uint64_t at = 0; at + 46 <= n; at++) {
        if (le32(p + at) != 0x02014b50) continue;
        // The entry's local header offset sits at +42, and the compression method at +10, where 8
        // means deflate.
        uint32_t local = le32(p + at + 42);
        // Members that are not deflated, and local headers that do not fit in the file or lack
        // their own signature, are skipped.
        if (le16(p + at + 10) != 8 || !fits(n, local, 30) || le32(p + local) != 0x04034b50) continue;
        // Data begins after the 30 fixed bytes of the local header plus its name length (+26) and
        // extra length (+28); for example, local 100 with a 9-byte name and no extra gives 139.
        starts.push_back(local + 30 + le16(p + local + 26) + le16(p + local + 28));
    }
    // Sorting puts the members' streams, and so their blocks, in file order whatever order the
    // central directory lists them in.
    std::sort(starts.begin(), starts.end());
    std::vector<puffin::Extent> blocks;
    for (uint64_t s : starts) {
        uint64_t end;
        std::string error;
        std::vector<puffin::Extent> found;
        // Offsets go to the parser in bits; a member whose stream does not parse adds no blocks,
        // and its error is dropped.
        if (puffin::deflateBlocks(p, n, s * 8, &found, &end, &error)) blocks.insert(blocks.end(), found.begin(), found.end());
    }
    return blocks;
}

// Base-128 varint with the low seven bits first and 0x80 marking that more bytes follow; for
// example, 300 becomes 0xAC 0x02.
static void varint(std::vector<uint8_t>& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back((uint8_t)(v | 0x80));
    out.push_back((uint8_t)v);
}
// A length-delimited field: the key (field << 3 | 2, so field 2 gives 0x12), then the length as a
// varint, then the bytes.
static void message(std::vector<uint8_t>& out, uint32_t field, const std::vector<uint8_t>& m) {
    varint(out, field << 3 | 2);
    varint(out, m.size());
    out.insert(out.end(), m.begin(), m.end());
}
// Each extent becomes a sub-message with varint fields 1 (offset) and 2 (length); deflate extents
// are written as found, in bits, while puff extents are multiplied by 8 from bytes into bits.
static std::vector<uint8_t> streamInfo(const puffin::StreamInfo& s) {
    std::vector<uint8_t> m;
    auto extent = [&](uint32_t field, uint64_t offset, uint64_t length) {
        std::vector<uint8_t> e;
        varint(e, 1 << 3);
        varint(e, offset);
        varint(e, 2 << 3);
        varint(e, length);
        message(m, field, e);
    };
    for (const puffin::Extent& e : s.deflates) extent(1, e.offset, e.length);
    for (const puffin::Extent& e : s.puffs) extent(2, e.offset * 8, e.length * 8);
    // Field 3 is the total puffed length as a plain varint.
    varint(m, 3 << 3);
    varint(m, s.puffLength);
    return m;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: puffgen OLD NEW OUT WORKDIR\n");
        return 2;
    }
    std::string work = argv[4];
    std::vector<uint8_t> from = load(argv[1]), to = load(argv[2]), puffedFrom, puffedTo;
    puffin::StreamInfo src, dst;
    std::string error;
    // The two files are puffed with their own block lists; if either fails, the shared error
    // string is printed and the tool exits with 1.
    if (!puffin::puffStream(from.data(), from.size(), deflateBlocksOf(from), &puffedFrom, &src, &error) ||
        !puffin::puffStream(to.data(), to.size(), deflateBlocksOf(to), &puffedTo, &dst, &error)) {
        fprintf(stderr, "puffgen: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "puffgen: %zu and %zu deflate blocks, puffed %llu and %llu bytes\n", src.deflates.size(),
            dst.deflates.size(), (unsigned long long)src.puffLength, (unsigned long long)dst.puffLength);
    if (!save(work + "/puffed.old", puffedFrom) || !save(work + "/puffed.new", puffedTo)) return 1;
    // Releasing both buffers before bsdiff runs keeps the puffed copies out of memory while the
    // external tool works.
    puffedFrom = {};
    puffedTo = {};
    // The command runs through the shell, with each path in single quotes; any non-zero status
    // aborts with 1.
    std::string command = "bsdiff '" + work + "/puffed.old' '" + work + "/puffed.new' '" + work + "/inner'";
    if (system(command.c_str()) != 0) return 1;
    std::vector<uint8_t> header, inner = load(work + "/inner");
    // Header field 1 is the varint 1; fields 2 and 3 carry the source and target stream
    // descriptions.
    varint(header, 1 << 3);
    varint(header, 1);
    message(header, 2, streamInfo(src));
    message(header, 3, streamInfo(dst));
    // The patch is "PUF1", the header length as four big-endian bytes (a 300-byte header gives 00
    // 00 01 2C), the header, and then the bsdiff output unchanged.
    std::vector<uint8_t> patch = {'P', 'U', 'F', '1', (uint8_t)(header.size() >> 24), (uint8_t)(header.size() >> 16),
                                  (uint8_t)(header.size() >> 8), (uint8_t)header.size()};
    patch.insert(patch.end(), header.begin(), header.end());
    patch.insert(patch.end(), inner.begin(), inner.end());
    return save(argv[3], patch) ? 0 : 1;
}
