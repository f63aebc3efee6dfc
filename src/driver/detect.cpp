// Format detection: magic numbers at fixed offsets or in small windows.
// Only the PE and ELF rules search the whole buffer.
#include "driver/driver.h"

namespace {

// One magic tried at offset 0 only. `length` is given rather than taken from the string because
// several magics hold zero bytes, and `code` is the type code the dispatcher switches on.
struct Rule {
    const char* magic;
    size_t length;
    int32_t code;
    const char* description;  // nullptr: stays "Unknown"
};

// Rules 2 to 13, tested in order at offset 0 (rule 12 and 13 carry their zero byte).
const Rule kEarlyRules[] = {
    {"\x28\xB5\x2F\xFD", 4, 446, "Zstandard"},
    {"!<arch>\n", 8, 778, "current ar archive random library"},
    {"\xED\xAB\xEE\xDB", 4, 1200, "Redhat Package Manager File"},
    {"AA", 2, 1111, "Apple Archiver"},
    {"YAA", 3, 1112, "Apple Archiver (YAA)"},
    {"SINGLE_N_LONELY", 15, 42, "Motorola boot loader image"},
    {"ANDROID!", 8, 1, "Android standard boot image"},
    {"DHTB", 4, 44, "DHTB"},
    {"\x42\x00\x50\x00", 4, 43, "Spreadtrum/UniSoc PAC(ket)"},
    {"\x37\x7A\xBC\xAF\x27\x1C", 6, 777, "7-Zip archive"},
    {"\xDE\xC0\x17\x0B\x00", 5, 5000, "LLVM Bitcode"},
    {"IMAGEWTY\x00", 9, 10000, "ZowieBox"},
};

// Rules 15 to 20 at offset 0 (20 is at offset 3 and handled apart).
const Rule kMiddleRules[] = {
    {"VNDRBOOT", 8, 3, nullptr},
    {"BOOTLDR!", 8, 2, "Android boot loader image"},
    {"CrAU", 4, 8, "Android/ChromeOS Auto-Update"},
    {"FBPT", 4, 201, "FBPT (Partition Table)"},
    {"TOC\x00", 4, 204, nullptr},
};

// Rules 26 to 43 at offset 0 (33 has two magics).
const Rule kLateRules[] = {
    {"\x04\x22\x4D\x18", 4, 444, "LZ4"},
    {"\x27\x05\x19\x56", 4, 13, "uBoot"},
    {"BZ", 2, 222, "BZIP2"},
    {"\x1F\x8B", 2, 333, "GZIP"},
    {"xar!", 4, 999, "XAR"},
    {"Rar!", 4, 998, "RAR"},
    {"\xFD" "7zXZ\x00", 6, 555, "XZ"},
    {"\x4D\x21\x52\x00", 4, 16, "Samsung TZAR"},
    {"\xDC\x74\x63\x00", 4, 16, "Samsung TZAR"},
    {"PK\x03\x04", 4, 111, "ZIP"},
    {"\xD7\xB7\xAB\x1E", 4, 12, "DTBO"},
    {"AVB0", 4, 6, "Android Verified Boot signature"},
    {"\x7F\xA5\x54\x41", 4, 17, "Samsung TA"},
    {"DTBH", 4, 15, "Samsung DTBH"},
    {"FBPK", 4, 200, "QCom FPBK"},
    {"\x88\x16\x88\x58", 4, 30, "MTK Image"},
    {"pbzx", 4, 888, "PBZX"},
    {"\x3A\xFF\x26\xED", 4, 4, "Android Sparse Image"},
    {"\xBE\xBA\xAD\xFE", 4, 19, "Darwin symbol cache"},
};

// Searched through the whole of an ELF input; finding it changes only the description, and the
// type code stays 40.
const uint8_t kFFS2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                               0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

// Position of `magic` within the first `window` bytes, or nullptr.
const uint8_t* findInWindow(const uint8_t* base, uint64_t size, uint64_t window, const char* magic, size_t n) {
    // The window is clamped to the input, so a 20-byte input with a 32-byte window is searched
    // over its 20 bytes; the first occurrence is returned.
    return bmhmemmem(base, size < window ? size : window, (const uint8_t*)magic, n);
}

// The first rule in array order whose magic lies at offset 0 wins, so the order inside each table
// is part of detection.
const Rule* matchAt0(const uint8_t* base, uint64_t size, const Rule* rules, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (hasBytes(base, size, 0, rules[i].magic, rules[i].length)) return &rules[i];
    return nullptr;
}

}  // namespace

// Tries the tests in a fixed order and stops at the first hit. Returns where the recognised
// structure lies (offset 0, or the found magic), or nullptr with code 0 and "Unknown" when nothing
// matched.
const uint8_t* detectImageType(const uint8_t* base, uint64_t fileSize, int32_t* typeCode, const char** description) {
    // Without somewhere to put the code, nothing is detected and the description is left
    // untouched.
    if (!typeCode) return nullptr;
    if (description) *description = "Unknown";
    *typeCode = 0;
    if (!base) return nullptr;

    // A null text keeps the "Unknown" set above, and the returned pointer becomes the caller's
    // header.
    auto take = [&](int32_t code, const char* text, const uint8_t* at) {
        *typeCode = code;
        if (description && text) *description = text;
        return at;
    };

    // Checked before every fixed-offset rule and returned at the magic's own position, which the
    // dispatcher uses as the start of the data for code 445.
    if (const uint8_t* at = findInWindow(base, fileSize, 32, "\x02\x21\x4C\x18", 4))
        return take(445, "LZ4 (legacy)", at);
    if (const Rule* r = matchAt0(base, fileSize, kEarlyRules, sizeof kEarlyRules / sizeof *kEarlyRules))
        return take(r->code, r->description, base);
    // The PE signature is searched anywhere in the buffer and becomes the header; an MZ input
    // without one falls through to the later rules.
    if (hasBytes(base, fileSize, 0, "MZ\x00", 3)) {
        if (const uint8_t* pe = bmhmemmem(base, fileSize, (const uint8_t*)"PE\x00\x00", 4)) return take(7, nullptr, pe);
    }
    if (const Rule* r = matchAt0(base, fileSize, kMiddleRules, sizeof kMiddleRules / sizeof *kMiddleRules))
        return take(r->code, r->description, base);
    if (hasBytes(base, fileSize, 3, "MSDOS", 5)) return take(41, "MSDOS/MBR", base);
    if (hasBytes(base, fileSize, 0, "\x7F" "ELF", 4)) {
        bool volume = bmhmemmem(base, fileSize, kFFS2Guid, sizeof kFFS2Guid) != nullptr;
        return take(40, volume ? "ELF + encapsulated UEFI Firmware volume" : "ELF", base);
    }
    if (findInWindow(base, fileSize, 80, "rkosftab", 8)) return take(18, "AAPL RTKit FTAB", base);
    if (const uint8_t* at = findInWindow(base, fileSize, 16, "IM4P", 4)) return take(751, "IMG4 Container", at);
    if (const uint8_t* at = findInWindow(base, fileSize, 80, "DNUB", 4)) return take(1212, "AAPL BNDL", at);
    if (const uint8_t* at = findInWindow(base, fileSize, 80, "bvx2", 4)) return take(2222, "BVX Compressed", at);
    if (const Rule* r = matchAt0(base, fileSize, kLateRules, sizeof kLateRules / sizeof *kLateRules))
        return take(r->code, r->description, base);
    // Offset 257 holds either the six-byte or the eight-byte tar marker, each with its own zero
    // byte at the end.
    if (fileSize >= 257 && (hasBytes(base, fileSize, 257, "ustar\x00", 6) || hasBytes(base, fileSize, 257, "ustar  \x00", 8)))
        return take(666, "POSIX Tar archive", base);
    if (hasBytes(base, fileSize, 0, "070707", 6)) return take(700, "CPIO", base);
    // Only inputs of at least 2049 bytes reach the tests at 1080, at 1024 and within the first 256
    // bytes.
    if (fileSize >= 2049) {
        if (hasBytes(base, fileSize, 1080, "\x53\xEF", 2)) return take(100, "Linux Ext2/3/4/? Filesystem Image", base);
        if (hasBytes(base, fileSize, 1024, "\xE2\xE1\xF5\xE0", 4)) return take(101, "Huawei EROFS Filesystem Image", base);
        if (findInWindow(base, fileSize, 256, "NXSB", 4)) return take(102, nullptr, base);
    }
    // Inputs over 12288 bytes are checked at 4096, then at 8192; otherwise the candidate stays 0,
    // so a 10000-byte input with the marker only at 4096 is not detected.
    uint64_t candidate = 0;
    if (fileSize > 12288) {
        if (hasBytes(base, fileSize, 4096, "gDla", 4)) candidate = 4096;
        else if (hasBytes(base, fileSize, 8192, "gDla", 4)) candidate = 8192;
    }
    if (hasBytes(base, fileSize, candidate, "gDla", 4)) return take(5, nullptr, base + candidate);
    return nullptr;
}
