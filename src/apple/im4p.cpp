// IM4P, the payload element of Apple's IMG4 firmware format: a DER SEQUENCE
// of "IM4P", a type tag, a description and the payload as an OCTET STRING.
// Fixed places are read rather than a DER parser run; lengths in long form
// (0x81 to 0x84) are decoded for the description and the payload. LZFSE
// (bvx2) streams are decoded when the build has the decoder.
#include "apple/apple.h"

#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"
#include "driver/nested.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef TARVOK_LZFSE
#include <lzfse.h>
#endif

namespace {

const uint64_t kSequenceLengthAt = 2;
const uint64_t kTypeTagAt = 12;      // 0x16, length, four characters
const uint64_t kDescriptionAt = 18;  // 0x16, length, text
const uint64_t kNestedFrom = 10;     // past the container's own "IM4P"
// A payload may be an IM4P again (or the same container, handed on whole):
// a few levels serve real firmware, more is a loop.
const int kMaxNesting = 4;
// Counts one level in the run state for as long as it lives, also when a
// nested reader ends the run by unwinding.
struct NestingLevel {
    NestingLevel() { g_run.unwrapDepth++; }
    ~NestingLevel() { g_run.unwrapDepth--; }
};

// A DER length at `at`: short form, or 0x81 to 0x84 followed by that many
// big-endian bytes. False when it is another form or not inside the buffer.
bool derLength(const uint8_t* base, uint64_t size, uint64_t at, uint64_t* length, uint64_t* contentAt) {
    if (!fits(size, at, 1)) return false;
    uint8_t form = base[at];
    if (form < 0x80) {
        *length = form;
        *contentAt = at + 1;
        return true;
    }
    unsigned n = form & 0x7F;
    if (n < 1 || n > 4 || !fits(size, at + 1, n)) return false;
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | base[at + 1 + i];
    *length = v;
    *contentAt = at + 1 + n;
    return true;
}

Outcome failed(const char* why, uint64_t fileSize) {
    fprintf(stderr, "IM4P: %s (container of %llu bytes)\n", why, (unsigned long long)fileSize);
    return handledWith(1);
}

Outcome unwrap(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern) {
    printf("%s%s%s: Apple IM4P (DER) container ", red(), fileName, reset());
    int32_t nestedType = 0;
    const char* nestedDescription = nullptr;
    const uint8_t* nestedHdr =
        detectImageType(base + (fileSize < kNestedFrom ? fileSize : kNestedFrom), remainingFrom(fileSize, kNestedFrom),
                        &nestedType, &nestedDescription);

    if (!hasBytes(base, fileSize, 0, "\x30\x84", 2)) {
        // Another header form: the nested reader finds its data by itself
        // (its lines follow on the same line).
        return readImage(base, fileSize, nestedHdr, nestedType, extractName, findPattern);
    }
    if (!fits(fileSize, kDescriptionAt, 0)) {
        printf("\n");
        return failed("too short for its type tag", fileSize);
    }
    uint64_t L = be32(base + kSequenceLengthAt);
    char tag[5] = "????";
    if (base[kTypeTagAt] == 0x16) memcpy(tag, base + kTypeTagAt + 2, 4);
    if (L == fileSize - 6)
        printf("Tag: %s\n", tag);
    else
        printf("Tag: %s, Size: %lld (0x%llx/0x%llx)\n", tag, (long long)L, (unsigned long long)L,
               (unsigned long long)fileSize);

    // The description (an IA5String, or another string type) is stepped over
    // by its length; a container without one has its payload right here.
    uint64_t payloadTag = kDescriptionAt;
    if (fits(fileSize, kDescriptionAt, 1) && base[kDescriptionAt] != 0x04) {
        uint64_t d = 0, textAt = 0;
        if (!derLength(base, fileSize, kDescriptionAt + 1, &d, &textAt))
            return failed("the description's length cannot be read", fileSize);
        payloadTag = satAdd(textAt, d);
    }
    if (!fits(fileSize, payloadTag, 1)) return failed("the payload's tag lies past the end", fileSize);
    if (base[payloadTag] != 0x04) {
        fprintf(stderr, "IM4P: no payload (OCTET STRING) at 0x%llx\n", (unsigned long long)payloadTag);
        return handledWith(1);
    }
    uint64_t P = 0, payloadAt = 0;
    if (!derLength(base, fileSize, payloadTag + 1, &P, &payloadAt))
        return failed("the payload's length cannot be read", fileSize);
    uint64_t there = remainingFrom(fileSize, payloadAt);
    if (P > there) {
        fprintf(stderr, "%sWarning: IM4P payload of %llu bytes runs past the end of the file; using the %llu bytes there%s\n",
                warnPrefix(), (unsigned long long)P, (unsigned long long)there, reset());
        P = there;
    }
    // The payload is named here; what is in it is the nested reader's to tell.
    Component payload = makeComponent(tag, payloadAt, P);
    if (nestedType != 0 && nestedDescription) payload.format = nestedDescription;
    reportComponent(payload);
    return readImage(base + payloadAt, P, nestedHdr, nestedType, extractName, findPattern);
}

}  // namespace

Outcome readIM4P(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern) {
    if (g_run.unwrapDepth >= kMaxNesting) {
        fprintf(stderr, "IM4P: containers nested more than %d deep; not unwrapped further\n", kMaxNesting);
        return handledWith(1);
    }
    NestingLevel level;
    return unwrap(base, fileSize, extractName, findPattern);
}

// ---- bvx2 (LZFSE) ----

namespace {

const bool kHaveLZFSE =
#ifdef TARVOK_LZFSE
    true;
#else
    false;
#endif

// The one place that decodes LZFSE: bytes decoded into `room`, 0 on failure.
uint64_t decodeLZFSE(const uint8_t* source, uint64_t sourceLength, uint8_t* room, uint64_t roomLength) {
#ifdef TARVOK_LZFSE
    return lzfse_decode_buffer(room, roomLength, source, sourceLength, nullptr);
#else
    (void)source, (void)sourceLength, (void)room, (void)roomLength;
    return 0;
#endif
}

const uint64_t kBVX2Room = 0x8000000;  // 128 MiB

}  // namespace

std::string bvx2OutputName(const char* inputName) {
    std::string name = std::string(inputName ? inputName : "") + ".decompressed";
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

Outcome handleBVX2(const uint8_t* base, uint64_t fileSize, const char* extractName, const char* findPattern) {
    fprintf(stderr, "%s%s%s: BVX2 (lzfse)\n", red(), fileName, reset());
    if (!kHaveLZFSE) {
        fprintf(stderr, "Tarvok was built without LZFSE support\n");
        return handledWith(1);
    }
    if (!extractName && !findPattern) return handledWith(0);
    const uint8_t* start = bmhmemmem(base, fileSize < 80 ? fileSize : 80, (const uint8_t*)"bvx2", 4);
    if (!start) {
        fprintf(stderr, "No bvx2 block within the first 80 bytes; nothing to decode\n");
        return handledWith(1);
    }
    std::unique_ptr<uint8_t[]> room(new (std::nothrow) uint8_t[kBVX2Room]);
    if (!room) {
        fprintf(stderr, "Unable to allocate memory for decompression!\n");
        return handledWith(1);
    }
    uint64_t decoded = decodeLZFSE(start, fileSize - (uint64_t)(start - base), room.get(), kBVX2Room);
    if (decoded == 0) {
        fprintf(stderr, "LZFSE decoding failed\n");
        return handledWith(1);
    }
    bool cut = decoded == kBVX2Room;
    if (cut) fprintf(stderr, "LZFSE output fills the 128 MiB room; what follows is cut off\n");
    if (extractName) {
        std::string name = bvx2OutputName(fileName);
        // Written unchanged (no guessing at LZMA portions).
        Component stream = makeComponent(name, (uint64_t)(start - base), fileSize - (uint64_t)(start - base));
        stream.format = "LZFSE";
        if (!writeOutputFile(name.c_str(), room.get(), decoded, 0666, kOutRenameExisting, &stream.path)) {
            reportWrite(stream, false, "");
            return handledWith(-1);
        }
        stream.fate = Fate::Written;
        reportComponent(stream, stdout, "\t%sExtracted to %s/%s%s\n", cyan(), "extracted", name.c_str(), reset());
    } else {
        doFind(room.get(), decoded, findPattern);
    }
    return handledWith(cut ? 1 : 0);
}
