// Raw scans for inputs no format row took: markers that are not at offset 0,
// or formats told apart by their first words. Each scan lives with its
// format; this file keeps only their order. The first that takes the input
// decides. The scans that look through the whole input share one pass over
// it, run when the first of them is reached.
#include "android/android.h"
#include "archive/archive.h"
#include "driver/driver.h"
#include "firmware/firmware.h"
#include "flashing/flashing.h"
#include "core/inputpass.h"

#include <cstdio>

namespace {

// The one pass over the whole input: the volume GUIDs, the zip local-header
// magic, and whether any byte is not zero.
struct WholeInput {
    InputPass pass;
    VolumeSearch volumes;
    int zip = -1;
};

struct ScanRequest {
    const uint8_t* image;
    uint64_t length;
    const char* extractName;
    int64_t startOffset;  // offset= of the command line: where the image lies in its file
    WholeInput* whole;
};

// The pass stops once the volume scan is settled and either takes the input
// or a zip header was found (which is data, too): no later hit can change
// which scan takes it, nor what that scan reads.
const WholeInput& wholeInput(const ScanRequest& r) {
    WholeInput& w = *r.whole;
    if (w.pass.ran) return w;
    w.volumes = addVolumeNeedles(r.length, &w.pass);
    w.zip = addPartialZipNeedle(&w.pass);
    w.pass.enough = [&w](const InputPass& p) {
        return volumeScanSettled(w.volumes, p) && (volumeScanTakes(w.volumes, p) || p.needles[(size_t)w.zip].first != kNoHit);
    };
    runInputPass(r.image, r.length, &w.pass);
    return w;
}

struct ScanRow {
    const char* name;
    Outcome (*scan)(const ScanRequest&);
};

// Empty: no byte of data at all.
Outcome scanEmpty(const ScanRequest& r) {
    if (wholeInput(r).pass.sawData) return notHandled();
    fprintf(stderr, "%s%s%s: empty\n", red(), fileName, reset());
    return handledWith(0);
}

const ScanRow kScans[] = {
    {"IMGDATA splash table", [](const ScanRequest& r) { return scanImageTable(r.image, r.length); }},
    {"sparse image", [](const ScanRequest& r) { return scanSparseImage(r.image, r.length, r.extractName); }},
    {"Huawei update",
     [](const ScanRequest& r) { return scanHuaweiUpdate(r.image, r.length, r.extractName, r.startOffset); }},
    {"EFI capsule", [](const ScanRequest& r) { return scanSoftwareCapsule(r.image, r.length, r.extractName); }},
    {"firmware volume",
     [](const ScanRequest& r) {
         const WholeInput& w = wholeInput(r);
         return scanFirmwareVolumes(r.image, r.length, r.extractName, w.volumes, w.pass);
     }},
    {"flash partition table",
     [](const ScanRequest& r) { return scanFlashPartitionTable(r.image, r.length, r.extractName); }},
    {"Samsung SBOOT", [](const ScanRequest& r) { return scanSamsungSBoot(r.image, r.length, r.extractName); }},
    {"empty", scanEmpty},
    {"partial zip",
     [](const ScanRequest& r) {
         const WholeInput& w = wholeInput(r);
         return scanPartialZip(r.image, r.length, r.extractName, w.pass, w.zip);
     }},
};

}  // namespace

int runFallbacks(const uint8_t* image, uint64_t length, const FallbackInput& in) {
    WholeInput whole;
    ScanRequest request{image, length, in.extractName, in.startOffset, &whole};
    for (const ScanRow& row : kScans) {
        Outcome o = row.scan(request);
        if (o.handled) return o.status;
    }
    fprintf(stderr, "%s%s%s: not a recognized image. Sorry\n", red(), fileName, reset());
    return 0;
}
