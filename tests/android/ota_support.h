// Helpers shared by the partition and OTA tests.
#pragma once
#include "support/support.h"

#include <openssl/evp.h>
#include <string>
#include <vector>

// In a namespace of their own: other test families define helpers of the same names.
namespace ota {

// Protocol Buffers wire-format writer for hand-built messages.
struct Proto {
    ByteVec b;
    static void varintTo(ByteVec& out, uint64_t v) {
        while (v >= 0x80) {
            out.push_back((uint8_t)(v | 0x80));
            v >>= 7;
        }
        out.push_back((uint8_t)v);
    }
    Proto& varint(uint32_t field, uint64_t v) {
        varintTo(b, (uint64_t)field << 3);
        varintTo(b, v);
        return *this;
    }
    Proto& bytes(uint32_t field, const ByteVec& data) {
        varintTo(b, ((uint64_t)field << 3) | 2);
        varintTo(b, data.size());
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    Proto& text(uint32_t field, const std::string& s) { return bytes(field, ByteVec(s.begin(), s.end())); }
    Proto& message(uint32_t field, const Proto& m) { return bytes(field, m.b); }
    Proto& raw(const ByteVec& data) {
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
};

// Runs a compressor such as "bzip2 -c" or "xz -c" over data.
inline ByteVec compressWith(const std::string& command, const ByteVec& data) {
    std::string dir = makeTempDir();
    writeFile(dir + "/in", data);
    if (sh(command + " < in > out", dir) != 0) return {};
    return readFile(dir + "/out");
}

// SHA-256, from the same library the payload checks use.
inline ByteVec sha256Of(const ByteVec& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    return ByteVec(out, out + n);
}

}  // namespace ota
