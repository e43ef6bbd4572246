// The interface file's reader on arbitrary text, and the save's rewrite of what it read.
#include "settings/lan.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in)
        return 0;
    ParseLanParam(in);
    fclose(in);
    // Every address text stays terminated inside its field.
    for (const char* t : {IP, NetMask, Gateway, DNS})
        if (strnlen(t, 32) == 32)
            __builtin_trap();
    char text[32];
    SplitAddrInv(text, IP_v);
    return 0;
}
