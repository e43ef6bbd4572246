/*
 * Builds the table of menu entries once and turns the current settings into the value texts shown
 * beside them. InitMenuNova copies the fixed texts into menuPar, then sets up the error table and
 * the captions that carry a value. LoadParameterMenu reads the live setting on each call and
 * stores nothing in the table. For a network address it also points LAN_vect and LAN_idx at that
 * address, which the page drawing uses straight afterwards. Entries are addressed by their
 * position in the table, not by the number shown to the user.
 */
#include "screens/menu.h"

#include "core/works.h"
#include "display/refresh.h"
#include "errors/errors.h"
#include "services/captions.h"
#include "settings/lan.h"

#include <cstdio>
#include <cstring>

MenuEntry menuPar[kMenuEntries];

const char SWRTimeout[5][8] = {"25sec", "20sec", "15sec", "10sec", "5sec"};

namespace {

// The id is the number printed in front of the entry and has gaps; the position in kEntries is
// what menuIdx and the cases of LoadParameterMenu count.
struct EntryText {
    int32_t id;
    const char* section;
    const char* label;
};

// In the order of the list; "Advanced Default" stays last, it is reachable only when unlocked.
const EntryText kEntries[kMenuEntries] = {
    {1, "MEMORY BANKS", "Max Banks Number"},
    {2, "FILTERS", "Rx Filters Settings"},
    {5, "MODALITY", "Use Mode"},
    {6, "MODALITY", "Remote Password"},
    {10, "TIME", "Long Press Time"},
    {11, "TIME", "Screensaver Timeout"},
    {15, "PEAK POWER METER", "Activation"},
    {16, "PEAK POWER METER", "Release Time"},
    {20, "TUNE", "Enable Tune"},
    {21, "TUNE", "Force Attenuator"},
    {22, "TUNE", "Target SWR (0=Off)"},
    {23, "TUNE", "Auto Tune Timeout"},
    {24, "TUNE", "ATU Installed"},
    {25, "TUNE", "Bix PttOut (menu 56)"},
    {30, "MAIN WINDOW", "Powers Unit"},
    {31, "MAIN WINDOW", "Temperatures Unit"},
    {32, "MAIN WINDOW", "View on TX"},
    {40, "PLOT", "Spectrum Settings"},
    {45, "PLOT", "Waterfall Enable"},
    {46, "PLOT", "Waterfall Position"},
    {47, "PLOT", "Waterfall Scroll"},
    {48, "PLOT", "Waterfall Max dBm"},
    {49, "PLOT", "Waterfall Min dBm"},
    {50, "LAN", "IP"},
    {51, "LAN", "Subnet"},
    {52, "LAN", "Gateway"},
    {53, "LAN", "DNS"},
    {60, "TEMPERATURE", "P1 Alarm Set Point"},
    {61, "TEMPERATURE", "P2 Alarm Set Point"},
    {65, "FAN CONTROL", "Work Mode"},
    {70, "FREQ", "Period"},
    {90, "SERVICE", "Factory Default"},
    {91, "SERVICE", "Remote Service"},
    {92, "SERVICE", "Software Update (UI)"},
    {93, "SERVICE", "Firmware Update"},
    {94, "SERVICE", "Turn Off Hardware"},
    {95, "SERVICE", "Advanced Default"},
};

constexpr int kRemotePasswordEntry = 3;
// Entries 23 to 26 carry the ids 50 to 53.
constexpr int kFirstLanEntry = 23, kLastLanEntry = 26;

const char* onOff(bool on) {
    return on ? "ON" : "OFF";
}

// The attenuator step caption, or "" for a value outside the table.
const char* attCaption(int step) {
    return step >= 0 && step < 5 ? AttVectStr[step] : "";
}

} // namespace

const MenuItem* SelectedMenuItem(Works* w) {
    // Both indexes are read once, so the values that pass the range check are the ones used for
    // the lookup even if a key changes them meanwhile.
    const int idx = w->menuIdx.load(), item = w->menuItemIdx.load();
    if (idx < 0 || idx >= kMenuEntries || item < 0 || item >= 10)
        return nullptr;
    return &menuPar[idx].items[item];
}

void InitMenuNova(Works* works) {
    works->menuCount = kMenuEntries;
    // Clearing everything first leaves items 1 to 9 of each entry with empty labels and both flags
    // off.
    memset(menuPar, 0, sizeof menuPar);
    for (int i = 0; i < kMenuEntries; i++) {
        MenuEntry& e = menuPar[i];
        e.id = kEntries[i].id;
        // snprintf cuts a text that is too long for its field and still terminates it.
        snprintf(e.section, sizeof e.section, "%s", kEntries[i].section);
        snprintf(e.items[0].label, sizeof e.items[0].label, "%s", kEntries[i].label);
        // The password can be seen in the list but not opened; the four addresses get the octet
        // cursor.
        e.items[0].readOnly = i == kRemotePasswordEntry;
        e.items[0].cursorEdit = i >= kFirstLanEntry && i <= kLastLanEntry;
        e.itemCount = 1;
    }

    InitErrorTable(works);

    InitCaptions();
    // These captions hold a value, so they are written after InitCaptions has set up the table.
    SetCaptionf(0, 1, 2, "BANK %i", int(works->bankIdx.load()));
    SetCaptionf(0, 2, 2, "%sdB", attCaption(works->attenuator.load()));
    // The antenna index counts from 0 and is shown from 1: index 0 gives "1".
    SetCaptionf(0, 3, 2, "%d", int(works->antennaIdx.load()) + 1);
    SetCaptionf(8, 2, 2, "   %i", int(works->saveBank.load()));
    SetCaptionf(8, 3, 2, "     %i", int(works->saveAntenna.load()) + 1);
}

// Points into the octet arrays of the LAN settings, not at a copy. The starting values, the IP
// with the cursor on its last octet, are valid before an address has been formatted.
uint8_t* LAN_vect = IP_v;
int LAN_idx = 3;

void LoadParameterMenu(Works* w, char* out, int index, int item, size_t outSize) {
    // Rejected arguments leave the buffer untouched, so the caller has to put a valid string there
    // first; menuLine starts with an empty one.
    if (item != 0 || index < 0 || index >= kMenuEntries || !out || outSize == 0)
        return;
    // The entries that open a table of their own, 1 and 17, have a choice to show in the editor
    // and a blank in the list.
    const bool editor = w->menuPage.load() == 2;
    switch (index) {
    case 0:
        snprintf(out, outSize, "%d", int(w->maxBank.load()));
        break;
    case 1:
        snprintf(out, outSize, "%s", editor ? (w->filterMenuYes.load() ? "Modify" : "Exit") : " ");
        break;
    case 2:
        snprintf(out, outSize, "%s", w->localRemote.load() == 1 ? "Remote" : "Local");
        break;
    case 3:
        snprintf(out, outSize, "%s", w->passphrase);
        break;
    case 4:
        snprintf(out, outSize, "%01.01fsec", TIME_LONG_PRESS.load());
        break;
    case 5: {
        // Out-of-range indexes give an empty text here and in the other table lookups with this
        // check, so a bad stored value cannot read past the table.
        int i = w->saveScreenIdx.load();
        snprintf(out, outSize, "%s", i >= 0 && i < 6 ? SaveScreenVal[i] : "");
        break;
    }
    case 6:
        snprintf(out, outSize, "%s", onOff(w->enablePwrPeak.load()));
        break;
    case 7:
        snprintf(out, outSize, "%ims", TimerPeakSec.load());
        break;
    case 8:
        snprintf(out, outSize, "%s", onOff(w->autoTuneMode.load() & 0x01));
        break;
    case 9:
        snprintf(out, outSize, "%sdB", attCaption(w->attenuatorTune.load()));
        break;
    case 10:
        snprintf(out, outSize, "%02.02f", double(w->swrEscAutoTune.load()));
        break;
    case 11: {
        int i = w->autoTuneMaxCicli.load();
        snprintf(out, outSize, "%s", i >= 0 && i < 5 ? SWRTimeout[i] : "");
        break;
    }
    case 12:
        // The sense is reversed: bit 0x80 set means that no ATU is installed.
        snprintf(out, outSize, "%s", (w->tuneEnabled.load() & 0x80) ? "No" : "Yes");
        break;
    case 13:
        snprintf(out, outSize, "%s", (w->tunePttOut.load() & 0x01) ? "Force To No" : "Not Force");
        break;
    case 14:
        snprintf(out, outSize, "%s", w->powerUnits.load() ? "dBm" : "Watt");
        break;
    case 15:
        snprintf(out, outSize, "%s", w->tempMode.load() == 1 ? "Fahrenheit" : "Celsius");
        break;
    case 16: {
        // The views count from 1; a value outside 1 to 5 reads as "Off".
        int v = w->viewTX.load();
        if (v >= 1 && v <= 5)
            snprintf(out, outSize, "View %d", v);
        else
            snprintf(out, outSize, "Off");
        break;
    }
    case 17:
        snprintf(out, outSize, "%s", editor ? ((w->plotFlags.load() & 0x01) ? "Modify" : "Exit") : " ");
        break;
    case 18:
        snprintf(out, outSize, "%s", onOff(w->wtFlags.load() & 0x10));
        break;
    case 19:
        snprintf(out, outSize, "%s", (w->wtFlags.load() & 0x20) ? "Top" : "Bottom");
        break;
    case 20:
        snprintf(out, outSize, "%s", w->wtScroll.load() ? "Down" : "Up");
        break;
    case 21:
        snprintf(out, outSize, "%3.01fdBm", w->wtMaxVal.load());
        break;
    case 22:
        snprintf(out, outSize, "%3.01fdBm", w->wtMinVal.load());
        break;
    case 23:
    case 24:
    case 25:
    case 26: {
        // The octet arrays and the cursors stand in the order of the entries. Entry 25 gives 25 -
        // 23 = 2, which picks Gateway_v and CntGateway.
        uint8_t* const octets[4] = {IP_v, NetMask_v, Gateway_v, DNS_v};
        const int cursors[4] = {CntIP, CntNetMask, CntGateway, CntDNS};
        // A side effect of formatting: drawAddress draws from these two, so it has to run before
        // another address is formatted.
        LAN_vect = octets[index - 23];
        LAN_idx = cursors[index - 23];
        snprintf(out, outSize, "%i.%i.%i.%i", LAN_vect[0], LAN_vect[1], LAN_vect[2], LAN_vect[3]);
        break;
    }
    case 27:
        // The set point is kept and shown in Celsius whatever the unit of the other readings.
        snprintf(out, outSize,
                 "%02.02f\xC2\xB0"
                 "C",
                 double(w->maxTemperature.load()));
        break;
    case 28:
        snprintf(out, outSize,
                 "%02.02f\xC2\xB0"
                 "C",
                 double(w->maxTemperature2.load()));
        break;
    case 29: {
        static const char* const kFanModes[3] = {"Hi Perf", "SSB", "DIG"};
        int m = w->FANmode.load();
        snprintf(out, outSize, "%s", m < 3 ? kFanModes[m] : "");
        break;
    }
    case 30:
        snprintf(out, outSize, "%dms", int(w->freqPeriodTime.load()));
        break;
    case 31:
        snprintf(out, outSize, "%s", w->factoryDefaultYes.load() ? "Set Default" : "No Default");
        break;
    case 32:
        // Entries 32 to 34 each show one bit of serviceFlags: 0x02, 0x08 and 0x01 in that order.
        snprintf(out, outSize, "%s", onOff(w->serviceFlags.load() & 0x02));
        break;
    case 33:
        snprintf(out, outSize, "%s", onOff(w->serviceFlags.load() & 0x08));
        break;
    case 34:
        snprintf(out, outSize, "%s", onOff(w->serviceFlags.load() & 0x01));
        break;
    case 35:
        snprintf(out, outSize, "%s", onOff(w->turnOffYes.load()));
        break;
    case 36:
        snprintf(out, outSize, "%s", w->advancedDefaultYes.load() ? "Set Default" : "No Default");
        break;
    }
}
