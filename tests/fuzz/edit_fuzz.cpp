// Any sequence of editor keys on any menu entry, of band-table cell steps and of spectrum editor
// steps keeps every value within what the settings file accepts and the screens can show; version
// texts of any content split without reading past their field. An input that begins with '#'
// starts from the settings and plot table files it carries ("#" setup.txt, a zero byte,
// plotter.txt, a zero byte, then the keys): whatever the files put outside the editors' ranges,
// one step of a value brings it into its range, and it stays there.
#include "core/works.h"
#include "fuzz/fuzz_support.h"
#include "screens/dispatcher.h"
#include "screens/edit.h"
#include "screens/pages.h"
#include "screens/pictures.h"
#include "settings/lan.h"
#include "settings/setup.h"
#include "settings/sidefiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

constexpr int kEntries = 37;

// The range of the value a menu entry edits; true for an entry whose value has no range to keep.
bool entryInRange(Works* w, int entry) {
    switch (entry) {
    case 0:
        return w->maxBank >= 2 && w->maxBank <= 20;
    case 4:
        return TIME_LONG_PRESS >= 0.3 - 1e-9 && TIME_LONG_PRESS <= 5.0 + 1e-9;
    case 5:
        return w->saveScreenIdx >= 0 && w->saveScreenIdx <= 5;
    case 7:
        return TimerPeakSec >= 0 && TimerPeakSec <= 5000;
    case 9:
        return w->attenuatorTune <= 3;
    case 10: {
        const float swr = w->swrEscAutoTune;
        return swr == 0.0f || (swr >= 1.0f && swr <= 10.0f);
    }
    case 11:
        return w->autoTuneMaxCicli >= 0 && w->autoTuneMaxCicli <= 4;
    case 16:
        return w->viewTX >= 0 && w->viewTX <= 5;
    case 21:
        return w->wtMaxVal >= -200 && w->wtMaxVal <= 200;
    case 22:
        return w->wtMinVal >= -200 && w->wtMinVal <= 200;
    case 23:
    case 24:
    case 25:
    case 26: {
        const int c = entry == 23 ? CntIP : entry == 24 ? CntNetMask : entry == 25 ? CntGateway : CntDNS;
        return c >= 0 && c <= 3;
    }
    case 29:
        return w->FANmode <= 1;
    case 30:
        return w->freqPeriodTime >= 10 && w->freqPeriodTime <= 9990;
    }
    return true;
}

// The edited value of a field of the spectrum editor within the limits of the plot table.
bool plotFieldInRange(Works* w, int field) {
    switch (field) {
    case 0:
        return w->editPlotOffset >= kPlotOffsetMin;
    case 1:
        return w->editPlotLevel >= kPlotLevelMin && w->editPlotLevel <= kPlotLevelMax;
    case 2:
        return w->editPlotPos >= kPlotPosMin && w->editPlotPos <= kPlotPosMax;
    default:
        return w->editPlotDiv >= kPlotDivMin && w->editPlotDiv <= kPlotDivMax;
    }
}

// The next piece of the input up to a zero byte (or its end), which it passes.
std::string piece(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* z = static_cast<const uint8_t*>(memchr(p, 0, size_t(end - p)));
    const uint8_t* stop = z ? z : end;
    std::string text(reinterpret_cast<const char*>(p), size_t(stop - p));
    p = z ? z + 1 : end;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A context of its own for every input, as at start-up: what one input's files left in the
    // fields that only the settings reader sets must not be the next one's defaults.
    auto setup = std::make_unique<SetupRecord>();
    auto works = std::make_unique<Works>();
    Works* w = works.get();
    w->setup = setup.get();
    fuzzRootInit();
    InitGlobalVar(w);
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    const bool fromFiles = size > 0 && data[0] == '#';
    if (fromFiles) {
        ++p;
        const std::string setupText = piece(p, end), plotText = piece(p, end);
        fuzzWriteFile("/opt/set/setup.txt", reinterpret_cast<const uint8_t*>(setupText.data()), setupText.size());
        fuzzWriteFile("/opt/set/plotter.txt", reinterpret_cast<const uint8_t*>(plotText.data()), plotText.size());
        readSetup(w);
    } else {
        initSetup(w);
    }
    // Rows the file leaves out keep their start values: zeros, a division below the range.
    for (auto& r : w->plotTable)
        r = PlotRow{};
    if (fromFiles)
        LoadPlotterFile(w);
    w->errorMute = 1;
    w->screenSaverOn = 0;
    SetEditStarters({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, [](int) {}});
    CntIP = CntNetMask = CntGateway = CntDNS = 3;
    // From the defaults every value is in range from the start; from files, once it was stepped.
    bool mustHold[kEntries];
    for (bool& m : mustHold)
        m = !fromFiles;

    for (; p + 1 < end; p += 2) {
        const uint8_t a = p[0], b = p[1];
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
        if (a >= 0x70) {
            // A step in the spectrum editor: a row opened from the list, a field chosen, "-" or "+".
            w->shutdownState = 0;
            w->menuPage = PAGE_PLOT_LIST;
            w->plotIdx = (a & 0x0F) % 12;
            DecodeTasto(w, 6, 0);
            check(w->menuPage == PAGE_PLOT_EDITOR);
            const int field = b % 4;
            for (int i = 0; i < 4 && w->plotField != field; ++i)
                DecodeTasto(w, 2, 0);
            check(w->plotField == field);
            DecodeTasto(w, (b & 0x04) ? 5 : 4, 0);
            if (!plotFieldInRange(w, field))
                fuzzFail("a spectrum editor step left its field out of range",
                         "row " + std::to_string(w->plotIdx.load()) + ", field " + std::to_string(field));
            if (b & 0x08) {
                DecodeTasto(w, 6, 0); // SAVE: a later read of the file keeps to the limits again
                LoadPlotterFile(w);
            }
            continue;
        }
        const int entry = a % kEntries;
        // The factory defaults, the software update and the reboot run whole procedures.
        if (entry == 31 || entry == 33 || entry == 36)
            continue;
        w->menuIdx = entry;
        w->menuItemIdx = 0;
        const int key = b % 5;
        const int r = ModifyParameter(w, key);
        check(r == 0 || r == 1);
        if (key == EDIT_MINUS || key == EDIT_PLUS || (entry >= 23 && entry <= 26))
            mustHold[entry] = true;
        for (int e = 0; e < kEntries; ++e)
            if (mustHold[e] && !entryInRange(w, e))
                fuzzFail("a value the editor stepped is out of its range",
                         "entry " + std::to_string(e) + " after key " + std::to_string(key) + " on entry " +
                             std::to_string(entry) + (fromFiles ? ", from files" : ", from the defaults"));
    }

    // The version texts as the amplifier's answers may leave them: no terminator in the field.
    memset(w->fwVersion, 0, sizeof w->fwVersion);
    memcpy(w->fwVersion, data, size < sizeof w->fwVersion ? size : sizeof w->fwVersion);
    int major, minor;
    SplitVersion(w->fwVersion, int(sizeof w->fwVersion), &major, &minor);
    return 0;
}
