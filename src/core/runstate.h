// The state of one run: filled once by the driver from the command line and
// the environment, read by every format, cleared by resetRunState().
#pragma once
#include <cstdint>
#include <vector>
#include <set>
#include <string>

#include "core/report.h"

struct RunState {
    const char* fileName = nullptr;   // input path as given; "/dev/stdin" in lz4 mode
    int verbose = 0;                  // 0, 1 (-v), 2 (-vv); a format may raise it for its own listing
    int color = 0;                    // QCOLOR present
    int impersonatingLZ4 = 0;         // started as "lz4"
    int endRunThrows = 0;             // tests and fuzzing: endRun unwinds instead of exiting

    // Environment switches, read once.
    bool debug = false;               // QDEBUG
    bool comp = false;                // QCOMP
    bool proto = false;               // QPROTO
    bool ex = false;                  // EX
    const char* xzSkip = nullptr;     // N
    const char* cmdline = nullptr;    // CMDLINE
    const char* outFile = nullptr;    // OUTFILE
    const char* numBlocks = nullptr;  // NUMBLOCKS
    const char* sourceDir = nullptr;  // SOURCE_DIR: old partition images for incremental OTAs
    const char* threads = nullptr;    // THREADS: worker threads for payload operations

    // The extract argument as typed: the only output name that may be a
    // "/dev" character device or pipe.
    const char* extractArgument = nullptr;

    // The input as mapped (or decoded) and the open file behind it, if any.
    const uint8_t* spanStart = nullptr;
    uint64_t spanLength = 0;
    int spanFd = -1;
    uint64_t spanFileOffset = 0;
    uint64_t inputFileSize = 0;       // from the file's status (0 for standard input)

    // Names (relative to extracted) that this run has written, so that no
    // output replaces another output of the same run.
    std::set<std::string> written;
    // The directory the last output went to (a descriptor opened without
    // following links, and its path below extracted): a run that writes many
    // files into one directory walks the path once. Directories are never
    // replaced during a run, so the descriptor stays the right one.
    int lastDirFd = -1;
    std::string lastDirPart;
    // Where outputs go below extracted ("" for extracted itself): a nested
    // run of recursive extraction writes into NAME.d/.
    std::string outputPrefix;
    // Recursive extraction (-r): bytes the run may still write (shared by
    // every nested run), whether it ran out, and this run's nesting level.
    bool recursive = false;
    uint64_t outputBudget = UINT64_MAX;
    bool budgetSpent = false;
    int depth = 0;
    // Containers a reader is unwrapping inside one another in this run (an
    // IM4P whose payload is an IM4P again ...): bounded, since more is a loop.
    int unwrapDepth = 0;

    // Every component the readers reported (core/report.h).
    std::vector<Component> components;

    // Outputs that failed in this run (open, write, copy, link, close or a
    // refused name), each already reported: a run with any can never end with 0.
    int outputFailures = 0;

    // Bytes that compressed firmware payloads have decoded to in this run.
    uint64_t decodedFirmwareBytes = 0;
};

extern RunState g_run;
// The names the rest of the program knows these by.
inline const char*& fileName = g_run.fileName;
inline int& g_Verbose = g_run.verbose;
inline int& g_Color = g_run.color;
inline int& g_impersonatingLZ4 = g_run.impersonatingLZ4;
inline int& g_endRunThrows = g_run.endRunThrows;

// Thrown by the driver's endRun when endRunThrows is set.
struct RunEnded {
    int status;
};

// Back to a fresh run (state of the previous one dropped).
void resetRunState();
// Reads the environment switches into g_run.
void loadEnvironment();
// The exit status of a result: its low eight bits (-1 ends with 255), but
// never 0 for a failure.
int exitStatusOf(int result);
// The status a run ends with: `status`, or 1 when it is 0 and an output failed.
int finalStatus(int status);
// Called by the output layer for every failure it reports.
void noteOutputFailure();

// The input span, so that output helpers can refuse portions that would reach
// outside it.
void setInputSpan(const uint8_t* start, uint64_t length);
// The open input file behind the span (fd, and the file offset where the span
// starts), for passes that stream the input. Not set for standard input or
// decoded Brotli input.
void setInputFile(int fd, uint64_t spanFileOffset);
// True when `base` lies inside the span and the span's file is known; gives
// the descriptor and the file offset of `base`.
bool inputFileAt(const uint8_t* base, int* fd, uint64_t* fileOffset);
// Gives back whole pages of the input file's mapping that a streaming handler
// has consumed; the mapping is private and never written, so touched-again
// pages come back from the file. Does nothing for other memory.
void releaseInputPages(const uint8_t* data, uint64_t length);
