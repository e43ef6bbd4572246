// The LAN status command's answer on arbitrary text: the status text stays terminated and the
// update state is one of its three values.
#include "core/works.h"
#include "settings/lan.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Works* w = [] {
        auto* works = new Works();
        InitGlobalVar(works);
        return works;
    }();
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in)
        return 0;
    ParseLanStatus(w, in);
    fclose(in);
    if (strnlen(w->lanText, sizeof w->lanText) == sizeof w->lanText || w->swUpdateAvailable.load() > 2)
        __builtin_trap();
    return 0;
}
