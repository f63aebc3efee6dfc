// The table of named UEFI GUIDs (firmware files, FBPT partition types).
#pragma once
#include <cstddef>
#include <cstdint>

// The name of the first entry whose GUID text equals `guidText` ignoring
// case, or nullptr; its flag bits 0 and 1 where asked.
const char* isWellKnownGUID(const char* guidText, int* bit0 = nullptr, int* bit1 = nullptr);
