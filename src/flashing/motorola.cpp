// Motorola bootloader images ("SINGLE_N_LONELY"): a 256-byte file header,
// then entries of a 256-byte header and a data area of whole 4096-byte pages.
#include "flashing/flashing.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "decompress/portion.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>
#include <string>

static const uint64_t kHeaderBytes = 256;
static const uint64_t kPage = 4096;

Outcome handleSnL(const uint8_t* base, uint64_t fileSize, int extractFlag) {
    bool broken = false;
    // Files of 256 bytes or fewer hold no entry header and are handled with 0.
    if (base && fileSize >= 257) {
        for (uint64_t offset = kHeaderBytes; offset < fileSize;) {
            if (!fits(fileSize, offset, kHeaderBytes)) {
                fflush(stdout);
                fprintf(stderr, "Entry header at 0x%llx runs past the end of the file (%llu bytes)\n",
                        (unsigned long long)offset, (unsigned long long)fileSize);
                broken = true;
                break;
            }
            const uint8_t* e = base + offset;
            // An entry header has a 248-byte name followed by the 32-bit data size at 248. The
            // data starts right after the 256-byte header.
            std::string name = fieldText(e, 248);
            uint32_t size = le32(e + 248);
            printf("%s (%d bytes)", name.c_str(), (int)size);
            // Only data lying wholly inside the file is extracted. Data cut short is refused when
            // extracting, and only listed otherwise.
            bool inside = fits(fileSize, offset + kHeaderBytes, size);
            Component c = makeComponent(name, offset + kHeaderBytes, size);
            if (inside && extractFlag) {
                std::string path;
                // Not written: the output layer said why.
                if (!reportWrite(c, extractPortion(base, offset + kHeaderBytes, size, name.c_str(), 0, &path) == 0, path))
                    broken = true;
            } else {
                if (!inside && extractFlag) c.fate = Fate::Refused, c.reason = "runs past the end of the file";
                reportComponent(c);
            }
            printf("\n");
            // Data cut short marks the run as failed, but the walk still moves on by the declared
            // area. That next offset usually lies past the end, which ends the loop.
            if (!inside) {
                fflush(stdout);
                fprintf(stderr, "%s: %u bytes at 0x%llx run past the end of the file (%llu bytes)%s\n", name.c_str(),
                        size, (unsigned long long)(offset + kHeaderBytes), (unsigned long long)fileSize,
                        extractFlag ? "; not extracted" : "");
                broken = true;
            }
            // At least one page; 64-bit sums, so every step moves forward.
            uint64_t area = size < kPage ? kPage : ((uint64_t)size + kPage - 1) / kPage * kPage;
            // For example, sizes of 0, 4096 and 5000 give areas of 4096, 4096 and 8192. The next
            // header then lands at offset + 256 + area.
            offset += kHeaderBytes + area;
        }
    }
    return handledWith(broken ? 1 : 0);
}
