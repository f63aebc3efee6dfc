// Archives.
#pragma once
#include <cstdint>
#include <string>

#include "core/inputpass.h"
#include "core/outcome.h"

Outcome handleTar(const uint8_t* base, uint64_t fileSize, const char* extractName);
char typeFlagToChar(char flag);
// A tar header without a magic (v7): its checksum and fields are right.
bool looksLikeOldTar(const uint8_t* base, uint64_t size);
// Nine-character permission text of the last three octal digits.
std::string modeToText(const char* modeText);

Outcome handleZipFile(const uint8_t* base, uint64_t fileSize, const char* extractName);
// A zip that starts somewhere inside the input, at its first local header,
// the magic looked for in the driver's one pass over the input (the
// needle's index in it).
int addPartialZipNeedle(InputPass* pass);
[[nodiscard]] Outcome scanPartialZip(const uint8_t* base, uint64_t fileSize, const char* extractName,
                                     const InputPass& pass, int needle);

Outcome handle7Zip(const uint8_t* base, uint64_t fileSize, const char* extractName);
// Value of the 7z number at `bytes`; its length (1 to 9) into `length`.
uint64_t get7ZNumber(const uint8_t* bytes, int* length);

// ar: members listed with -v or extract, written when their name holds the
// extract argument (or it is "all"). -1 to -3 for no buffer, a short one or
// no magic; 1 or 2 for a malformed header; 1 when a member was not written.
[[nodiscard]] Outcome handleAR(const uint8_t* base, uint64_t fileSize, const char* extractName);
// RPM: the lead and the signature header's index entries, listed.
[[nodiscard]] Outcome handleRPM(const uint8_t* base, uint64_t fileSize);
[[nodiscard]] Outcome handleRAR(const uint8_t* base, uint64_t fileSize, const char* extractName);
// 7-Zip (rar false) or RAR v4/v5 members through libarchive: listed with -v,
// written with extract ("all", or the entries whose path holds the name).
// 0, or 1 when an entry could not be read or written (reported).
int listArchiveMembers(const uint8_t* base, uint64_t fileSize, const char* extractName, bool rar);
// XAR: the header and the table of contents, decoded.
[[nodiscard]] Outcome handleXAR(const uint8_t* base, uint64_t fileSize);

// Shared by the archive readers (member.cpp).
// How a member's name is written: a trailing "/" names a directory, a last
// element "." names nothing and is refused.
enum class MemberName { File, Directory, Refused };
MemberName classifyMemberName(const char* name);
// Writes `length` bytes of a member, byte for byte, straight from the input
// in pieces (consumed input pages are given back). A name holding
// LONELY_N_SINGLE gets the portion writer's fixed text. False when not
// written (reported on standard error, nothing left behind); else true, with
// the path written below extracted in `key` when given.
bool writeMember(const char* name, const uint8_t* data, uint64_t length, int mode, std::string* key = nullptr);
