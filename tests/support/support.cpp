/*
 * Helpers shared by the tests: repeatable pseudo-random bytes, temporary directories removed at
 * exit, file and shell utilities, and a runner that starts the built binary as a child with its
 * three standard streams piped. runIn and runMeasured only fill RunOptions and call runTarvok,
 * which creates a working directory through makeTempDir unless one is given. makeTempDir records
 * every directory it makes so that removeTempDirs can delete them through sh when the process
 * exits. listFiles is how the tests see what a run wrote into its directory.
 */
#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

ByteVec bytesOf(const std::string& s) { return ByteVec(s.begin(), s.end()); }

// A xorshift32 generator keeping the low byte of each state; a zero state would stay zero forever,
// so seed 0 is run as seed 1.
ByteVec randomBytes(size_t n, uint32_t seed) {
    ByteVec v(n);
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        v[i] = (uint8_t)x;
    }
    return v;
}

// A function-local static, built on first call, so the list exists even when a directory is made
// during another object's static initialisation.
static std::vector<std::string>& tempDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

static void removeTempDirs() {
    for (auto& d : tempDirs()) sh("rm -rf '" + d + "'");
}

std::string makeTempDir() {
    // The cleanup is registered while the list is still empty, before any directory has been
    // recorded.
    if (tempDirs().empty()) atexit(removeTempDirs);
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvok-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    tempDirs().push_back(buf.data());
    return buf.data();
}

std::string tarvokBinary() { return TARVOK_BIN; }

RunResult runTarvok(const std::vector<std::string>& args, const RunOptions& o) {
    RunResult r;
    r.dir = o.dir.empty() ? makeTempDir() : o.dir;
    std::string program = o.argv0.empty() ? tarvokBinary() : o.argv0;
    // The peak of tarvok alone: /usr/bin/time is a small process of its own
    // (a child forked from this big test process would count its pages).
    std::string peakDir = o.measureMemory ? makeTempDir() : "";
    // GNU time's %M is the peak resident set in KiB, written to the peak file and not to the
    // child's stderr.
    std::vector<std::string> timed = {"-f", "%M", "-o", peakDir + "/peak", program};

    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0); dup2(outPipe[1], 1); dup2(errPipe[1], 2);
        // Every original pipe end is closed; a stray copy of the stdin write end in the child
        // would keep it from ever seeing end of input.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        if (chdir(r.dir.c_str()) != 0) _exit(126);
        // The environment is replaced, not inherited, so HOME points at the run directory and only
        // the variables named here reach the child.
        std::vector<std::string> envs = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + r.dir};
        for (auto& kv : o.env) envs.push_back(kv.first + "=" + kv.second);
        // Sanitizer settings of the test run carry over to the child.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        static const char kTime[] = "/usr/bin/time";
        if (o.measureMemory) {
            argv.push_back(const_cast<char*>(kTime));
            for (auto& t : timed) argv.push_back(const_cast<char*>(t.c_str()));
        } else {
            argv.push_back(const_cast<char*>(program.c_str()));
        }
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Exit codes 126 and 127 mark a failed chdir or exec; _exit skips destructors and atexit
        // handlers copied from this process.
        execve(o.measureMemory ? kTime : program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent drops the child's ends so that reading reaches end of file once the child exits.
    close(inPipe[0]); close(outPipe[1]); close(errPipe[1]);
    // A non-blocking write lets the loop keep draining output while the child is not reading
    // stdin; a blocking write could deadlock both sides.
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (o.stdinData.empty()) { close(inPipe[1]); inPipe[1] = -1; }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeoutSeconds);
    bool outOpen = true, errOpen = true;
    char buf[65536];
    // The poll set is rebuilt on each pass because streams drop out as they close; the loop ends
    // when both outputs reach end of file.
    while (outOpen || errOpen) {
        struct pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; outIdx = n++; }
        if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; errIdx = n++; }
        if (inPipe[1] >= 0) { fds[n] = {inPipe[1], POLLOUT, 0}; inIdx = n++; }
        // The 200 ms poll timeout makes sure the deadline is checked even while the child is
        // silent.
        int rc = poll(fds, n, 200);
        // On timeout the child is killed and any output still in the pipes is left unread.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.timedOut = true;
            break;
        }
        if (rc <= 0) continue;
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t k = read(outPipe[0], buf, sizeof buf);
            if (k <= 0) outOpen = false; else r.out.append(buf, k);
        }
        if (errIdx >= 0 && fds[errIdx].revents) {
            ssize_t k = read(errPipe[0], buf, sizeof buf);
            if (k <= 0) errOpen = false; else r.err.append(buf, k);
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            // Writes may be partial: written advances by what was accepted, EAGAIN retries, and
            // any other error counts the input as sent so the pipe gets closed.
            ssize_t k = write(inPipe[1], o.stdinData.data() + written, o.stdinData.size() - written);
            if (k > 0) written += k;
            if (k < 0 && errno != EAGAIN) written = o.stdinData.size();
            if (written >= o.stdinData.size()) { close(inPipe[1]); inPipe[1] = -1; }
        }
    }
    if (inPipe[1] >= 0) close(inPipe[1]);
    close(outPipe[0]); close(errPipe[0]);
    int wstatus = 0;
    // Reaps the child in every case, including after a SIGKILL.
    waitpid(pid, &wstatus, 0);
    if (o.measureMemory) {
        ByteVec peak = readFile(peakDir + "/peak");
        // A missing or empty peak file reads as no bytes, so peakKiB becomes 0.
        r.peakKiB = atol(std::string(peak.begin(), peak.end()).c_str());
    }
    // When killed by a signal, status keeps its default of -1 and signal records the signal
    // number.
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    return r;
}

RunResult runMeasured(const std::string& dir, const std::vector<std::string>& args) {
    RunOptions o;
    o.dir = dir;
    o.measureMemory = true;
    return runTarvok(args, o);
}

// GCC defines __SANITIZE_ADDRESS__, while Clang reports AddressSanitizer through __has_feature; a
// compiler with neither counts as measurable.
bool memoryMeasurable() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

RunResult runIn(const std::string& dir, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    RunOptions o;
    o.dir = dir;
    o.env = env;
    return runTarvok(args, o);
}

void writeFile(const std::string& path, const ByteVec& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)data.data(), (std::streamsize)data.size());
    // The stream state is checked after the write, so failing either to open or to write throws.
    if (!f) throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& data) { writeFile(path, bytesOf(data)); }

ByteVec readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // An unreadable or missing file gives the same empty result as an empty file.
    if (!f) return {};
    return ByteVec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

int sh(const std::string& command, const std::string& dir) {
    // The braces run the whole command, even one containing ; or &&, only after cd succeeds.
    std::string full = "cd '" + dir + "' && { " + command + " ; }";
    int rc = system(full.c_str());
    // A shell killed by a signal reports -1 rather than an exit status.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

static void walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    DIR* d = opendir((root + "/" + rel).c_str());
    if (!d) return;
    // A directory that cannot be opened adds nothing; entries that vanish before lstat are
    // skipped.
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        // Symlinks to directories are listed as files, not followed.
        if (S_ISDIR(st.st_mode)) walk(root, r, out);
        else out.push_back(r);
    }
    closedir(d);
}

std::vector<std::string> listFiles(const std::string& dir) {
    std::vector<std::string> out;
    walk(dir, "", out);
    // Sorted because readdir returns entries in no fixed order; a missing directory gives an empty
    // list.
    std::sort(out.begin(), out.end());
    return out;
}
