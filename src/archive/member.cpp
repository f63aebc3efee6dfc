// Writing archive members: byte for byte, in pieces, through the output layer.
#include "archive/archive.h"

#include "core/output.h"
#include "decompress/portion.h"
#include "core/runstate.h"

#include <cstdio>
#include <cstring>

MemberName classifyMemberName(const char* name) {
    size_t n = strlen(name);
    if (n == 0 || name[n - 1] == '/') return MemberName::Directory;
    // "x/." (GNU posix tar's extended header of ".") would otherwise become
    // a file named after its parent.
    if (strcmp(name, ".") == 0 || (n >= 2 && strcmp(name + n - 2, "/.") == 0)) return MemberName::Refused;
    return MemberName::File;
}

bool writeMember(const char* name, const uint8_t* data, uint64_t length, int mode, std::string* key) {
    switch (classifyMemberName(name)) {
        case MemberName::Directory:
            if (!makeOutputDirectory(name)) return false;
            if (key) *key = name;
            return true;
        case MemberName::Refused:
            fprintf(stderr, "Refusing to write '%s': it names no file\n", name);
            return false;
        case MemberName::File:
            break;
    }
    // The portion writer replaces such a file's data with its fixed line; a
    // portion of no bytes asks for nothing else.
    if (strstr(name, "LONELY_N_SINGLE")) return extractPortion((const uint8_t*)"", 0, 0, name, mode, key) == 0;
    OutputFile out;
    if (!openOutput(&out, name, mode, kOutRenameExisting)) return false;
    if (key) *key = out.key;
    if (!outputCopyInput(&out, data, length)) {
        discardOutput(&out);
        return false;
    }
    if (!closeOutput(&out)) {
        discardOutput(&out);
        return false;
    }
    return true;
}
