// A one-line progress display (name, percent, MB/s) on standard error, only
// when standard error is a terminal: piped and captured output never has it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

struct Progress {
    bool on = false;
    std::string what;
    uint64_t total = 0;
    std::atomic<uint64_t> done{0};
    std::chrono::steady_clock::time_point start, last;
    std::mutex drawing;
};

void progressStart(Progress* p, const std::string& what, uint64_t total);
// Thread-safe; redraws at most ten times a second.
void progressAdd(Progress* p, uint64_t bytes);
// Clears the line.
void progressEnd(Progress* p);
