// Protocol Buffers wire-format walker: one field per call, no schema.
#pragma once
#include <cstdint>

// One decoded field. For wire type 2, `data` is a malloc'd copy of the field's
// bytes followed by a NUL; it belongs to the caller (free it).
struct ProtoField {
    uint32_t fieldNum;
    uint32_t wireType;
    uint64_t value;   // varint value (type 0), byte length (type 2), 0 (type 1)
    uint8_t* data;
};

// Decodes the base-128 varint at `bytes`, reading at most `available` bytes.
// `count` receives its length, or 0 when it is not terminated within
// `available` bytes or within the ten bytes a 64-bit varint can take.
uint64_t decodeVarInt(const uint8_t* bytes, uint64_t available, uint32_t* count);

// Decodes the field at buffer + *position of a message of `limit` bytes and
// advances *position past it. A call at or after the limit changes nothing.
// Returns `field`, or nullptr (after a message) when the field runs past the
// limit or has a wire type that cannot be skipped: the walk must stop there.
ProtoField* decodeProto(ProtoField* field, const uint8_t* buffer, uint32_t* position, uint32_t limit);
