// Shared by the EROFS and FAT tests: a source tree compared with what was
// extracted, entry by entry.
#pragma once
#include "support/support.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fsimg {

struct CompareRules {
    bool modes = true;  // permission bits (less setuid/setgid/sticky) must match
    bool mtimes = true; // regular files' modification times must match
    // The mode a file or directory must have when `modes` is off (0: not checked).
    unsigned fileMode = 0, dirMode = 0;
};

// Every path below `root` (directories too), relative, sorted.
inline std::vector<std::string> walk(const std::string& root) {
    std::vector<std::string> out;
    std::function<void(const std::string&)> go = [&](const std::string& rel) {
        DIR* d = opendir((root + "/" + rel).c_str());
        if (!d) return;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = rel.empty() ? name : rel + "/" + name;
            out.push_back(path);
            struct stat st;
            if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) go(path);
        }
        closedir(d);
    };
    go("");
    std::sort(out.begin(), out.end());
    return out;
}

// Differences between the tree at `want` and the one at `got`, one text per
// difference ("" when equal).
inline std::string differences(const std::string& want, const std::string& got, const CompareRules& rules = {}) {
    std::string diff;
    std::vector<std::string> a = walk(want), b = walk(got);
    std::set<std::string> extra(b.begin(), b.end());
    for (const std::string& p : a) {
        extra.erase(p);
        struct stat sa, sb;
        if (lstat((want + "/" + p).c_str(), &sa) != 0) continue;
        if (lstat((got + "/" + p).c_str(), &sb) != 0) {
            diff += "missing: " + p + "\n";
            continue;
        }
        if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
            diff += "type differs: " + p + "\n";
            continue;
        }
        if (S_ISLNK(sa.st_mode)) {
            char ta[4096] = {}, tb[4096] = {};
            if (readlink((want + "/" + p).c_str(), ta, sizeof ta - 1) < 0 ||
                readlink((got + "/" + p).c_str(), tb, sizeof tb - 1) < 0 || std::string(ta) != tb)
                diff += "link target differs: " + p + "\n";
            continue;
        }
        unsigned expected = sa.st_mode & 0777;
        if (!rules.modes) expected = S_ISDIR(sa.st_mode) ? rules.dirMode : rules.fileMode;
        if (expected && (sb.st_mode & 07777) != expected) {
            char text[80];
            snprintf(text, sizeof text, " (%o, want %o)", (unsigned)(sb.st_mode & 07777), expected);
            diff += "mode differs: " + p + text + "\n";
        }
        if (S_ISREG(sa.st_mode)) {
            if (readFile(want + "/" + p) != readFile(got + "/" + p)) diff += "bytes differ: " + p + "\n";
            if (rules.mtimes && sa.st_mtime != sb.st_mtime) diff += "mtime differs: " + p + "\n";
        }
    }
    for (const std::string& p : extra) diff += "extra: " + p + "\n";
    return diff;
}

// True when `listing` has a line that names `path` as its last field (or
// before " -> target").
inline bool listingNames(const std::string& listing, const std::string& path) {
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        size_t arrow = line.find(" -> ");
        std::string head = arrow == std::string::npos ? line : line.substr(0, arrow);
        if (head.size() >= path.size() + 1 && head.compare(head.size() - path.size(), path.size(), path) == 0 &&
            (head[head.size() - path.size() - 1] == ' ' || head[head.size() - path.size() - 1] == '/'))
            return true;
        start = end + 1;
    }
    return false;
}

// Names in `dir` other than `extracted`, the source tree and the inputs
// `known`: writes outside extracted.
inline std::vector<std::string> strayFiles(const std::string& dir, const std::set<std::string>& known) {
    std::vector<std::string> stray;
    DIR* d = opendir(dir.c_str());
    if (!d) return stray;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "extracted" && n != "tree" && !known.count(n)) stray.push_back(n);
    }
    closedir(d);
    return stray;
}

}  // namespace fsimg
