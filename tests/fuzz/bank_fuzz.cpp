// The antenna file of a bank: read (mode line, rows, sanity pass), band choice, save; a saved
// table read and saved again gives the same text, and every row the automation may use is within
// the ranges the amplifier's commands take.
#include "fuzz/fuzz_support.h"
#include "settings/banks.h"

#include "core/works.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    fuzzWriteFile("/opt/set/antenna_b7.txt", data, size);
    auto w = std::make_unique<Works>();
    InitGlobalVar(w.get());
    const int mode = LoadTabConfig(w.get(), 7);
    if (mode < 0 || mode > 2)
        fuzzFail("interface mode out of range", std::to_string(mode));
    const int n = w->bandCount.load();
    if (n < 0 || n > kBandRows)
        fuzzFail("band count out of range", std::to_string(n));
    for (int i = 0; i < n; ++i) {
        const BandRow& r = w->bandTable[i];
        if (memchr(r.name, 0, sizeof r.name) == nullptr)
            fuzzFail("band name not terminated", std::to_string(i));
        if (r.fStart == 0 || r.fStop == 0)
            fuzzFail("a zero band limit survived the sanity pass", std::to_string(i));
        if (r.operate > 1 || r.antenna > 3 || r.tunerBypass > 1 || r.attenuator > 3 ||
            !std::isfinite(r.tqPower) || r.tqPower < 0 || r.tqPower > 5)
            fuzzFail("band field out of range", std::to_string(i));
    }
    for (int32_t f : {1800000, 14200000, 54000000, 0, -5}) {
        w->freqHz = f;
        const int b = SearchBandaIdx(w.get());
        if (b >= n || b < -1)
            fuzzFail("band index out of the table", std::to_string(b));
    }
    w->ModeWorkIdx = mode;
    if (SaveTabConfig(w.get(), 7) != 0)
        fuzzFail("antenna file not written", "");
    const std::string first = fuzzReadFile("/opt/set/antenna_b7.txt");
    if (LoadTabConfig(w.get(), 7) != mode)
        fuzzFail("mode changed by a save", first);
    SaveTabConfig(w.get(), 7);
    const std::string second = fuzzReadFile("/opt/set/antenna_b7.txt");
    if (first != second)
        fuzzFail("saved table reads back differently", first + "----\n" + second);
    return 0;
}
