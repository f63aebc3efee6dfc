// Shared test support: a byte-buffer builder for fixtures and a runner that
// executes the built tarvok in a fresh temporary directory.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using ByteVec = std::vector<uint8_t>;

// Fixture builder: append fields in file order.
struct Bytes {
    ByteVec b;
    Bytes& u8(uint8_t v) { b.push_back(v); return *this; }
    Bytes& le16(uint16_t v) { for (int i = 0; i < 2; i++) b.push_back((uint8_t)(v >> (8 * i))); return *this; }
    Bytes& le32(uint32_t v) { for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i))); return *this; }
    Bytes& le64(uint64_t v) { for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i))); return *this; }
    Bytes& be16(uint16_t v) { for (int i = 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i))); return *this; }
    Bytes& be32(uint32_t v) { for (int i = 3; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i))); return *this; }
    Bytes& be64(uint64_t v) { for (int i = 7; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i))); return *this; }
    Bytes& put(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Bytes& put(const ByteVec& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
    Bytes& put(const void* p, size_t n) { auto c = (const uint8_t*)p; b.insert(b.end(), c, c + n); return *this; }
    // Fixed-width text field, zero-padded (cut when longer).
    Bytes& str(const std::string& s, size_t width) { for (size_t i = 0; i < width; i++) b.push_back(i < s.size() ? (uint8_t)s[i] : 0); return *this; }
    Bytes& pad(size_t n, uint8_t v = 0) { b.insert(b.end(), n, v); return *this; }
    // Pad up to an absolute size.
    Bytes& padTo(size_t size, uint8_t v = 0) { if (b.size() < size) b.resize(size, v); return *this; }
    Bytes& alignTo(size_t a, uint8_t v = 0) { while (b.size() % a) b.push_back(v); return *this; }
    // Overwrite at an absolute offset (grows when needed).
    Bytes& setLe32(size_t at, uint32_t v) { if (b.size() < at + 4) b.resize(at + 4); for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i)); return *this; }
    size_t size() const { return b.size(); }
    operator const ByteVec&() const { return b; }
};

ByteVec bytesOf(const std::string& s);
// Deterministic pseudo-random bytes.
ByteVec randomBytes(size_t n, uint32_t seed = 1);

struct RunOptions {
    std::map<std::string, std::string> env;   // added to a minimal environment (PATH, HOME)
    std::string stdinData;
    std::string dir;       // working directory; a fresh temporary one when empty
    std::string argv0;     // program path to run (a symlink such as "lz4"); the built binary when empty
    int timeoutSeconds = 120;
    bool measureMemory = false;  // run under /usr/bin/time: RunResult::peakKiB
};

struct RunResult {
    int status = -1;       // exit status; -1 with signal set when killed
    int signal = 0;        // terminating signal, 0 when it exited
    bool timedOut = false;
    std::string out, err;
    std::string dir;       // working directory it ran in
    long peakKiB = 0;      // peak resident memory of tarvok, with RunOptions::measureMemory
};

// Runs tarvok in `dir` and measures its peak resident memory.
RunResult runMeasured(const std::string& dir, const std::vector<std::string>& args);
// Whether a peak memory figure means anything: not under the sanitizers,
// whose shadow memory is counted too.
bool memoryMeasurable();

// A fresh temporary directory, removed at process exit.
std::string makeTempDir();
std::string tarvokBinary();
RunResult runTarvok(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs tarvok in `dir`, with `env` added to its environment.
RunResult runIn(const std::string& dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeFile(const std::string& path, const ByteVec& data);
void writeFile(const std::string& path, const std::string& data);
ByteVec readFile(const std::string& path);
bool exists(const std::string& path);
// Runs a shell command (for real tools) in `dir`; returns its exit status.
int sh(const std::string& command, const std::string& dir = ".");
// Every regular file below dir, relative paths, sorted.
std::vector<std::string> listFiles(const std::string& dir);
