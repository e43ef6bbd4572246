// The board temperature command's answer on arbitrary text: a reading is taken only when finite.
#include "system/maint.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in)
        return 0;
    float cpu = 40.0f, gpu = 41.0f;
    ParseMyTemp(in, &cpu, &gpu);
    fclose(in);
    if (!std::isfinite(cpu) || !std::isfinite(gpu))
        __builtin_trap();
    return 0;
}
