// Sample content and real-tool compression for the decompression tests.
#pragma once
#include <gtest/gtest.h>
#include "support/support.h"

#include <string>

// Text that compresses well, then bytes that do not (so that lz4 also
// writes stored blocks).
inline ByteVec sampleContent(size_t lines = 20000, size_t noise = 70000) {
    std::string text;
    for (size_t i = 0; i < lines; i++) text += "line " + std::to_string(i * 7919 % 100003) + " of the sample\n";
    ByteVec v = bytesOf(text);
    ByteVec r = randomBytes(noise, 7);
    v.insert(v.end(), r.begin(), r.end());
    return v;
}

// Runs `command` in a fresh directory holding `data` as "in"; returns "out".
inline ByteVec compressWith(const std::string& command, const ByteVec& data) {
    std::string dir = makeTempDir();
    writeFile(dir + "/in", data);
    EXPECT_EQ(sh(command, dir), 0) << command;
    return readFile(dir + "/out");
}

// Files a run left behind, other than its input.
inline std::vector<std::string> outputs(const std::string& dir, const std::string& input) {
    std::vector<std::string> files;
    for (auto& f : listFiles(dir))
        if (f != input) files.push_back(f);
    return files;
}

inline ByteVec concat(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
