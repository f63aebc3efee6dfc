// The progress line: redrawn in place with a carriage return, cleared at the end.
#include "core/progress.h"

#include <cstdio>
#include <unistd.h>

namespace {

void draw(Progress* p) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p->start).count();
    uint64_t done = p->done.load();
    // Percent is done*100/total, capped at 100 when shown, and a total of 0 shows 100. For
    // example, 250 of 1000 bytes gives 25.
    unsigned percent = p->total ? (unsigned)(done * 100 / p->total) : 100;
    // This is millions of bytes per second since progressStart: 50,000,000 bytes after 2 s shows
    // 25.0 MB/s.
    double rate = seconds > 0 ? (double)done / seconds / 1e6 : 0;
    fprintf(stderr, "\r%s: %3u%% %.1f MB/s", p->what.c_str(), percent > 100 ? 100 : percent, rate);
    fflush(stderr);
}

}  // namespace

void progressStart(Progress* p, const std::string& what, uint64_t total) {
    // When descriptor 2 is not a terminal, progressAdd and progressEnd return at once and nothing
    // is ever drawn.
    p->on = isatty(2) == 1;
    p->what = what;
    p->total = total;
    p->done = 0;
    p->start = p->last = std::chrono::steady_clock::now();
    if (p->on) draw(p);
}

void progressAdd(Progress* p, uint64_t bytes) {
    p->done += bytes;
    if (!p->on) return;
    // A thread that finds another one drawing skips its redraw instead of waiting, and its bytes
    // are already counted.
    std::unique_lock<std::mutex> lock(p->drawing, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto now = std::chrono::steady_clock::now();
    if (now - p->last < std::chrono::milliseconds(100)) return;
    p->last = now;
    draw(p);
}

void progressEnd(Progress* p) {
    if (!p->on) return;
    std::lock_guard<std::mutex> lock(p->drawing);
    // A carriage return followed by erase-to-end-of-line leaves the line blank for later messages.
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    p->on = false;
}
