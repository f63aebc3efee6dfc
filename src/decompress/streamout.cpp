// Shared plumbing of the stream decoders: lazy output, input in pieces.
#include "decompress/streamout.h"
#include "core/report.h"
#include "core/runstate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// The file is opened on first use only. A failure is sticky: later calls return false without
// retrying, and openError keeps errno, or EINVAL when openOutput failed without setting it.
bool streamOpen(StreamOutput* out) {
    if (out->opened || out->failed) return !out->failed;
    errno = 0;
    if (!openOutput(&out->file, out->name.c_str(), out->mode, out->flags)) {
        out->openError = errno ? errno : EINVAL;
        out->failed = true;
        return false;
    }
    out->opened = true;
    return true;
}

bool streamWrite(StreamOutput* out, const uint8_t* data, uint64_t length) {
    // An empty write neither opens the file nor counts as a failure.
    if (length == 0) return !out->failed;
    if (!streamOpen(out)) return false;
    if (!outputWrite(&out->file, data, length)) {
        out->failed = true;
        return false;
    }
    out->written += length;
    return true;
}

bool streamClose(StreamOutput* out) {
    // An output never opened has nothing to close, and its earlier failure decides the result.
    if (!out->opened) return !out->failed;
    out->opened = false;
    if (!closeOutput(&out->file)) out->failed = true;
    return !out->failed;
}

std::string streamWrittenNote(const StreamOutput* out) {
    if (out->written == 0) return "nothing written";
    return std::to_string(out->written) + " bytes written to extracted/" + out->file.shown;
}

// Hands out the next bytes, up to limit, at the feed position and advances fed; 0 once everything
// has been fed.
uint64_t nextPiece(InputFeed* in, const uint8_t** piece, uint64_t limit) {
    uint64_t left = in->size - in->fed;
    uint64_t n = left < limit ? left : limit;
    *piece = in->base + in->fed;
    in->fed += n;
    return n;
}

void releaseConsumed(InputFeed* in, uint64_t consumed) {
    const uint64_t step = 0x400000;  // 4 MiB
    // Pages go back only in steps of at least 4 MiB. Example: released 0 and consumed 3 MiB does
    // nothing; consumed 5 MiB releases those 5 MiB.
    if (consumed <= in->released || consumed - in->released < step) return;
    releaseInputPages(in->base + in->released, consumed - in->released);
    in->released = consumed;
}

// A start at or past the end counts as all zeros.
bool onlyZerosFrom(const InputFeed* in, uint64_t from) {
    for (uint64_t i = from; i < in->size; i++)
        if (in->base[i]) return false;
    return true;
}

// The component of a finished run; `made`: decoded whole and closed. A
// device (or standard output) is no path below extracted: made there, it is
// not reported.
static Component outputComponent(const StreamOutput* out, bool made) {
    Component c = makeComponent(out->name, 0, out->written);
    if (made) {
        c.fate = Fate::Written;
        c.path = out->file.key;
    } else {
        c.fate = Fate::Failed;
        c.reason = out->failed ? "not written" : "does not decode";
    }
    return c;
}

static bool madeOnDevice(const StreamOutput* out, bool made) { return made && (out->file.device || out->file.key.empty()); }

int finishStream(StreamOutput* out, int status) {
    // A successful stream that wrote nothing is still opened here, so an empty file is made.
    if (status == 0 && !streamOpen(out)) status = 1;
    if (!streamClose(out)) status = 1;
    if (!madeOnDevice(out, status == 0)) reportComponent(outputComponent(out, status == 0));
    return status;
}

int finishStreamReporting(StreamOutput* out, int status) {
    // A failed open is seen through openError below, not through this result.
    if (status == 0) streamOpen(out);
    bool closed = streamClose(out);
    if (out->openError || status != 0 || !closed) {
        reportComponent(outputComponent(out, false));
        // The open's errno is returned when there is one; any other failure gives 1.
        return out->openError ? out->openError : 1;
    }
    if (madeOnDevice(out, true)) fprintf(stderr, "Written to %s/%s\n", "extracted", out->file.shown.c_str());
    else reportComponent(outputComponent(out, true), stderr, "Written to %s/%s\n", "extracted", out->file.shown.c_str());
    return 0;
}

// Reports a component by name and size only.
void reportStreamListed(const std::string& name, uint64_t size) { reportComponent(makeComponent(name, 0, size)); }
