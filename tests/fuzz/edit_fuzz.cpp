// Any sequence of editor keys on any menu entry, and of band-table cell steps, keeps every value
// within what the settings file accepts and the screens can show; version texts of any content
// split without reading past their field.
#include "core/works.h"
#include "screens/edit.h"
#include "screens/pages.h"
#include "settings/lan.h"
#include "settings/setup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SetupRecord setup{};
    static std::unique_ptr<Works> works = [] {
        auto w = std::make_unique<Works>();
        w->setup = &setup;
        return w;
    }();
    Works* w = works.get();
    InitGlobalVar(w);
    initSetup(w);
    w->errorMute = 1;
    SetEditStarters({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, [](int) {}});
    CntIP = CntNetMask = CntGateway = CntDNS = 3;

    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t a = data[i], b = data[i + 1];
        if (a & 0x80) {
            // A band-table cell step.
            w->antRow = (a & 0x7F) % 11;
            w->antCol = b % 5;
            ModifytabAntenna(w, (b >> 3) & 1);
            const BandRow& r = w->bandTable[w->antRow.load()];
            check(r.attenuator <= 3 && r.operate <= 1 && r.tunerBypass <= 1);
            check(r.tqPower >= 0.0f && r.tqPower <= 5.0f);
            check(r.antenna <= 3 && (w->antCol.load() != 3 || r.antenna >= 1));
            continue;
        }
        const int entry = a % 37;
        // The factory defaults, the software update and the reboot run whole procedures.
        if (entry == 31 || entry == 33 || entry == 36)
            continue;
        w->menuIdx = entry;
        w->menuItemIdx = 0;
        const int r = ModifyParameter(w, b % 5);
        check(r == 0 || r == 1);
        check(w->maxBank >= 2 && w->maxBank <= 20);
        check(TIME_LONG_PRESS >= 0.3 - 1e-9 && TIME_LONG_PRESS <= 5.0 + 1e-9);
        check(TimerPeakSec >= 0 && TimerPeakSec <= 5000);
        const float swr = w->swrEscAutoTune;
        check(swr == 0.0f || (swr >= 1.0f && swr <= 10.0f));
        check(w->autoTuneMaxCicli >= 0 && w->autoTuneMaxCicli <= 4);
        check(w->saveScreenIdx >= 0 && w->saveScreenIdx <= 5);
        check(w->viewTX >= 0 && w->viewTX <= 5);
        check(w->attenuatorTune <= 3 && w->FANmode <= 1);
        check(w->wtMaxVal >= -200 && w->wtMaxVal <= 200 && w->wtMinVal >= -200 && w->wtMinVal <= 200);
        check(w->freqPeriodTime >= 10 && w->freqPeriodTime <= 9990);
        for (int c : {CntIP, CntNetMask, CntGateway, CntDNS})
            check(c >= 0 && c <= 3);
    }

    // The version texts as the amplifier's answers may leave them: no terminator in the field.
    memset(w->fwVersion, 0, sizeof w->fwVersion);
    memcpy(w->fwVersion, data, size < sizeof w->fwVersion ? size : sizeof w->fwVersion);
    int major, minor;
    SplitVersion(w->fwVersion, int(sizeof w->fwVersion), &major, &minor);
    return 0;
}
