// plotter.txt's reader on arbitrary text: rows that cannot be read keep their values, and every
// row read stays within what the spectrum editor allows, with no offset that is not finite.
#include "core/works.h"
#include "settings/sidefiles.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* w = new Works();
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in)
        return 0;
    InitPlotterTab(w, 0, 10, 10, 0.0);
    ParsePlotterText(w, in);
    fclose(in);
    for (const auto& r : w->plotTable)
        if (!std::isfinite(r.offset) || r.offset < kPlotOffsetMin || r.refLevel < kPlotLevelMin ||
            r.refLevel > kPlotLevelMax || r.refPos < kPlotPosMin || r.refPos > kPlotPosMax ||
            r.pointDiv < kPlotDivMin || r.pointDiv > kPlotDivMax)
            __builtin_trap();
    return 0;
}
