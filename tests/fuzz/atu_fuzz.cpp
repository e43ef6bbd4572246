// A tune memory file: read, recall and store at frequencies across the grid, save, and read the
// saved file again, which must give the same table.
#include "fuzz/fuzz_support.h"
#include "settings/tunemem.h"

#include "core/works.h"

#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    fuzzWriteFile("/opt/set/atu_ant2_b3.txt", data, size);
    auto w = std::make_unique<Works>();
    InitGlobalVar(w.get());
    LoadTabAtu(w.get(), 3, 1);
    for (const TuneMemRec& r : w->tuneMem[1])
        if (r.valid > 1 || r.mode > 3 || r.L < 0 || r.L > 511 || r.C < 0 || r.C > 511)
            fuzzFail("record out of range", "");
    for (int32_t f : {0, 1801000, 14200000, 54000000, 60000000, 2147483647, -1}) {
        w->freqHz = f;
        LoadTuneFromMEM(w.get(), 1);
    }
    auto copy = std::make_unique<TuneMemRec[]>(kTuneSlots);
    memcpy(copy.get(), w->tuneMem[1], sizeof w->tuneMem[1]);
    if (SaveTabAtu(w.get(), 3, 1) != 0)
        fuzzFail("tune memory file not written", "");
    LoadTabAtu(w.get(), 3, 1);
    for (int s = 0; s < kTuneSlots; ++s) {
        const TuneMemRec &a = copy[s], &b = w->tuneMem[1][s];
        // Empty slots are not written; what they held besides the flag does not come back.
        if (a.valid != b.valid || (a.valid && (a.mode != b.mode || a.L != b.L || a.C != b.C)))
            fuzzFail("tune memory reads back differently", std::to_string(s));
    }
    return 0;
}
