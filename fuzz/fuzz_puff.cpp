// Feeds arbitrary bytes to the puffer, the huffer and the PUF1 patch applier.
// The first byte picks which; the rest is the input. An applied patch must
// give exactly the size it was asked for.
#include "android/puffin.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The source the patches apply to: three deflates between raw bytes.
static const uint8_t kSource[17] = {0x11, 0x22, 0x63, 0x64, 0x62, 0x66, 0x61, 0x05, 0x00,
                                    0x33, 0x03, 0x00, 0x63, 0x04, 0x00, 0x44, 0x55};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* in = data + 1;
    uint64_t n = size - 1;
    std::string error;
    switch (data[0] % 3) {
    case 0: {
        std::vector<uint8_t> puff, back;
        if (!puffin::puffDeflate(in, n, {0, n * 8}, &puff, &error)) break;
        uint64_t bits = 0;
        puffin::huffPuff(puff.data(), puff.size(), &back, &bits, &error);
        break;
    }
    case 1: {
        std::vector<uint8_t> out;
        uint64_t bits = 0;
        puffin::huffPuff(in, n, &out, &bits, &error);
        if (!error.empty() && out.size()) abort();
        break;
    }
    default: {
        puffin::Source src;
        src.size = sizeof kSource;
        src.read = [](uint64_t offset, uint8_t* out, uint64_t length) {
            if (offset > sizeof kSource || length > sizeof kSource - offset) return false;
            memcpy(out, kSource + offset, length);
            return true;
        };
        src.span = [](uint64_t offset, uint64_t length) -> const uint8_t* {
            return offset <= sizeof kSource && length <= sizeof kSource - offset ? kSource + offset : nullptr;
        };
        // Target size from the patch's own layout, so that applying is reached.
        puffin::PatchHeader h;
        uint64_t target = 22;
        if (puffin::readPatchHeader(in, n, &h, &error) && !h.dst.deflates.empty()) target = h.dst.deflates.back().end() / 8 + 2;
        uint64_t written = 0;
        bool ok = puffin::applyPatch(in, n, src, target,
                                     [&](const uint8_t*, uint64_t length, std::string*) {
                                         written += length;
                                         return written <= (64u << 20);
                                     },
                                     &error);
        if (ok && written != target) abort();
        break;
    }
    }
    return 0;
}
