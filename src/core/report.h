// The component report: every reader tells what it found through one call,
// reportComponent(). The call prints the reader's own text line exactly as
// given (printf style) and records the component for machine-readable output
// and for the checks that a run which wrote nothing does not say it did.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class Fate {
    Listed,   // named in a listing, nothing asked of it
    Written,  // written whole as `path` (below extracted)
    Refused,  // not written: its name, size or place was refused (`reason`)
    Failed,   // writing or decoding it failed (`reason`)
    Skipped,  // not selected by the extract argument
};

struct Component {
    std::string name;     // as the container names it
    uint64_t offset = 0;  // in the input (0 when it has none)
    uint64_t size = 0;    // bytes as stored
    std::string format;   // what was found inside it ("" when not looked at)
    Fate fate = Fate::Listed;
    std::string path;     // for Written: the path below extracted; for Failed, the
                          // part written before the failure, when it is left there
    std::string reason;   // for Refused and Failed
    int depth = 0;        // nesting level (recursive extraction)
};

// A component as found: listed, nothing asked of it yet.
inline Component makeComponent(const std::string& name, uint64_t offset, uint64_t size) {
    Component c;
    c.name = name;
    c.offset = offset;
    c.size = size;
    return c;
}

// Records `c`; then, when `format` is not null, prints it to `stream` with the
// arguments, byte for byte as a plain fprintf would.
void reportComponent(const Component& c, FILE* stream = nullptr, const char* format = nullptr, ...)
    __attribute__((format(printf, 3, 4)));

// A component at `data`: its offset is where `data` lies in the input span
// (0 when outside it).
Component componentAt(const std::string& name, const uint8_t* data, uint64_t size);

// Records `c` as Written at `path` when `written`, else as Failed (the
// output layer has said why); prints nothing. Returns `written`.
bool reportWrite(Component c, bool written, const std::string& path);

// What this run has reported so far (g_run.components; cleared by resetRunState()).
const std::vector<Component>& reportedComponents();
const char* fateName(Fate fate);
