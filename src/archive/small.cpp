// Small archive formats: ar (listed and extracted), RPM, RAR and XAR (headers
// dumped).
#include "archive/archive.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/report.h"
#include "core/runstate.h"
#include "decompress/stream.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ar member header fields.
constexpr uint64_t kArHeader = 60;
// The ar member header is 60 bytes: the name fills 16 bytes at 0, the decimal size 10 bytes at 48,
// and the two-byte trailer sits at 58. The fields between them are not read.
constexpr size_t kArName = 0, kArNameWidth = 16, kArSize = 48, kArSizeWidth = 10, kArTrailer = 58;
// A compressed XAR table of contents larger than this is not decoded.
constexpr uint64_t kTocLimit = 256ull << 20;
// The zlib result codes the listing prints after the table of contents (the
// decoder hands on the library's own).
constexpr int kZlibOk = 0, kZlibStreamError = -2, kZlibDataError = -3, kZlibBufError = -5;

// A decimal text with blanks after it; false for anything else (and empty).
bool decimalField(const std::string& text, uint64_t* value) {
    size_t i = 0;
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        // Before each digit, v must be at most (UINT64_MAX - 9) / 10, so that v * 10 + 9 still
        // fits. A longer number fails instead of wrapping.
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + (uint64_t)(text[i] - '0');
    }
    // At least one digit must come first, so an empty field or a leading blank fails.
    if (i == 0) return false;
    // Only blanks may follow the digits: "1234      " gives 1234, while "12 3" fails. On failure
    // *value is left untouched.
    for (; i < text.size(); i++)
        if (text[i] != ' ') return false;
    *value = v;
    return true;
}

// The name a member is written under: padding blanks and a GNU closing "/"
// dropped; GNU tables and references into them get names of their own.
std::string arOutputName(const std::string& listed, bool bsd) {
    // BSD names come from the member's data and are used exactly as they are.
    if (bsd) return listed;
    // Trailing blanks are dropped. A field that is all blanks becomes empty, because
    // find_last_not_of then gives npos, and npos + 1 is 0.
    std::string n = listed.substr(0, listed.find_last_not_of(' ') + 1);
    if (n == "/" || n == "/SYM64/") return n == "/" ? "ar-symbol-table" : "ar-symbol-table-64";
    if (n == "//") return "ar-long-names";
    // A GNU reference such as "/123" becomes "ar-long-name-123". The name is not looked up in the
    // long-names table.
    if (n.size() > 1 && n[0] == '/' && n.find_first_not_of("0123456789", 1) == std::string::npos)
        return "ar-long-name-" + n.substr(1);
    // "foo.o/" becomes "foo.o". A lone "/" was already handled above.
    if (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
}

// One member's line (with -v or extract) and its report: written when
// chosen, skipped when another name was asked. 0, or 1 when not written.
int arMember(const uint8_t* base, const uint8_t* data, uint64_t dataSize, const std::string& name, bool bsd,
             const std::string& sizeText, int number, const char* extractName) {
    // all here needs the literal name "all". With no name nothing is chosen.
    bool all = extractName && strcmp(extractName, "all") == 0;
    bool chosen = extractName && (all || strstr(name.c_str(), extractName));
    // The offset is taken from the start of the file. For a BSD member it points past the embedded
    // name.
    Component c = makeComponent(name, (uint64_t)(data - base), dataSize);
    if (extractName) c.fate = chosen ? Fate::Written : Fate::Skipped;
    int status = 0;
    const char* done = "";
    if (chosen) {
        std::string output = arOutputName(name, bsd);
        // A name that the classifier refuses, such as ".", is reported and not written.
        if (classifyMemberName(output.c_str()) == MemberName::Refused) {
            fprintf(stderr, "Refusing to write '%s': it names no file\n", output.c_str());
            c.fate = Fate::Refused;
            c.reason = "names no file";
        } else if (writeMember(output.c_str(), data, dataSize, 0666, &c.path)) {
            done = " - Extracted";
        } else {
            c.fate = Fate::Failed;
            c.reason = "not written";
        }
        // 1 when the member was chosen but not extracted, whether it was refused or failed.
        status = *done ? 0 : 1;
    }
    if (!extractName && g_Verbose == 0) {
        reportComponent(c);
        return status;
    }
    // The hex offset and its colon are padded together by %-8s. 24 bytes hold 16 hex digits, the
    // colon and the NUL.
    char where[24];
    snprintf(where, sizeof where, "%llx:", (unsigned long long)c.offset);
    reportComponent(c, stdout, "Object %d@%-8s\t%s%s%s, Size: %s%s%s%s\n", number, where, boldBlue(), name.c_str(),
                    reset(), sizeText.c_str(), *done ? checkMark() : "", done, *done ? reset() : "");
    return status;
}

}  // namespace

Outcome handleAR(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    printf("%s%s%s: current ar archive random library\n", red(), fileName, reset());
    // Negative statuses mark a missing buffer, a file too short, or a wrong magic.
    if (!base) return handledWith(-1);
    if (fileSize < 6) return handledWith(-2);
    if (!hasBytes(base, fileSize, 0, "!<arch>\n", 8)) return handledWith(-3);
    // A file that is exactly the 8-byte magic has no members and succeeds.
    if (fileSize < 9) return handledWith(0);

    int status = 0;
    int number = 1;
    // at walks from one header to the next; number counts members from 1.
    for (uint64_t at = 8; at < fileSize; number++) {
        uint64_t trailerAt = at + kArTrailer;
        // Checking the trailer inside the file means the whole 60-byte header lies inside it.
        if (!hasBytes(base, fileSize, trailerAt, "`\n", 2)) {
            fflush(stdout);
            fprintf(stderr, "Malformed AR: Couldn't find trailer at pos 0x%lx!\n", (unsigned long)trailerAt);
            return handledWith(1);
        }
        const uint8_t* h = base + at;
        std::string sizeText((const char*)h + kArSize, kArSizeWidth);
        // Reassigning from c_str() cuts the text at the first NUL byte.
        sizeText = sizeText.c_str();
        uint64_t size;
        uint64_t dataAt = at + kArHeader;
        // The size must be decimal followed only by blanks, and all of the data must lie inside
        // the file.
        if (!decimalField(sizeText, &size) || !fits(fileSize, dataAt, size)) {
            fflush(stdout);
            fprintf(stderr, "malformed ar: Object Size: %s\n", sizeText.c_str());
            return handledWith(2);
        }
        std::string name((const char*)h + kArName, kArNameWidth);
        name = name.c_str();
        bool bsd = false;
        const uint8_t* data = base + dataAt;
        uint64_t dataSize = size;
        // BSD "#1/N": the first N data bytes are the real name and are taken off the data. For
        // "#1/20" with size 120, the name is 20 bytes and 100 bytes remain.
        if (name.compare(0, 3, "#1/") == 0) {
            uint64_t n;
            if (decimalField(name.substr(3), &n) && n <= size) {
                name = fieldText(data, (size_t)n);
                data += n;
                dataSize -= n;
                bsd = true;
            } else {
                fprintf(stderr, "Error parsing filename overflow field in AR! %s\n", name.c_str());
            }
        }
        if (arMember(base, data, dataSize, name, bsd, sizeText, number, extractName)) status = 1;
        // The next header starts at the end of the data, rounded up to an even offset: data at
        // 0x44 with size 5 ends at 0x49, and the next header is at 0x4A. The step uses the full
        // size, embedded name included.
        at = roundUp(satAdd(dataAt, size), 2);
    }
    return handledWith(status);
}

Outcome handleRPM(const uint8_t* base, uint64_t fileSize) {
    if (!base) return handledWith(1);
    // The lead is 96 bytes, and the package name lies in its 66 bytes at offset 10.
    if (!fits(fileSize, 0, 96)) {
        fprintf(stderr, "RPM lead @0x0 is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    std::string name = fieldText(base + 10, 66);
    printf("Redhat Package Manager v%d.%d, %s\n", base[4], base[5], name.c_str());
    // The signature header follows at 96: the entry count at 104 and the data length at 108, both
    // big-endian.
    if (!fits(fileSize, 96, 16)) {
        fprintf(stderr, "RPM signature header @0x60 is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    int32_t entries = (int32_t)be32(base + 104);
    if (g_Verbose != 0) {
        printf("Type: %hd, Arch: %hd, Name: %s. OS %d, Sigtype: %d\n", (short)be16(base + 6), (short)be16(base + 8),
               name.c_str(), be16(base + 76), be16(base + 78));
        fprintf(stderr, "Header version %d, %d entries, spanning %d bytes\n", base[99], entries,
                (int32_t)be32(base + 108));
    }
    // The index starts at 0x70, that is 96 + 16, right after the signature header.
    printf("%d Index entries start @0x%x\n", entries, 0x70);
    // The count is signed, so a negative one lists nothing.
    for (int32_t i = 0; i < entries; i++) {
        // The position is computed in 64 bits, and each entry is checked before it is read. A
        // count larger than the file holds stops with status 1 at the first entry that is cut off.
        uint64_t at = 112 + 16 * (uint64_t)i;
        if (!fits(fileSize, at, 16)) {
            fprintf(stderr, "RPM index entry %d @0x%llx is cut off by the end of the file (0x%llx bytes)\n", i,
                    (unsigned long long)at, (unsigned long long)fileSize);
            return handledWith(1);
        }
        const uint8_t* e = base + at;
        char tag[24];
        snprintf(tag, sizeof tag, "tag 0x%x", be32(e));
        reportComponent(makeComponent(tag, at, 16), stdout, "Tag: 0x%x, Typ: %d, Offset: %d, Count: %d\n", be32(e),
                        (int32_t)be32(e + 4), (int32_t)be32(e + 8), (int32_t)be32(e + 12));
    }
    return handledWith(0);
}

Outcome handleRAR(const uint8_t* base, uint64_t fileSize, const char* extractName) {
    if (!base) return handledWith(1);
    if (!extractName) fprintf(stderr, "%s%s%s: RAR archive\n", red(), fileName, reset());
    // 36 bytes from offset 8 are needed for the nine little-endian words printed raw below.
    if (!fits(fileSize, 8, 36)) {
        fprintf(stderr, "RAR block header @0x8 is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    uint32_t w[9];
    for (int i = 0; i < 9; i++) w[i] = le32(base + 8 + 4 * i);
    printf("BBH: CRC 0x%x, header Size: 0x%x, Type: 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x , 0x%x\n", w[0], w[1], w[2],
           w[3], w[4], w[5], w[6], w[7], w[8]);
    // The members themselves are decoded through libarchive, with RAR v4 and v5 enabled.
    return handledWith(listArchiveMembers(base, fileSize, extractName, true));
}

Outcome handleXAR(const uint8_t* base, uint64_t fileSize) {
    if (!base) return handledWith(1);
    if (!fits(fileSize, 0, 28)) {
        fprintf(stderr, "XAR header @0x0 is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    // The checksum algorithm is at 24; values of 5 and up are rejected.
    uint32_t algorithm = be32(base + 24);
    printf("XAR! version %d, checksum: %d\n", be16(base + 6), (int)algorithm);
    if (algorithm >= 5) {
        fflush(stdout);
        fprintf(stderr, "Unrecognized checksum algorithm %d! Please tell Q!\n", (int)algorithm);
        return handledWith(1);
    }
    uint64_t compressed = be64(base + 8), uncompressed = be64(base + 16);
    printf("TOC: %lld compressed, %lld uncompressed\n", (long long)compressed, (long long)uncompressed);
    // The table of contents starts right after the 28-byte header.
    if (!fits(fileSize, 28, compressed)) {
        fprintf(stderr, "XAR table of contents @0x1c (0x%llx bytes) is cut off by the end of the file (0x%llx bytes)\n",
                (unsigned long long)compressed, (unsigned long long)fileSize);
        return handledWith(1);
    }
    if (uncompressed > kTocLimit) {
        fprintf(stderr, "Table of contents of %llu bytes is above the limit of %llu bytes; not decoded\n",
                (unsigned long long)uncompressed, (unsigned long long)kTocLimit);
        return handledWith(1);
    }
    // The text grows as it is decoded: the declared length is a bound, never
    // an allocation. "RC" is zlib's result code.
    std::string toc;
    // rc starts as a stream error, which is what prints when the decoder cannot start.
    int rc = kZlibStreamError;
    StreamDecoder d;
    if (startDecoder(&d, Codec::Zlib)) {
        uint8_t piece[65536];
        const uint8_t* in = base + 28;
        // At most 0xFFFFFFFF input bytes are offered in all.
        uint64_t left = compressed < 0xFFFFFFFFu ? compressed : 0xFFFFFFFFu;
        for (;;) {
            uint64_t room = uncompressed - toc.size();
            size_t offered = (size_t)(room < sizeof piece ? room : sizeof piece), used = 0, made = 0;
            // Once the declared length is filled and the stream has not ended, the text is longer
            // than declared.
            if (offered == 0) {
                rc = kZlibBufError;  // more text than declared
                break;
            }
            Step step = decodeStep(&d, in, (size_t)left, piece, offered, &used, &made, false);
            in += used;
            left -= used;
            toc.append((const char*)piece, made);
            rc = step == Step::End ? kZlibOk : d.code;
            // A buffer error with no input left means the input ran out before the stream's end.
            if (rc == kZlibBufError && left == 0) rc = kZlibDataError;  // cut off
            // The loop goes on only while the decoder asks for more and reports success.
            if (step != Step::More || rc != kZlibOk) break;
        }
    }
    // The text is printed up to its first NUL byte.
    printf("RC: %d\n%s\n", rc, toc.c_str());
    fprintf(stderr, "not yet\n");
    // The status is 0 whatever rc was.
    return handledWith(0);
}
