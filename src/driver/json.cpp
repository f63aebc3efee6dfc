// Machine-readable output: one JSON document per input, and the copy of a
// run's standard error that becomes the document's messages.
#include "driver/driver.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Limits on kept messages: at most 1000 lines, each cut to 4096 bytes, and no new line once 256
// KiB are kept; the text passed on to the real error stream is never cut.
const size_t kMaxMessages = 1000;
const size_t kMaxMessageBytes = 4096;
const size_t kMaxAllMessageBytes = 256 * 1024;

// Length of the well-formed UTF-8 sequence at `s` (at most `left` bytes), or
// 0 with `*bad` set to the bytes to replace by one U+FFFD: the longest start
// of a sequence that could still have been valid, as Unicode recommends.
size_t utf8Length(const unsigned char* s, size_t left, size_t* bad) {
    unsigned char c = s[0];
    size_t n;
    // Example: F0 90 41 passes the second byte and fails at the third, so bad is 2, F0 90 become
    // one U+FFFD and 41 is read next; E0 80 fails at once because 80 is below lo, giving bad 1.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    *bad = 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;        // no overlong forms
        if (c == 0xED) hi = 0x9F;        // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;        // nothing past U+10FFFF
    } else return 0;
    for (size_t i = 1; i < n; i++) {
        // A sequence cut off by the end of the text fails at that byte, so a trailing E2 82
        // becomes one replacement covering two bytes.
        bool ok = i < left && s[i] >= (i == 1 ? lo : 0x80) && s[i] <= (i == 1 ? hi : 0xBF);
        if (!ok) {
            *bad = i;
            return 0;
        }
    }
    return n;
}

void appendNumber(std::string& out, uint64_t v) { out += std::to_string(v); }

void appendField(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

// Writes the opening brace and fields but not the closing brace, which appendComponents adds after
// any children; path appears only for written or failed-with-path components, reason only for
// refused or failed ones.
void appendComponentFields(std::string& out, const Component& c) {
    out += '{';
    appendField(out, "name");
    appendJsonString(out, c.name);
    out += ',';
    appendField(out, "offset");
    appendNumber(out, c.offset);
    out += ',';
    appendField(out, "size");
    appendNumber(out, c.size);
    out += ',';
    appendField(out, "format");
    if (c.format.empty()) out += "null";
    else appendJsonString(out, c.format);
    out += ',';
    appendField(out, "fate");
    appendJsonString(out, fateName(c.fate));
    if (c.fate == Fate::Written || (c.fate == Fate::Failed && !c.path.empty())) {
        out += ',';
        appendField(out, "path");
        appendJsonString(out, "extracted/" + c.path);
    }
    if (c.fate == Fate::Refused || c.fate == Fate::Failed) {
        out += ',';
        appendField(out, "reason");
        appendJsonString(out, c.reason);
    }
    out += ',';
    appendField(out, "depth");
    out += std::to_string(c.depth);
}

// The components in report order, each nested below the last one before it
// that is less deep. Written in one pass, without recursion, so any number of
// levels fits.
void appendComponents(std::string& out, const std::vector<Component>& components) {
    struct Open {
        int depth;
        bool hasChildren;
    };
    // Objects whose brace is still open, deepest last; hasChildren says whether a "components"
    // array was opened and must be closed as well.
    std::vector<Open> open;
    bool rootHasChildren = false;
    out += '[';
    auto closeOne = [&]() {
        if (open.back().hasChildren) out += ']';
        out += '}';
        open.pop_back();
    };
    // Equal depth also closes, so siblings never nest. Example: depths 0, 1, 1, 0 for a, b, c, d
    // give [{a,"components":[{b},{c}]},{d}]: b opens a's array, c first closes b, d closes c and
    // then a with its array.
    for (const Component& c : components) {
        while (!open.empty() && open.back().depth >= c.depth) closeOne();
        bool& hasChildren = open.empty() ? rootHasChildren : open.back().hasChildren;
        if (hasChildren) out += ',';
        else if (!open.empty()) out += ",\"components\":[";
        hasChildren = true;
        appendComponentFields(out, c);
        open.push_back(Open{c.depth, false});
    }
    while (!open.empty()) closeOne();
    out += ']';
}

// Colour escapes (ESC [ ... final byte) are dropped from kept messages.
std::string withoutEscapes(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        // An escape without a final byte drops the rest of the line; otherwise i lands on the
        // final byte and the loop's increment passes it, so ESC [ 3 1 m vanishes whole.
        if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
            size_t j = i + 2;
            while (j < line.size() && !((unsigned char)line[j] >= 0x40 && (unsigned char)line[j] <= 0x7E)) j++;
            i = j;
            continue;
        }
        out += line[i];
    }
    return out;
}

struct Kept {
    JsonRun* into;
    size_t bytes = 0;
};

void keepLine(Kept& k, std::string line) {
    JsonRun* r = k.into;
    // Limits are checked before adding, so the total can pass 256 KiB by up to one line; after
    // that every line is dropped and only the flag records it.
    if (r->messages.size() >= kMaxMessages || k.bytes >= kMaxAllMessageBytes) {
        r->messagesTruncated = true;
        return;
    }
    line = withoutEscapes(line);
    if (line.size() > kMaxMessageBytes) {
        line.resize(kMaxMessageBytes);
        r->messagesTruncated = true;
    }
    k.bytes += line.size();
    r->messages.push_back(std::move(line));
}

void copyThrough(int readEnd, int realErr, JsonRun* into) {
    Kept k{into};
    std::string partial;
    bool errOpen = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(readEnd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means every write end of the pipe is closed, which captureStop brings about; any
        // other error also ends the copy.
        if (n <= 0) break;
        // After one failed write, forwarding stops for good, while lines keep being collected.
        if (errOpen && writeAll(realErr, (const uint8_t*)buffer, (uint64_t)n) != 0) errOpen = false;
        for (ssize_t i = 0; i < n; i++) {
            if (buffer[i] == '\n') {
                keepLine(k, std::move(partial));
                partial.clear();
            } else if (partial.size() <= kMaxMessageBytes) {
                partial += buffer[i];
            }
        }
    }
    // A last line without newline is still kept.
    if (!partial.empty()) keepLine(k, std::move(partial));
}

}  // namespace

void appendJsonString(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const unsigned char* s = (const unsigned char*)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    } else {
                        out += (char)c;
                    }
            }
            i++;
            continue;
        }
        size_t bad;
        size_t len = utf8Length(s + i, n - i, &bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for bytes that are not UTF-8
            i += bad;
        } else {
            out.append((const char*)s + i, len);
            i += len;
        }
    }
    out += '"';
}

// Fields come in a fixed order; size and detection offset become null when unknown, and detection
// is null when it never ran.
std::string jsonDocument(const JsonRun& run, const std::vector<Component>& components) {
    std::string out = "{";
    appendField(out, "input");
    appendJsonString(out, run.input);
    out += ',';
    appendField(out, "size");
    if (run.sizeKnown) appendNumber(out, run.size);
    else out += "null";
    out += ',';
    appendField(out, "detection");
    if (run.detectionRan) {
        out += '{';
        appendField(out, "type");
        out += std::to_string(run.detection.typeCode);
        out += ',';
        appendField(out, "description");
        appendJsonString(out, run.detection.description ? run.detection.description : "Unknown");
        out += ',';
        appendField(out, "offset");
        if (run.detection.hdr) appendNumber(out, run.detectionOffset);
        else out += "null";
        out += ',';
        appendField(out, "handled");
        out += run.detection.handled ? "true" : "false";
        out += '}';
    } else {
        out += "null";
    }
    out += ',';
    appendField(out, "components");
    appendComponents(out, components);
    out += ',';
    appendField(out, "messages");
    out += '[';
    for (size_t i = 0; i < run.messages.size(); i++) {
        if (i) out += ',';
        appendJsonString(out, run.messages[i]);
    }
    out += "],";
    appendField(out, "messagesTruncated");
    out += run.messagesTruncated ? "true" : "false";
    out += ',';
    appendField(out, "status");
    out += std::to_string(run.status);
    out += '}';
    return out;
}

bool captureStart(StderrCapture* c, int realErr, JsonRun* into) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Close-on-exec keeps child processes from inheriting pipe ends, which would hold the pipe
    // open and keep the copy thread from seeing end of file.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // Flushing first sends text buffered before the switch to the old destination, not into the
    // pipe.
    fflush(stderr);
    if (dup2(fds[1], 2) < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // Afterwards descriptor 2 is the only write end, so the reader sees end of file as soon as
    // captureStop points descriptor 2 elsewhere.
    close(fds[1]);
    c->readEnd = fds[0];
    c->realErr = realErr;
    c->into = into;
    // The thread reads until end of file, forwarding to realErr and filling into->messages; into
    // must outlive captureStop.
    c->thread = new std::thread(copyThrough, fds[0], realErr, into);
    return true;
}

void captureStop(StderrCapture* c) {
    fflush(stderr);
    dup2(c->realErr, 2);  // the pipe's last writer is gone: the copy ends
    auto* t = (std::thread*)c->thread;
    // Joining must follow the restore, and the read end is closed only after the join because the
    // thread reads it until then.
    t->join();
    delete t;
    close(c->readEnd);
    *c = StderrCapture{};
}
