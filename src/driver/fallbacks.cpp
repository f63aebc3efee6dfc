// Raw scans for inputs no format row took: markers that are not at offset 0,
// or formats told apart by their first words. Each scan lives with its
// format; this file keeps only their order. The first that takes the input
// decides.
#include "android/android.h"
#include "archive/archive.h"
#include "driver/driver.h"
#include "firmware/firmware.h"
#include "flashing/flashing.h"

#include <cstdio>

namespace {

struct ScanRequest {
    const uint8_t* image;
    uint64_t length;
    const char* extractName;
    int64_t startOffset;  // offset= of the command line: where the image lies in its file
};

struct ScanRow {
    const char* name;
    Outcome (*scan)(const ScanRequest&);
};

// Empty: no byte of data at all (the bytes after the last whole word count too).
Outcome scanEmpty(const ScanRequest& r) {
    bool empty = !holdsData(r.image, r.length);
    for (uint64_t i = r.length / 8 * 8; empty && i < r.length; i++) empty = r.image[i] == 0;
    if (!empty) return notHandled();
    fprintf(stderr, "%s%s%s: empty\n", red(), fileName, reset());
    return handledWith(0);
}

const ScanRow kScans[] = {
    {"IMGDATA splash table", [](const ScanRequest& r) { return scanImageTable(r.image, r.length); }},
    {"sparse image", [](const ScanRequest& r) { return scanSparseImage(r.image, r.length, r.extractName); }},
    {"Huawei update",
     [](const ScanRequest& r) { return scanHuaweiUpdate(r.image, r.length, r.extractName, r.startOffset); }},
    {"EFI capsule", [](const ScanRequest& r) { return scanSoftwareCapsule(r.image, r.length, r.extractName); }},
    {"firmware volume", [](const ScanRequest& r) { return scanFirmwareVolumes(r.image, r.length, r.extractName); }},
    {"flash partition table",
     [](const ScanRequest& r) { return scanFlashPartitionTable(r.image, r.length, r.extractName); }},
    {"Samsung SBOOT", [](const ScanRequest& r) { return scanSamsungSBoot(r.image, r.length, r.extractName); }},
    {"empty", scanEmpty},
    {"partial zip", [](const ScanRequest& r) { return scanPartialZip(r.image, r.length, r.extractName); }},
};

}  // namespace

int runFallbacks(const uint8_t* image, uint64_t length, const FallbackInput& in) {
    ScanRequest request{image, length, in.extractName, in.startOffset};
    for (const ScanRow& row : kScans) {
        Outcome o = row.scan(request);
        if (o.handled) return o.status;
    }
    fprintf(stderr, "%s%s%s: not a recognized image. Sorry\n", red(), fileName, reset());
    return 0;
}
