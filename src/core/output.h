// The one output layer: every file, directory and symbolic link tarvok
// extracts is made here, below ./extracted. Names from the input are made
// safe (leading "/" dropped, ".." and empty names refused, no link followed
// on the way or at the end), and no output of a run replaces another output
// of the same run: a name already written becomes "_name" (and so on).
// Every failure is reported on standard error with the name and the system's
// reason.
#pragma once
#include <cstdint>
#include <string>

enum OutputFlags : unsigned {
    kOutDefault = 0,
    // Also take "_name" when a file of that name exists from before the run.
    kOutRenameExisting = 1,
    // The name may be the extract argument as typed, naming a "/dev"
    // character device or pipe (opened, never created).
    kOutMayBeDevice = 2,
    // Opened for reading too, for formats that check what they wrote.
    kOutReadable = 4,
};

struct OutputFile {
    int fd = -1;
    std::string shown;   // the name as messages show it
    bool failed = false; // a write failed (already reported)
    bool device = false; // a "/dev" device or pipe, or standard output
    std::string key;     // the path below extracted, as opened
    // The bytes the file holds while only outputWriteAt wrote it since it was
    // made; UINT64_MAX once anything else did (outputSetSize then truncates).
    uint64_t end = UINT64_MAX;
};

// Opens (creating, truncating) `name` under extracted with exactly `mode`.
// Returns false after reporting why.
[[nodiscard]] bool openOutput(OutputFile* out, const char* name, int mode, unsigned flags = kOutDefault);
// Standard output itself (descriptor 1, never reopened or truncated).
void useStandardOutput(OutputFile* out);
// Writes at the current end, or at `offset`; in pieces of at most
// 0x7FFFFFFF bytes, retrying short writes. False (reported) on failure.
[[nodiscard]] bool outputWrite(OutputFile* out, const uint8_t* data, uint64_t length);
[[nodiscard]] bool outputWriteAt(OutputFile* out, const uint8_t* data, uint64_t length, uint64_t offset);
// Writes a portion of the input unchanged: copied by the kernel straight from
// the input file where the system can, else in 4 MiB pieces, giving back the
// consumed input pages. Memory does not grow with the portion.
[[nodiscard]] bool outputCopyInput(OutputFile* out, const uint8_t* data, uint64_t length);
// Makes the file `size` bytes long; what was not written reads as zeros (a hole).
// A file already that long is left as it is.
[[nodiscard]] bool outputSetSize(OutputFile* out, uint64_t size);
// Closes; false when any write or the close failed (reported).
[[nodiscard]] bool closeOutput(OutputFile* out);
// Closes and removes a file opened by openOutput, so that an output that
// failed halfway leaves nothing behind (devices are only closed).
void discardOutput(OutputFile* out);
// One whole buffer as one file. `writtenAs`, when given, receives the path
// below extracted the file was written as (the name, or "_name" ...).
[[nodiscard]] bool writeOutputFile(const char* name, const uint8_t* data, uint64_t length, int mode,
                                   unsigned flags = kOutDefault, std::string* writtenAs = nullptr);
// One portion of the input as one file, unchanged (outputCopyInput). False
// when it was not written whole: reported, and errno tells why.
[[nodiscard]] bool writeInputFile(const char* name, const uint8_t* data, uint64_t length, int mode,
                                  unsigned flags = kOutDefault, std::string* writtenAs = nullptr);
// A directory under extracted, with its parents; an existing one is used.
[[nodiscard]] bool makeOutputDirectory(const char* name, int mode = 0755);
// A symbolic link at `name` pointing at `target` (kept as written: no write
// ever goes through a link). Replaces nothing and follows nothing.
// `key`, when given, receives the name the link was made as (below extracted).
[[nodiscard]] bool makeOutputLink(const char* name, const char* target, std::string* key = nullptr);
// Sets the permission bits (`mode` >= 0, directories only) and the
// modification time of `name` below extracted, never through a link (a link's
// own time is set). False after reporting why.
[[nodiscard]] bool setOutputAttributes(const char* name, int mode, int64_t mtime);
// Opens an output of this run (below extracted and the run's prefix) for
// reading, never through a link; -1 when it is not there or not a regular file.
int openOutputForReading(const char* name);
// A hard link at `name` to `existing`, an output of this run (its path below
// extracted, as OutputFile::key gives it). Neither path follows a link; where
// the file system refuses hard links, `name` becomes a copy of `existing`.
// `key`, when given, receives the name the link was made as.
[[nodiscard]] bool makeOutputHardLink(const char* name, const char* existing, std::string* key = nullptr);

// Modes from the input lose their setuid, setgid and sticky bits: only the
// permission bits of `mode` are ever set on anything extracted.
inline int keptModeBits(int mode) { return mode & 0777; }
// The nine-character permission text of `mode` as ls -l shows it, setuid,
// setgid and sticky bits included (s/S, s/S, t/T).
std::string permissionText(unsigned mode);

// Low-level: all of data to fd in pieces of at most 0x7FFFFFFF bytes,
// retrying short writes. 0, or -1 with errno set.
[[nodiscard]] int writeAll(int fd, const uint8_t* data, uint64_t length);
[[nodiscard]] int pwriteAll(int fd, const uint8_t* data, uint64_t length, uint64_t offset);

// True when `name` (as openOutput takes it) names only directories: it ends
// with "/" or ".". False for a name that would be refused.
bool namesOnlyDirectories(const char* name);
