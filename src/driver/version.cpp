// --version: the program's version and the libraries it runs with, as each
// library reports itself (and the headers it was built against, where those
// differ).
#include "driver/driver.h"

#include <brotli/decode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <string>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

#ifndef TARVOK_VERSION
#define TARVOK_VERSION "unknown"
#endif

namespace {

void line(FILE* out, const char* name, const std::string& running, const std::string& built) {
    fprintf(out, "  %-10s %s", name, running.c_str());
    if (!built.empty() && built != running) fprintf(out, " (built against %s)", built.c_str());
    fprintf(out, "\n");
}

// Brotli and xxHash give numbers: major, minor and patch packed.
std::string brotliVersion(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 12) & 0xFFF) + "." + std::to_string(v & 0xFFF);
}
std::string xxhashVersion(unsigned v) {
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
}

}  // namespace

void printVersion(FILE* out) {
    fprintf(out, "tarvok %s\n", TARVOK_VERSION);
    fprintf(out, "Libraries:\n");
    line(out, "zlib", zlibVersion(), ZLIB_VERSION);
    std::string bz = BZ2_bzlibVersion();
    line(out, "bzip2", bz.substr(0, bz.find(',')), "");
    line(out, "liblzma", lzma_version_string(), LZMA_VERSION_STRING);
    line(out, "lz4", LZ4_versionString(), LZ4_VERSION_STRING);
    line(out, "zstd", ZSTD_versionString(), ZSTD_VERSION_STRING);
    line(out, "brotli", brotliVersion(BrotliDecoderVersion()), "");
    line(out, "libcrypto", OpenSSL_version(OPENSSL_VERSION), OPENSSL_VERSION_TEXT);
    line(out, "xxhash", xxhashVersion(XXH_versionNumber()), xxhashVersion(XXH_VERSION_NUMBER));
    line(out, "libsparse", "Android libsparse (it reports no version)", "");
#ifdef TARVOK_LZFSE
    line(out, "lzfse", "built in", "");
#endif
}
