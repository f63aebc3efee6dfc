// Android boot images (header versions 0 to 4), vendor boot images,
// bootloader images and standalone vbmeta images.
#include "android/android.h"
#include "core/sha1.h"
#include "decompress/decompress.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "decompress/portion.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Every boot header field of versions 0 to 2 lies in the first 1660 bytes; the
// reader also looks at the version-2 DTB size (offset 1648) for later versions.
static const uint64_t kBootHeaderBytes = 1660;
// Byte counts that a vendor boot header of version 3, or of version 4, needs before its fields can
// be read; each version-4 ramdisk table entry takes 108 bytes.
static const uint64_t kVendorHeaderV3 = 2112;
static const uint64_t kVendorHeaderV4 = 2128;
static const uint64_t kVendorTableEntry = 108;
static const uint64_t kVbmetaFieldsEnd = 176;  // release string at 128, 48 bytes

// Big-endian magic of a flattened device tree, used to find trees concatenated after the first.
static const uint8_t kFdtMagic[4] = {0xd0, 0x0d, 0xfe, 0xed};

static bool isDebug() { return g_run.debug; }

// A failure is recorded by the output layer and reported by the writes that follow.
static void makeExtractedDir() { (void)makeOutputDirectory(""); }

// Saves a compressed kernel stream as found, mode 0600. Silent on failure.
static bool saveStream(const char* name, const uint8_t* data, uint64_t length) {
    std::string as;
    // The name the file was actually written under comes back in `as`, and reportWrite records it
    // with the component; the result of reportWrite is what the caller sees.
    bool written = writeOutputFile(name, data, length, 0600, kOutDefault, &as);
    return reportWrite(componentAt(name, data, length), written, as);
}

// Finds the first compression signature inside the kernel and hands the
// stream from there to its decoder.
static int decompressKernel(const uint8_t* kernel, int32_t kernelSize) {
    static const char kNoSignature[] = "Can't find GZ, LZO *or* LZ4 signature here... won't decompress\n";
    // The size arrives as int32_t, so a kernel size of 2^31 or more arrives negative and is
    // treated like an empty kernel; the output directory is still made.
    if (kernelSize <= 0) {
        makeExtractedDir();
        fputs(kNoSignature, stderr);
        return 0;
    }
    // Every offset with at least two bytes left is tried, the 4-byte magics only when four bytes
    // remain; the first offset that matches any signature wins, and the stream from there to the
    // kernel's end goes to the decoder.
    for (int32_t i = 0; kernelSize - i >= 2; i++) {
        const uint8_t* p = kernel + i;
        int32_t left = kernelSize - i;
        bool four = left >= 4;
        if (four && memcmp(p, "\x02\x21\x4c\x18", 4) == 0) {
            fprintf(stderr, "Found LZ4 (legacy) Magic at offset %d\n", i);
            makeExtractedDir();
            // Both the legacy and the frame LZ4 magics go to the same decoder, and its status is
            // returned.
            return handleLZ4(p, (uint64_t)left, "kernel.decompressed").status;
        }
        if (four && memcmp(p, "\x04\x22\x4d\x18", 4) == 0) {
            fprintf(stderr, "Found LZ4 Magic at offset %d\n", i);
            makeExtractedDir();
            return handleLZ4(p, (uint64_t)left, "kernel.decompressed").status;
        }
        if (p[0] == 0x1f && p[1] == 0x8b) {
            fprintf(stderr, "Found GZ Magic at offset %d\n", i);
            makeExtractedDir();
            // The raw gzip stream is saved first; if that save fails, 1 is returned without
            // decoding.
            if (!saveStream("kernelimage.gz", p, (uint64_t)left)) return 1;
            return handleGZ(p, (uint64_t)left, "extract").status;
        }
        if (four && memcmp(p, "\x89\x4c\x5a\x4f", 4) == 0) {
            fprintf(stderr, "Found LZO Magic at offset %d\n", i);
            makeExtractedDir();
            // An LZO stream is only saved, not decoded, so the result depends on the save alone.
            return saveStream("kernelimage.lzo", p, (uint64_t)left) ? 0 : 1;
        }
    }
    // When no signature is found the result is still 0: an undecodable kernel is not an error of
    // the image.
    makeExtractedDir();
    fputs(kNoSignature, stderr);
    return 0;
}

// One row of the verbose layout table. Headers of version 3 and later carry
// no load addresses (the vendor boot image does), so their column shows "-".
static void printPartRow(const char* format, const char* formatNoAddress, bool hasAddress, uint64_t at,
                         uint32_t size, uint64_t pages, uint32_t address) {
    if (hasAddress)
        printf(format, (unsigned)at, (int)size, (int)pages, address);
    else
        printf(formatNoAddress, (unsigned)at, (int)size, (int)pages);
}

static void checkAvbFooter(const uint8_t* base, uint64_t fileSize) {
    // The footer is the last 64 bytes, so the caller must pass at least 64 bytes: "AVBf",
    // big-endian versions at 4 and 8, the vbmeta offset at 20 and its size at 28.
    const uint8_t* footer = base + fileSize - 64;
    if (memcmp(footer, "AVBf", 4) != 0) return;
    bool debug = isDebug();
    if (debug) fprintf(stderr, "Found AVB Footer version %d.%d ", (int)be32(footer + 4), (int)be32(footer + 8));
    uint64_t vbmetaOffset = be64(footer + 20);
    uint64_t vbmetaSize = be64(footer + 28);
    if (debug)
        fprintf(stderr, "pointing to an AVB block of 0x%llx bytes  @0x%llx", (unsigned long long)vbmetaSize,
                (unsigned long long)vbmetaOffset);
    // An offset past the end stops the check; one that equals the file size passes here, and the
    // magic test below then decides.
    if (vbmetaOffset > fileSize) {
        if (debug) fprintf(stderr, ", which is outside this file image! Is it truncated?\n");
        return;
    }
    if (hasBytes(base, fileSize, vbmetaOffset, "AVB0", 4)) {
        if (debug) fprintf(stderr, "\n");
        if (g_Verbose) {
            printf("AVB0       (@0x%06llx):\t%-6llu\n", (unsigned long long)vbmetaOffset,
                   (unsigned long long)vbmetaSize);
            printf("AVBf       (@0x%06llx):\n", (unsigned long long)(fileSize - 64));
        }
    } else if (debug) {
        char got[4];
        // Bytes past the end of the file are shown as '.', so the message never reads beyond the
        // buffer.
        for (int i = 0; i < 4; i++) got[i] = vbmetaOffset + i < fileSize ? (char)base[vbmetaOffset + i] : '.';
        fprintf(stderr, ", but AVB_MAGIC was not found! (expected %s, got %c%c%c%c)\n", "AVB0", got[0], got[1],
                got[2], got[3]);
    }
}

Outcome handleAndroidBootImg(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, const char* extractName) {
    (void)hdr;
    // All 1660 bytes are required before any field is read, even for version 3 and later, whose
    // header is shorter.
    if (!base || fileSize < kBootHeaderBytes) {
        fprintf(stderr, "Boot image header truncated: the file has %llu bytes, the header needs %llu\n",
                (unsigned long long)fileSize, (unsigned long long)kBootHeaderBytes);
        return handledWith(1);
    }
    uint32_t version = le32(base + 40);
    bool legacy = version < 3;  // versions 0 to 2 share one header layout
    // The OS version is at 44 for versions 0 to 2 and at 16 later; bits 25 and up give the major,
    // bits 18 to 24 the minor, bits 4 to 10 the year minus 2000, and bits 0 to 3 the month, so
    // 0x16000153 prints "11.0 Patch Level 2021-3".
    uint32_t osVersion = le32(base + (legacy ? 44 : 16));
    printf("%s%s%s: Android Boot image v%d for OS ver 0x%x (%d.%d Patch Level %d-%d)", red(), fileName, reset(),
           (int)version, osVersion, (int)((int32_t)osVersion >> 25), (int)((osVersion >> 18) & 0x7F),
           (int)(((osVersion >> 4) & 0x7F) + 2000), (int)(osVersion & 0xF));
    // Only versions 1 and 2 store their header size, at 1644.
    if (version == 1 || version == 2) printf("(%d byte header)", (int)le32(base + 1644));
    printf("\n");

    uint32_t kernelSize = le32(base + 8);
    // The ramdisk size moved from 16 to 12 in version 3, and the page size is the field at 36 only
    // before version 3; from version 3 it is fixed at 4096.
    uint32_t ramdiskSize = le32(base + (legacy ? 16 : 12));
    uint32_t secondSize = le32(base + 24);
    uint64_t page = legacy ? le32(base + 36) : 4096;
    // Every offset below is a page count times the page size, and pagesOf divides by it, so a zero
    // page leaves no layout to compute.
    if (page == 0) {
        fprintf(stderr, "Page size is 0: the layout of this boot image cannot be computed\n");
        return handledWith(1);
    }
    uint64_t K = pagesOf(kernelSize, page), R = pagesOf(ramdiskSize, page), S = pagesOf(secondSize, page);
    uint32_t dtbSize = le32(base + 1648);
    // The layout is the header page, then the kernel, ramdisk and second stage, each rounded up to
    // whole pages; with a 2048-byte page, a 5000-byte kernel (3 pages) and nothing else, trees
    // start at 4 × 2048 = 8192.
    uint64_t dtStart = (1 + K + R + S) * page;

    if (g_Verbose) {
        printf("Part                      \tSize      \tPages\t  Addr\n");
        printPartRow("Kernel     (@0x%07x):   \t%-8d\t%-5d\t0x%x\n", "Kernel     (@0x%07x):   \t%-8d\t%-5d\t-\n",
                     legacy, page, kernelSize, K, le32(base + 12));
        printPartRow("Ramdisk    (@0x%07x):  \t%-8d\t%-5d\t0x%x\n", "Ramdisk    (@0x%07x):  \t%-8d\t%-5d\t-\n",
                     legacy, (1 + K) * page, ramdiskSize, R, le32(base + 20));
        if (secondSize) {
            if (legacy)
                printf("Secondary:\t%-8d\t%-5d\t0x%x\n", (int)secondSize, (int)S, le32(base + 28));
            else
                printf("Secondary:\t%-8d\t%-5d\t-\n", (int)secondSize, (int)S);
        }
    }
    if (legacy) {
        if (g_Verbose)
            printf("Device Tree(@0x%07x):  \t%8d\t%-5d\t0x%llx\n", (unsigned)dtStart, (int)dtbSize,
                   (int)pagesOf(dtbSize, page), (unsigned long long)le64(base + 1652));
        // The recovery DTBO/ACPIO size at 1632 exists only in versions 1 and 2, but it is read for
        // every legacy version.
        uint32_t recovery = le32(base + 1632);
        if (recovery) printf("Recovery DTBO/ACPIO: %d\n", (int)recovery);
    } else if (version >= 4 && g_Verbose) {
        // The boot signature of version 4 follows the kernel and ramdisk on 4096-byte pages.
        printf("Boot signature: %d bytes @0x%x\n", (int)le32(base + 1580), (unsigned)((1 + K + R) * 4096));
    }

    // The listing only finds the trees; the extraction below writes them once
    // (writing here too would give every tree a second, "_" copy).
    const int extractFlag = 0;
    // Only legacy images with a DTB size list trees here; handleDT returns where the trees end, or
    // 0 when it found none.
    if (legacy && dtbSize) {
        uint64_t end = handleDT(base, fileSize, dtStart, fileSize, extractFlag);
        // Trees that end before the file does lead to a search for more: each tree whose magic
        // sits where the last one ended is listed, and the loop stops as soon as a call makes no
        // progress.
        if (end != 0 && end < fileSize) {
            if (isDebug())
                fprintf(stderr, "Warning: DT ends 0x%x, but filesize is 0x%llx - looking further\n", (unsigned)end,
                        (unsigned long long)fileSize);
            // Trees concatenated after the first one.
            while (hasBytes(base, fileSize, end, kFdtMagic, 4)) {
                uint64_t next = handleDT(base, fileSize, end, fileSize, extractFlag);
                if (next <= end) break;
                end = next;
            }
            // The SEANDROIDENFORCE marker is looked for at the next page boundary after the trees.
            end = (end + page - 1) / page * page;
            if (hasBytes(base, fileSize, end, "SEANDROIDENFORCE", 16))
                fprintf(stderr, "Found SEANDROIDENFORCE@0x%x\n", (unsigned)end);
        }
        checkAvbFooter(base, fileSize);
    }

    if (legacy) {
        if (g_Verbose) {
            printf("Tags:       0x%x\n", le32(base + 32));
            printf("Flash Page Size: %d bytes\n", (int)page);
            printf("ID: ");
            for (int i = 0; i < 8; i++) printf("%x", le32(base + 576 + 4 * i));
        }
        // The id is checked as the digest of the header itself, id zeroed.
        uint8_t copy[kBootHeaderBytes];
        // The header is copied so that its 32-byte id at 576 can be zeroed; the SHA-1 of the whole
        // 1660 bytes is compared with the id's first 20 bytes, and only a match is reported.
        memcpy(copy, base, sizeof copy);
        memset(copy + 576, 0, 32);
        uint8_t digest[20];
        sha1(copy, sizeof copy, digest);
        if (memcmp(digest, base + 576, 20) == 0) printf("SHA-1 correct\n");
        printf("\n");
        if (g_Verbose) printf("Name:    %s\n", fieldText(base + 48, 16).c_str());
    }
    // The command line is 512 bytes at 64 for versions 0 to 2 and 1536 bytes at 44 later.
    if (g_Verbose) printf("CmdLine: %s\n", (legacy ? fieldText(base + 64, 512) : fieldText(base + 44, 1536)).c_str());

    if (extractName) {
        // The kernel must lie inside the file before anything is written.
        if (page + kernelSize > fileSize) {
            fprintf(stderr, "error: Kernel size (%d) would exceed file size (%lld)\n", (int)kernelSize,
                    (long long)fileSize);
            return handledWith(1);
        }
        // Flushing first keeps this listing on stdout ahead of what the decoder prints.
        fflush(stdout);
        // The signature search may stop at bytes that only look like a stream,
        // so a kernel that does not decode is no failure of the image; a write
        // that fails is (the output layer records it).
        (void)decompressKernel(base + page, (int32_t)kernelSize);
        int status = 0;
        // Parts are written whatever name is given; each is reported with its fate.
        auto writePart = [&](uint64_t at, uint64_t size, const char* name) {
            std::string path;
            bool written = extractPortion(base, at, size, name, 0, &path) == 0;
            reportWrite(makeComponent(name, at, size), written, path);
            if (!written) status = 1;
        };
        writePart(page, kernelSize, "kernel");
        uint64_t ramdiskAt = (1 + K) * page;
        // The ramdisk is bounds-checked only after the kernel has been written, so an out-of-range
        // ramdisk returns 1 with the kernel already on disk.
        if (ramdiskAt + ramdiskSize > fileSize) {
            fprintf(stderr, "error: Ramdisk size (%d) would exceed file size (%lld)\n", (int)ramdiskSize,
                    (long long)fileSize);
            return handledWith(1);
        }
        if (ramdiskSize == 0)
            fprintf(stderr, "No Ramdisk\n");
        else
            writePart(ramdiskAt, ramdiskSize, "ramdisk");
        // With a DTB size, trees are extracted from the DT start to the end of the file; without
        // one, only the kernel's own bytes are searched for an appended tree. An unwritten tree
        // sets the status through the pointer.
        if (dtbSize) {
            printf("Searching for DT at 0x%x\n", (unsigned)dtStart);
            (void)handleDT(base, fileSize, dtStart, fileSize, 1, &status);
        } else {
            (void)handleDT(base, fileSize, page, page + kernelSize, 1, &status);  // a tree appended to the kernel
        }
        if (secondSize) {
            // The second stage follows the ramdisk pages.
            uint64_t secondAt = (1 + K + R) * page;
            if (secondAt + secondSize > fileSize) {
                fprintf(stderr, "error: Second stage size (%d) would exceed file size (%lld)\n", (int)secondSize,
                        (long long)fileSize);
                return handledWith(1);
            }
            writePart(secondAt, secondSize, "second");
        }
        return handledWith(status);
    }
    return handledWith(0);
}

// Writes one section of a vendor boot image; false (reported) when it does
// not lie inside the file or cannot be written.
static bool writeVendorPart(const uint8_t* base, uint64_t fileSize, uint64_t at, uint64_t size, const std::string& name) {
    Component c = makeComponent(name, at, size);
    // A part that does not fit is recorded as refused, and a part that cannot be written as
    // failed, so the report tells bad layout apart from write errors.
    if (!fits(fileSize, at, size)) {
        c.fate = Fate::Refused;
        c.reason = "runs past the end of the file";
        reportComponent(c, stderr, "%s (%llu bytes at 0x%llx) runs past the end of the file (%llu bytes); not extracted\n",
                        name.c_str(), (unsigned long long)size, (unsigned long long)at, (unsigned long long)fileSize);
        return false;
    }
    // kOutRenameExisting keeps an earlier part of the same name, and c.path receives the name
    // actually used.
    if (!writeOutputFile(name.c_str(), base + at, size, 0666, kOutRenameExisting, &c.path)) {
        c.fate = Fate::Failed;
        c.reason = "not written";
        reportComponent(c);
        return false;
    }
    // The line names the file as written: a second part of the same name is "_name".
    c.fate = Fate::Written;
    reportComponent(c, stderr, "Extracted %s (%llu bytes)\n", c.path.c_str(), (unsigned long long)size);
    return true;
}

// Extraction writes everything, whatever name is given: the vendor ramdisks
// (each entry of the version 4 table by its name, else the one ramdisk), the
// DTB and the bootconfig.
static int extractVendorBoot(const uint8_t* base, uint64_t fileSize, uint32_t version, uint64_t headerPages) {
    // The page size is at 12, the vendor ramdisk size at 24 and the DTB size at 2100; the ramdisk
    // starts right after the header pages, and the DTB after the ramdisk pages.
    uint32_t page = le32(base + 12), ramdiskSize = le32(base + 24), dtbSize = le32(base + 2100);
    if (page == 0) {
        fprintf(stderr, "Page size is 0: the layout of this vendor boot image cannot be computed\n");
        return 1;
    }
    uint64_t ramdiskAt = headerPages * page;
    uint64_t dtbAt = ramdiskAt + pagesOf(ramdiskSize, page) * page;
    bool ok = true;
    // Version-4 entries sit after the DTB pages at 108-byte steps: size at +0, offset at +4, and a
    // 32-byte name at +12; each offset is relative to the vendor ramdisk section.
    if (version == 4 && le32(base + 2116) > 0) {
        uint32_t count = le32(base + 2116);
        uint64_t tableAt = dtbAt + pagesOf(dtbSize, page) * page;
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* e = base + tableAt + (uint64_t)i * kVendorTableEntry;  // inside: checked by the listing
            uint32_t size = le32(e), offset = le32(e + 4);
            std::string name = fieldText(e + 12, 32);
            if (name.empty()) name = "vendor_ramdisk_" + std::to_string(i);
            // An entry must lie wholly inside the ramdisk section's declared size; the sum is done
            // in 64 bits, so offset plus size cannot wrap.
            if ((uint64_t)offset + size > ramdiskSize) {
                fprintf(stderr, "Ramdisk table entry %u (%s) lies outside the vendor ramdisk section; not extracted\n", i,
                        name.c_str());
                ok = false;
                continue;
            }
            // The write comes before `&& ok`, so an earlier failure never skips the later parts.
            ok = writeVendorPart(base, fileSize, ramdiskAt + offset, size, name) && ok;
        }
    } else {
        ok = writeVendorPart(base, fileSize, ramdiskAt, ramdiskSize, "vendor_ramdisk");
    }
    if (dtbSize) ok = writeVendorPart(base, fileSize, dtbAt, dtbSize, "dtb") && ok;
    if (version == 4 && le32(base + 2124)) {
        uint64_t tableAt = dtbAt + pagesOf(dtbSize, page) * page;
        // The bootconfig follows the table, whose size (at 2112) is rounded up to pages; its own
        // size is at 2124.
        uint64_t bootconfigAt = tableAt + pagesOf(le32(base + 2112), page) * page;
        ok = writeVendorPart(base, fileSize, bootconfigAt, le32(base + 2124), "bootconfig") && ok;
    }
    return ok ? 0 : 1;
}

Outcome handleVendorBootImg(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, const char* extractName) {
    (void)hdr;
    // The version at 8 decides how many header bytes are needed; every version other than 4 is
    // measured against the version-3 size.
    uint32_t version = base && fileSize >= 12 ? le32(base + 8) : 0;
    uint64_t need = version == 4 ? kVendorHeaderV4 : kVendorHeaderV3;
    if (!base || fileSize < need) {
        fprintf(stderr, "Vendor boot image header truncated: the file has %llu bytes, the header needs %llu\n",
                (unsigned long long)fileSize, (unsigned long long)need);
        return handledWith(1);
    }
    uint32_t page = le32(base + 12);
    uint32_t ramdiskSize = le32(base + 24);
    uint32_t dtbSize = le32(base + 2100);
    printf("Vendor boot image version %d detected (%d bytes)\n", (int)version, (int)le32(base + 2096));
    printf("Page Size: 0x%x\n", page);
    printf("Kernel loaded to: 0x%x, Ramdisk loaded to 0x%x\n", le32(base + 16), le32(base + 20));
    printf("Vendor ramdisk: %d bytes\n", (int)ramdiskSize);
    printf("Name: %s\n", fieldText(base + 2080, 16).c_str());
    printf("Tags: @0x%x\n", le32(base + 2076));
    printf("DTB: %d bytes loaded to 0x%llx\n", (int)dtbSize, (unsigned long long)le64(base + 2104));
    printf("Cmdline: %s\n", fieldText(base + 28, 2048).c_str());

    // The header takes as many pages as it needs (two of 2048 bytes).
    uint64_t H = page ? pagesOf(need, page) : 1;
    // The table is located with the same page arithmetic as in extraction; the entry-size field is
    // printed, but entries are read at fixed 108-byte steps.
    if (version == 4) {
        uint32_t tableSize = le32(base + 2112);
        uint32_t count = le32(base + 2116);
        uint32_t entrySize = le32(base + 2120);
        uint32_t bootconfigSize = le32(base + 2124);
        if (page == 0) {
            fflush(stdout);
            fprintf(stderr, "Page size is 0: the ramdisk table of this vendor boot image cannot be located\n");
            return handledWith(1);
        }
        uint64_t R = pagesOf(ramdiskSize, page), D = pagesOf(dtbSize, page), T = pagesOf(tableSize, page);
        uint64_t tableAt = (H + R + D) * page;
        printf("Ramdisk table - %d entries x %d bytes, (%d bytes total)\n", (int)count, (int)entrySize,
               (int)tableSize);
        for (uint32_t i = 0; i < count; i++) {
            uint64_t at = tableAt + (uint64_t)i * kVendorTableEntry;
            // Every entry is checked against the file here before it is read; extraction later
            // reads the same entries relying on this check, because it only runs after this
            // listing.
            if (!fits(fileSize, at, kVendorTableEntry)) {
                fflush(stdout);
                fprintf(stderr, "Ramdisk table entry %u at 0x%llx runs past the end of the file (%llu bytes)\n", i,
                        (unsigned long long)at, (unsigned long long)fileSize);
                return handledWith(1);
            }
            const uint8_t* e = base + at;
            printf("%d: %s (Type: %d, 0x%x bytes @0x%x)\n", (int)i, fieldText(e + 12, 32).c_str(), (int)le32(e + 8),
                   le32(e), le32(e + 4));
        }
        uint64_t bootconfigAt = (H + R + D + T) * page;
        printf("Boot Config: %d\n", (int)bootconfigSize);
        // The bootconfig must fit inside the file before it is printed as text.
        if (bootconfigSize && !fits(fileSize, bootconfigAt, bootconfigSize)) {
            fflush(stdout);
            fprintf(stderr, "Boot config (%u bytes at 0x%llx) runs past the end of the file (%llu bytes)\n",
                    bootconfigSize, (unsigned long long)bootconfigAt, (unsigned long long)fileSize);
            return handledWith(1);
        }
        printf("%s\n", bootconfigSize ? fieldText(base + bootconfigAt, bootconfigSize).c_str() : "");
    }
    if (extractName) return handledWith(extractVendorBoot(base, fileSize, version, H));
    return handledWith(0);
}

Outcome handleBootLoaderImg(const uint8_t* base, uint64_t fileSize, const uint8_t* hdr, const char* extractName) {
    (void)hdr;
    printf("Boot loader detected\n");
    if (!base || fileSize < 20) {
        fflush(stdout);
        fprintf(stderr, "Boot loader image truncated: the file has %llu bytes, the header needs 20\n",
                (unsigned long long)fileSize);
        return handledWith(1);
    }
    // The 20-byte header holds the image count at 8, the first image's offset at 12 and the
    // declared total at 16; 68-byte entries follow, each a 64-byte name and a u32 size.
    uint32_t count = le32(base + 8);
    uint32_t first = le32(base + 12);
    uint32_t total = le32(base + 16);
    printf("%d images detected, starting at offset 0x%x. Size: %d bytes\n", (int)count, first, (int)total);
    // The count is widened before multiplying, so even 0xFFFFFFFF entries cannot wrap the size
    // check.
    if (!fits(fileSize, 20, (uint64_t)count * 68)) {
        fflush(stdout);
        fprintf(stderr, "Boot loader image truncated: its %u entries need %llu bytes, the file has %llu\n", count,
                (unsigned long long)(20 + (uint64_t)count * 68), (unsigned long long)fileSize);
        return handledWith(1);
    }
    // Images lie end to end from `first`: with first 0x400 and sizes 100 and 200, they start at
    // 0x400 and 0x464.
    uint64_t at = first, sum = 0;
    bool outside = false;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = base + 20 + (uint64_t)i * 68;
        std::string name = fieldText(e, 64);
        uint32_t size = le32(e + 64);
        Component c = makeComponent(name, at, size);
        printf("Image: %d\tSize: %7d bytes\t%s\n", (int)i, (int)size, name.c_str());
        // An image past the end is refused only when extracting, and is still listed; `at`
        // advances regardless, so the images after it keep their places.
        if (!fits(fileSize, at, size)) {
            fflush(stdout);
            if (extractName) c.fate = Fate::Refused, c.reason = "runs past the end of the file";
            reportComponent(c, stderr, "Image %u (%s): %u bytes at 0x%llx run past the end of the file (%llu bytes)%s\n", i,
                            name.c_str(), size, (unsigned long long)at, (unsigned long long)fileSize,
                            extractName ? "; not extracted" : "");
            outside = true;
        } else if (extractName) {
            std::string path;
            // Not written: reported by the output layer.
            if (!reportWrite(c, extractPortion(base, at, size, name.c_str(), 0, &path) == 0, path)) outside = true;
        } else {
            reportComponent(c);
        }
        at += size;
        sum += size;
    }
    // A mismatch with the declared total only warns; it does not change the status.
    if (sum != total) {
        fflush(stdout);
        fprintf(stderr, "Warning: Total mismatches reported bootloader size\n");
    }
    return handledWith(outside ? 1 : 0);
}

Outcome handleAVB(const uint8_t* base, uint64_t fileSize) {
    if (!base) return handledWith(1);
    // The fields are big-endian, and the release string is the last of them; only a listing is
    // printed, and nothing is extracted.
    if (fileSize < kVbmetaFieldsEnd) {
        fprintf(stderr, "vbmeta image truncated: the file has %llu bytes, its header fields need %llu\n",
                (unsigned long long)fileSize, (unsigned long long)kVbmetaFieldsEnd);
        return handledWith(1);
    }
    printf("%s%s%s: Android Verified Boot image, version %d.%d, Release String %s\n", red(), fileName, reset(),
           (int)be32(base + 4), (int)be32(base + 8), fieldText(base + 128, 48).c_str());
    return handledWith(0);
}
