// Protocol Buffers wire decoder: varint, 64-bit and length-delimited fields.
// Groups and 32-bit fields are not supported; a walk that meets one stops,
// since their end cannot be found without a schema.
#include "core/qproto.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The value is built from 7-bit groups, least significant first, while the high bit says more
// bytes follow. For example, 0x96 0x01 gives 0x16 | (1 << 7) = 150 with count 2.
uint64_t decodeVarInt(const uint8_t* bytes, uint64_t available, uint32_t* count) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < 10 && i < available; i++) {
        value |= (uint64_t)(bytes[i] & 0x7F) << (7 * i);
        if (!(bytes[i] & 0x80)) {
            *count = i + 1;
            return value;
        }
    }
    *count = 0;
    return 0;
}

ProtoField* decodeProto(ProtoField* field, const uint8_t* buffer, uint32_t* position, uint32_t limit) {
    uint32_t pos = *position;
    if (pos >= limit) return field;
    bool trace = g_run.proto;

    uint32_t keyLength;
    uint64_t key = decodeVarInt(buffer + pos, limit - pos, &keyLength);
    if (!keyLength) {
        fprintf(stderr, "Protobuf: field key at offset %u runs past the end of the message (%u bytes)\n", pos, limit);
        return nullptr;
    }
    // The key is fieldNum << 3 | wireType, so key 0x12 gives field 2 with wire type 2.
    uint32_t fieldNum = (uint32_t)(key >> 3);
    uint32_t wireType = (uint32_t)(key & 7);
    if (trace)
        fprintf(stderr, "Offset: %d  Buf@pos = (0x%x) - Field #%d, Wire Type: %d\n", (int)pos, (unsigned)key, (int)fieldNum,
                (int)wireType);
    field->fieldNum = fieldNum;
    field->wireType = wireType;
    uint64_t at = (uint64_t)pos + keyLength;  // first byte after the key

    switch (wireType) {
    case 0: {
        uint32_t n;
        // at never exceeds limit, because the key was read within limit - pos bytes, so limit - at
        // cannot wrap.
        uint64_t value = decodeVarInt(buffer + at, limit - at, &n);
        if (!n) {
            fprintf(stderr, "Protobuf: field %u: varint at offset %llu runs past the end of the message (%u bytes)\n",
                    fieldNum, (unsigned long long)at, limit);
            return nullptr;
        }
        if (trace) fprintf(stderr, "Field num %d Val: 0x%llx (%d bytes)\n", (int)fieldNum, (unsigned long long)value, (int)n);
        field->value = value;
        field->data = nullptr;
        *position = (uint32_t)(at + n);
        return field;
    }
    case 2: {
        uint32_t n;
        uint64_t length = decodeVarInt(buffer + at, limit - at, &n);
        // The claimed length is checked against the bytes left after its own varint. A length
        // larger than the rest of the message is refused before any allocation or copy.
        if (!n || length > limit - (at + n)) {
            fprintf(stderr, "Protobuf: field %u at offset %u runs past the end of the message (%u bytes)\n", fieldNum, pos,
                    limit);
            return nullptr;
        }
        // The extra byte holds the terminating NUL, so even a zero-length field gets a one-byte
        // buffer that reads as an empty string.
        uint8_t* copy = (uint8_t*)malloc(length + 1);
        if (!copy) {
            perror("malloc");
            return nullptr;
        }
        if (trace) fprintf(stderr, "Field  num %d Value (%llu bytes): %s\n", (int)fieldNum, (unsigned long long)length, "");
        memcpy(copy, buffer + at + n, length);
        copy[length] = 0;
        // Callers take the length from value rather than from strlen, since the field's bytes may
        // themselves contain NULs.
        field->value = length;
        field->data = copy;
        *position = (uint32_t)(at + n + length);
        if (trace)
            fprintf(stderr, "Field num %d Value (%llu bytes): %s\n", (int)fieldNum, (unsigned long long)length, (char*)copy);
        return field;
    }
    case 1:
        // A fixed 64-bit field is only skipped: its eight bytes are checked to be present, and
        // value stays 0.
        if (8 > limit - at) {
            fprintf(stderr, "Protobuf: field %u at offset %u runs past the end of the message (%u bytes)\n", fieldNum, pos,
                    limit);
            return nullptr;
        }
        field->value = 0;
        field->data = nullptr;
        *position = (uint32_t)(at + 8);
        return field;
    // Any other wire type, 3 to 7, ends the walk with nullptr.
    default:
        printf("%d - Not yet\n", (int)wireType);
        fprintf(stderr, "Protobuf: wire type %u (field %u at offset %u) cannot be skipped - walk stopped\n", wireType,
                fieldNum, pos);
        return nullptr;
    }
}
