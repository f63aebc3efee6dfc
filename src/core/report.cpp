/*
 * Records what the readers find in the run's component list and builds components from pointers
 * into the input span. reportComponent appends before it checks for a format, so a component is
 * recorded even when nothing is printed. reportWrite marks a component Written or Failed and
 * records it through the same call.
 */
#include "core/report.h"

#include "core/runstate.h"

#include <cstdarg>

void reportComponent(const Component& c, FILE* stream, const char* format, ...) {
    g_run.components.push_back(c);
    if (!format || !stream) return;
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
}

Component componentAt(const std::string& name, const uint8_t* data, uint64_t size) {
    const uint8_t* start = g_run.spanStart;
    // The offset is how far data lies past the span start, with the span's end itself still
    // counted as inside; any pointer outside the span gives 0.
    bool inside = start && data >= start && (uint64_t)(data - start) <= g_run.spanLength;
    return makeComponent(name, inside ? (uint64_t)(data - start) : 0, size);
}

bool reportWrite(Component c, bool written, const std::string& path) {
    c.fate = written ? Fate::Written : Fate::Failed;
    if (written) c.path = path;
    else c.reason = "not written";
    reportComponent(c);
    return written;
}

const std::vector<Component>& reportedComponents() { return g_run.components; }

const char* fateName(Fate fate) {
    switch (fate) {
        case Fate::Listed: return "listed";
        case Fate::Written: return "written";
        case Fate::Refused: return "refused";
        case Fate::Failed: return "failed";
        case Fate::Skipped: return "skipped";
    }
    // Reached only for a value outside the enum, which then reads as listed.
    return "listed";
}
