// filter.txt: read, choose a filter for frequencies across the range, write it back and read the
// written file again, which must give the same eight rows.
#include "amplifier/automation.h"
#include "fuzz/fuzz_support.h"
#include "settings/banks.h"

#include "core/works.h"

#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    fuzzWriteFile("/opt/set/filter.txt", data, size);
    auto w = std::make_unique<Works>();
    InitGlobalVar(w.get());
    LoadTabFiltri(w.get());
    for (int32_t f : {0, 1800000, 7100000, 14350000, 54000000, -1, 2147483647}) {
        w->freqHz = f;
        SetFilterFromfreq(w.get());
        const unsigned mask = w->filterMask.load();
        if (mask & (mask - 1))
            fuzzFail("more than one filter chosen", std::to_string(mask));
        while (w->cmdQueueOut.load() != w->cmdQueueIn.load())
            w->cmdQueueOut = (w->cmdQueueOut.load() + 1) % 30;
    }
    FilterRow before[kFilterRows];
    memcpy(before, w->filterTable, sizeof before);
    if (SaveTabFiltri(w.get()) != 0)
        fuzzFail("filter.txt not written", "");
    LoadTabFiltri(w.get());
    if (memcmp(before, w->filterTable, sizeof before) != 0)
        fuzzFail("filter.txt read back differs", fuzzReadFile("/opt/set/filter.txt"));
    return 0;
}
