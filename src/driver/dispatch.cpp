// Dispatch: search and range requests first, then one handler per type code.
#include "android/android.h"
#include "apple/apple.h"
#include "archive/archive.h"
#include "decompress/decompress.h"
#include "driver/driver.h"
#include "firmware/firmware.h"
#include "vendor/vendor.h"

#include <cstdio>

// Chooses what runs for one detected image: a search request, then a byte-range request, then the
// handler for typeCode. Several handlers' results are folded so that only -1 passes through and
// any other value becomes 0.
int handleImage(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, int32_t typeCode,
                const char* extractName, const char* findPattern) {
    // A search pattern takes precedence over an extract name and over the detected type; the
    // status is 0 whenever doFind returns.
    if (findPattern) {
        doFind(base, fileSize, findPattern);
        return 0;
    }
    // Any extract name beginning with the digit 0, as in 0x100-0x200, is a byte range and skips
    // the type handler entirely.
    if (extractName && extractName[0] == '0') return doExtract(base, fileSize, extractName);
    // Handlers taking an int flag learn only whether extraction was asked for, not the name.
    int extractFlag = extractName ? 1 : 0;
    // Positions found by a search lie inside the buffer; what remains from there.
    uint64_t fromHdr = hdr && hdr >= base && hdr <= base + fileSize ? fileSize - (uint64_t)(hdr - base) : 0;

    switch (typeCode) {
    case 1: return handleAndroidBootImg(base, fileSize, hdr, extractName);
    case 2: return handleBootLoaderImg(base, fileSize, hdr, extractName);
    // The fold: -1 keeps its value for the caller, while any other result, positive or negative,
    // is reported as 0.
    case 3: { int rc = handleVendorBootImg(base, fileSize, hdr, extractName); return rc == -1 ? -1 : 0; }
    case 5: return doSuper(base, fileSize, extractName, nullptr);
    case 6: return handleAVB(base, fileSize);
    case 7: return handlePE(base, fileSize, hdr);
    case 8: return handleCrAu(base, fileSize, extractName);
    case 12: return handleDTBO(base, fileSize, extractName);
    case 15:  // the end offset of the table is not a status
        handleDT(base, fileSize, 0, fileSize, extractFlag);
        return 0;
    case 16: { int rc = handleTZAR(base, fileSize, extractName); return rc == -1 ? -1 : 0; }
    case 17: { int rc = handleTA(base, fileSize, extractName); return rc == -1 ? -1 : 0; }
    case 18: return handleFTAB(base, fileSize, extractName);
    case 19: { int rc = handleSymCache(base, fileSize); return rc == -1 ? -1 : 0; }
    case 30: { int rc = handleMediatekFile(base, fileSize, extractFlag); return rc == -1 ? -1 : 0; }
    // Detected ELF gets no handler: it prints a line and returns -1, the same as an unknown code.
    case 40:
        printf("ELF!\n");
        return -1;
    case 42: return handleSnL(base, fileSize, extractFlag);
    case 43: { int rc = handleUnisocPac(base, fileSize, extractName); return rc == -1 ? -1 : 0; }
    case 44: return handleDHTB(base, fileSize, extractName);
    case 100: return handleEXT(base, fileSize);
    case 101:
        fprintf(stderr, "Huawei EROFS (not handled yet)\n");
        return 0;
    case 102: { int rc = handleAPFS_raw(base, fileSize); return rc == -1 ? -1 : 0; }
    case 111: return handleZipFile(base, fileSize, extractName);
    case 200: return handleFBPK(base, fileSize, extractName, nullptr);
    case 201: { int rc = handleFBPT(base, fileSize); return rc == -1 ? -1 : 0; }
    case 204: { int rc = handleSamsungTOC(base, fileSize, extractName); return rc == -1 ? -1 : 0; }
    case 222: return handleBZ2(base, fileSize, extractName);
    case 333: return handleGZ(base, fileSize, extractName);
    case 444: return handleLZ4(base, fileSize, extractName);
    // Legacy LZ4 is decoded from the magic found in the first 32 bytes. With the magic at offset 8
    // of a 100-byte input, handleLZ4 gets hdr and 92 bytes; a missing or out-of-buffer hdr gives
    // length 0.
    case 445: return handleLZ4(hdr, fromHdr, extractName);
    case 446: { int rc = handleZstandard(base, fileSize, extractName); return rc == -1 ? -1 : 0; }
    case 555: return handleXZ(base, fileSize, extractName);
    case 666: return handleTar(base, fileSize, extractName);
    case 700:
        printf("CPIO Archive\n");
        return 0;
    case 751: return handleIM4P(base, fileSize, extractName, nullptr);
    case 777: return handle7Zip(base, fileSize);
    case 778: return handleAR(base, fileSize, extractName);
    case 888: return handlePBZX(base, fileSize, extractName);
    case 998: { int rc = handleRAR(base, fileSize, extractName); return rc == -1 ? -1 : 0; }
    case 999: { int rc = handleXAR(base, fileSize); return rc == -1 ? -1 : 0; }
    case 1111:
    case 1112: { int rc = handleAAYAA(base, fileSize); return rc == -1 ? -1 : 0; }
    case 1200: { int rc = handleRPM(base, fileSize); return rc == -1 ? -1 : 0; }
    case 1212: return handleBUNDle(base, fileSize, extractName);
    case 2222: return handleBVX2(base, fileSize, extractName, nullptr);
    case 5000:
        printf("LLVM BitCode (not handled... yet)\n");
        return 0;
    case 10000: { int rc = handleZowie(base, fileSize, extractName); return rc == -1 ? -1 : 0; }
    // Codes that detection returns but that have no case here, such as 0, 4, 13 and 41, end with
    // -1.
    default: return -1;
    }
}
