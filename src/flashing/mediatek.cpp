// MediaTek images: one or more images, each behind a 512-byte header.
#include "flashing/flashing.h"
#include "core/bytes.h"
#include "core/console.h"
#include "core/output.h"
#include "core/report.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

static const uint64_t kHeaderBytes = 512;
static const uint64_t kFieldsEnd = 68;  // the fields read end with the list-end flag
static const uint32_t kExtensionMagic = 0x58891689;

Outcome handleMediatekFile(const uint8_t* base, uint64_t fileSize, int extractFlag) {
    // A null buffer is handled with 0, not as an error.
    if (!base) return handledWith(0);
    int status = 0;  // 1 once an image was not written
    uint64_t offset = 0;
    // Sixteen or fewer bytes left ends the walk quietly. Between 17 and 67 bytes left is reported
    // as a truncated header.
    while (offset + 16 < fileSize) {
        if (!fits(fileSize, offset, kFieldsEnd)) {
            fflush(stdout);
            fprintf(stderr, "MediaTek Image@0x%lx: header truncated (%llu bytes left, %llu needed)\n",
                    (unsigned long)offset, (unsigned long long)(fileSize - offset), (unsigned long long)kFieldsEnd);
            return handledWith(1);
        }
        const uint8_t* h = base + offset;
        // Header fields used: size at 4, a 32-byte name at 8, the load address at 40, the
        // extension magic at 48, the image type at 60, and the list-end flag at 64. The data
        // always starts 512 bytes after the header.
        uint32_t size = le32(h + 4);
        std::string name = fieldText(h + 8, 32);
        printf("MediaTek Image@0x%lx: %s, %d bytes, loaded @0x%x", (unsigned long)offset, name.c_str(), (int)size,
               le32(h + 40));
        // A header without the extension magic ends the walk after its line, keeping the status so
        // far.
        if (le32(h + 48) != kExtensionMagic) {
            printf("(No extension header)");
            return handledWith(status);
        }
        printf(" Image type: %d ", (int)le32(h + 60));
        uint64_t dataAt = offset + kHeaderBytes;
        // For example, a header at 0 with a size of 1000 has its data at 512-1511, and the next
        // header at 1512.
        bool inside = fits(fileSize, dataAt, size);
        Component c = makeComponent(name, dataAt, size);
        // When extraction is off, the image is only reported, even when its data runs past the
        // end.
        if (extractFlag) {
            if (!inside) {
                c.fate = Fate::Refused;
                c.reason = "the data runs past the end of the file";
                reportComponent(c, stdout, " - Extraction failed: %s", c.reason.c_str());
            } else {
                fflush(stdout);
                if (writeOutputFile(name.c_str(), base + dataAt, size, 0644, kOutDefault, &c.path)) {
                    c.fate = Fate::Written;
                    reportComponent(c, stdout, "Extracted");
                } else {
                    c.fate = Fate::Failed;
                    c.reason = strerror(errno);
                    reportComponent(c, stdout, " - Extraction failed: %s", c.reason.c_str());
                    status = 1;
                }
            }
        } else {
            reportComponent(c);
        }
        printf("\n");
        // Data that runs past the end fails the run and stops the walk, whether or not extraction
        // was asked.
        if (!inside) {
            fflush(stdout);
            fprintf(stderr, "MediaTek Image@0x%lx: %u bytes of data at 0x%llx run past the end of the file (%llu bytes)\n",
                    (unsigned long)offset, size, (unsigned long long)dataAt, (unsigned long long)fileSize);
            return handledWith(1);
        }
        // A non-zero list-end flag ends the walk at this image.
        if (le32(h + 64)) return handledWith(status);
        offset = dataAt + size;  // always moves on by at least a header
        if (offset >= fileSize) return handledWith(status);
    }
    return handledWith(status);
}
