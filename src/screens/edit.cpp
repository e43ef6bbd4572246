#include "screens/edit.h"

#include "core/works.h"
#include "errors/errors.h"
#include "input/gpio.h"
#include "input/keyb.h"
#include "platform/platform.h"
#include "screens/pictures.h"
#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/lan.h"
#include "settings/setfiles.h"
#include "settings/setup.h"
#include "system/maint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t UI_SW_UPDATE = 0x08, UI_LOCKED = 0x10;
constexpr uint8_t STATUS_FILTER = 0x04, STATUS_PLOT = 0x08;
constexpr uint8_t SVC_FW_ARMED = 0x01, SVC_REMOTE_SHELL = 0x02, SVC_FW_STARTED = 0x04, SVC_SW_ARMED = 0x08;
constexpr uint8_t TINY_REMOTE_ON = 0x95, TINY_REMOTE_OFF = 0xA5, TINY_POWER_OFF = 0x85;

std::mutex startersMutex;
EditStarters starters{};

EditStarters currentStarters() {
    std::lock_guard<std::mutex> lk(startersMutex);
    return starters;
}

void waitMs(int ms) {
    const EditStarters s = currentStarters();
    if (s.sleepMs)
        s.sleepMs(ms);
    else
        platSleepMs(ms);
}

// A value in the units of its setup.txt key, kept inside the bounds the settings reader applies,
// so what the editor stores is always what a later start would accept. A step past the end of a
// choice stops at its end, as a step past a bound does.
long keptInBounds(const Works* w, const char* key, long v) {
    double d = double(v);
    if (SetupKeepInBounds(w, key, &d) == SETUP_REFUSED) {
        SetupBounds b;
        SetupKeyBounds(key, &b);
        d = std::clamp(d, b.lo, b.hi);
    }
    return lround(d);
}

// The value after "+" or "-" by `step`, in the units of its setup.txt key and inside its bounds
// (a value that was outside them is pulled in first).
long steppedInBounds(const Works* w, const char* name, long v, int key, long step) {
    v = keptInBounds(w, name, v);
    if (key == EDIT_PLUS)
        v += step;
    else if (key == EDIT_MINUS)
        v -= step;
    return keptInBounds(w, name, v);
}

// The next or previous value of a choice that goes round within the bounds of its key.
long wrappedInBounds(const Works* w, const char* name, long v, int key) {
    SetupBounds b;
    if (!SetupKeyBounds(name, &b))
        return v;
    const long lo = lround(b.lo), hi = lround(b.hi);
    if (v < lo || v > hi)
        v = lo;
    if (key == EDIT_PLUS)
        v = v >= hi ? lo : v + 1;
    else if (key == EDIT_MINUS)
        v = v <= lo ? hi : v - 1;
    return keptInBounds(w, name, v);
}

// Steps a value held as a float or double in tenths or hundredths: the step is taken on the whole
// number of units, so a hundred steps up and down come back to the very same value.
long units(double v, double per) {
    return lround(v * per);
}

bool busyForUpdate(Works* w) {
    return (w->ampStatus1.load() & 0x01) || (w->ampStatus3.load() & 0x08);
}

bool changes(int key) {
    return key >= EDIT_MINUS && key <= EDIT_RIGHT;
}

void toggle(std::atomic<uint8_t>& v) {
    v = v.load() ? 0 : 1;
}

void toggleBit(std::atomic<uint8_t>& v, uint8_t bit) {
    v.fetch_xor(bit);
}

// "Use Mode" from local to remote without the transceiver's own spectrum stream: the transceiver,
// its CAT port and its audio must all be there.
void remotePrerequisites(Works* w) {
    const EditStarters s = currentStarters();
    // Where no search is registered (a test of the editor alone) the transceiver counts as not
    // found on USB.
    const int settings = s.findRemoteSettings ? s.findRemoteSettings(w) : 1;
    const int audio = s.audioDevices ? s.audioDevices(w) : 0;
    const char bix = setupFlag(w->setup->EnableBix);
    platErr("j=%d i=%d enaser=%c\n", audio, settings, bix);
    if (settings == 0 && bix == '1' && audio > 0) {
        w->localRemote = 1;
        w->remoteRestart = 0;
        platErr("Remote GO!\n");
        return;
    }
    w->remoteRestart = 1;
    if (settings == 1)
        AddErrore(w, ERR_REMOTE_USB);
    else if (settings == 2)
        AddErrore(w, ERR_REMOTE_CAT);
    else if (settings == 3)
        AddErrore(w, ERR_AUDIO_READ);
    if (audio <= 0)
        AddErrore(w, ERR_AUDIO_NOT_FOUND);
    if (bix != '1')
        AddErrore(w, ERR_BIX_MODE);
    platErr("Remote ERROR!\n");
}

void applyUseMode(Works* w) {
    const EditStarters s = currentStarters();
    if (w->localRemote.load() == 1) {
        if (setupFlag(w->setup->WebSocket) == '0') {
            setSetupFlag(w->setup->WebSocket, '1');
            if (s.startSocket)
                s.startSocket(w);
        }
        if (s.startCommRemote)
            s.startCommRemote(w);
        tempflag_processextREMLOCOFF = TINY_REMOTE_ON;
    } else {
        if (s.exitRemote)
            s.exitRemote(w);
        tempflag_processextREMLOCOFF = TINY_REMOTE_OFF;
    }
}

void rebootAfter(int ms) {
    waitMs(ms);
    platSystem("/sbin/reboot");
}

void softwareUpdate(Works* w) {
    if (busyForUpdate(w)) {
        w->uiFlags.fetch_or(UI_LOCKED);
        return;
    }
    if (!(w->serviceFlags.load() & SVC_SW_ARMED)) {
        w->uiFlags.fetch_and(uint8_t(~UI_SW_UPDATE));
        return;
    }
    w->updateResult = 0;
    w->uiFlags.fetch_or(UI_SW_UPDATE);
    DeleteLastGoodLink();
    waitMs(2000);
    bool ran = false;
    int result = 0;
    if (!(w->serviceFlags.load() & SVC_REMOTE_SHELL)) {
        if (w->swUpdateAvailable.load() == 1) {
            platErr("!!!!!!!!!!!!!!!!!!!Start AGG UI...\n");
            result = ReadSystemGetpack(w);
            ran = true;
            platErr("!!!!!!!!!!!!!!!!!!!AGG SW end: exit %i\n", result);
        }
    } else {
        platErr("!!!!!!!!!!!!!!!!!!!Start SERVICE AGG UI...\n");
        result = ReadSystemGetpack2(w);
        ran = true;
        platErr("!!!!!!!!!!!!!!!!!!!AGG SW SERVICE end: exit %i\n", result);
    }
    if (!ran)
        return;
    // Any failure stays non-zero in the byte the screen shows (an error 256 is no success).
    w->updateResult = uint8_t(result == 0 ? 0 : (result & 0xFF) ? (result & 0xFF) : 0xFF);
    if (result != 0)
        return;
    platErr("!!!!!!!!!!!!!!!!!!!AGG SW Wait 5s to exit... %i\n", result);
    IncPNTIn_CMDLinear(w, LIN_RESET_STOP);
    rebootAfter(5000);
}

void firmwareUpdate(Works* w) {
    if (busyForUpdate(w)) {
        w->uiFlags.fetch_or(UI_LOCKED);
        return;
    }
    if (w->serviceFlags.load() & SVC_FW_ARMED) {
        IncPNTIn_CMDLinear(w, LIN_RESET_STOP);
        w->serviceFlags.fetch_or(SVC_FW_STARTED);
        w->menuPage = PAGE_MAIN;
        platErr("Start AGGFW\n");
    } else {
        w->serviceFlags.fetch_and(uint8_t(~SVC_FW_STARTED));
    }
}

void showTablePage(Works* w, bool open, uint8_t flag) {
    if (open) {
        w->statusFlags.fetch_or(flag);
        LoadBackgroundPicture(w, "statusB");
    } else {
        w->statusFlags.fetch_and(uint8_t(~flag));
        SetWorkImg(w);
    }
}

// Steps one of the four addresses; ENTER writes them to the interface file.
int editAddress(Works* w, int key, int& cursor, uint8_t* octets) {
    if (key == EDIT_ENTER) {
        w->lanSaveResult = SaveLanParam(w);
        return 0;
    }
    w->lanSaveResult = 0;
    cursor = ModifyIP(key, cursor, octets);
    return 1;
}

} // namespace

void SetEditStarters(const EditStarters& s) {
    std::lock_guard<std::mutex> lk(startersMutex);
    starters = s;
}

int ModifyParameter(Works* w, int key, bool held) {
    if (w->menuItemIdx.load() != 0 || key < EDIT_ENTER || key > EDIT_RIGHT)
        return 0;
    const bool plus = key == EDIT_PLUS, minus = key == EDIT_MINUS, enter = key == EDIT_ENTER;
    const bool side = key == EDIT_LEFT || key == EDIT_RIGHT;
    switch (w->menuIdx.load()) {
    case 0: {
        w->maxBank = int32_t(steppedInBounds(w, "MAXbank", w->maxBank.load(), key, 1));
        if (enter || side)
            writeSetup(w);
        return 0;
    }
    case 1:
        if (changes(key))
            toggle(w->filterMenuYes);
        else
            showTablePage(w, w->filterMenuYes.load() != 0, STATUS_FILTER);
        return 0;
    case 2:
        if (changes(key)) {
            if (w->localRemote.load() == 1)
                w->localRemote = 0;
            else if (setupFlag(w->setup->EnableFFT) == '0')
                remotePrerequisites(w);
            else
                w->localRemote = 1;
        } else {
            applyUseMode(w);
        }
        return 0;
    case 3:
        return 0;
    case 4: {
        TIME_LONG_PRESS =
            double(steppedInBounds(w, "BTN_longpress_Time", units(TIME_LONG_PRESS, 10), key, 1)) / 10.0;
        if (enter || side)
            writeSetup(w);
        return 0;
    }
    case 5: {
        w->saveScreenIdx = int32_t(wrappedInBounds(w, "SaveScreenIdx", w->saveScreenIdx.load(), key));
        if (enter)
            writeSetup(w);
        return 0;
    }
    case 6:
        if (changes(key))
            toggle(w->enablePwrPeak);
        else
            writeSetup(w);
        return 0;
    case 7: {
        TimerPeakSec = int(steppedInBounds(w, "Peak_Time", TimerPeakSec, key, 10));
        // Every key repeats here: a held one would rewrite the file on every step.
        if ((enter || side) && !held)
            writeSetup(w);
        return 1;
    }
    case 8:
        if (changes(key))
            w->autoTuneMode = (w->autoTuneMode.load() & 0x01) ? 0 : 1;
        else
            writeSetup(w);
        return 0;
    case 9:
        if (changes(key)) {
            w->attenuatorTune = uint8_t(wrappedInBounds(w, "AttenuatorTune", w->attenuatorTune.load(), EDIT_PLUS));
        } else {
            writeSetup(w);
        }
        return 0;
    case 10: {
        long h = keptInBounds(w, "SWRescAutoTune", units(w->swrEscAutoTune.load(), 100));
        // Between off and the lowest target there is nothing: "-" from 1.00 is off, "+" from off
        // is 1.00.
        if (minus)
            h = h - 1 < 100 ? 0 : h - 1;
        else if (plus)
            h = h == 0 ? 100 : h + 1;
        w->swrEscAutoTune = float(keptInBounds(w, "SWRescAutoTune", h) / 100.0);
        if (enter)
            writeSetup(w);
        return enter ? 0 : 1;
    }
    case 11: {
        // Index 0 is the longest time-out: "+" goes down the table.
        w->autoTuneMaxCicli =
            int32_t(steppedInBounds(w, "AutoTuneMaxCicli", w->autoTuneMaxCicli.load(), key, -1));
        if (enter)
            writeSetup(w);
        return 0;
    }
    case 12:
        if (changes(key)) {
            toggleBit(w->tuneEnabled, 0x80);
            platErr("----------> SAVE ATU: 0x%0X\n", unsigned(w->tuneEnabled.load()));
        } else {
            writeSetup(w);
        }
        return 0;
    case 13:
        if (changes(key))
            toggleBit(w->tunePttOut, 0x01);
        else
            writeSetup(w);
        return 0;
    case 14:
        if (changes(key))
            toggle(w->powerUnits);
        else
            writeSetup(w);
        return 0;
    case 15:
        if (changes(key))
            toggle(w->tempMode);
        else
            writeSetup(w);
        return 0;
    case 16: {
        w->viewTX = int32_t(steppedInBounds(w, "ViewTX", w->viewTX.load(), key, 1));
        if (enter || side)
            writeSetup(w);
        return 0;
    }
    case 17:
        if (changes(key)) {
            toggleBit(w->plotFlags, 0x01);
        } else {
            const bool open = w->plotFlags.load() & 0x01;
            showTablePage(w, open, STATUS_PLOT);
            if (open) {
                w->plotIdx = 0;
                w->plotField = 0;
            }
        }
        return 0;
    case 18:
        if (changes(key)) {
            toggleBit(w->wtFlags, 0x10);
        } else {
            const uint8_t f = w->wtFlags.load();
            w->wtFlags = uint8_t(((f & 0x10) ? (f | 0x01) : (f & ~0x01)) | 0x80);
            writeSetup(w);
        }
        return 0;
    case 19:
        if (changes(key)) {
            toggleBit(w->wtFlags, 0x20);
        } else {
            const uint8_t f = w->wtFlags.load();
            w->wtFlags = uint8_t(((f & 0x20) ? (f | 0x02) : (f & ~0x02)) | 0x80);
            writeSetup(w);
        }
        return 0;
    case 20:
        if (changes(key)) {
            toggle(w->wtScroll);
        } else {
            w->wtFlags.fetch_or(0x80);
            writeSetup(w);
        }
        return 0;
    case 21:
    case 22: {
        std::atomic<double>& v = w->menuIdx.load() == 21 ? w->wtMaxVal : w->wtMinVal;
        if (plus || minus)
            v = double(
                steppedInBounds(w, w->menuIdx.load() == 21 ? "WTmaxVal" : "WTminVal", lround(v.load()), key, 1));
        if ((enter || side) && !held)
            writeSetup(w);
        return 1;
    }
    case 23:
        return editAddress(w, key, CntIP, IP_v);
    case 24:
        return editAddress(w, key, CntNetMask, NetMask_v);
    case 25:
        return editAddress(w, key, CntGateway, Gateway_v);
    case 26:
        return editAddress(w, key, CntDNS, DNS_v);
    case 27:
    case 28: {
        std::atomic<float>& t = w->menuIdx.load() == 27 ? w->maxTemperature : w->maxTemperature2;
        long tenths = units(t.load(), 10);
        if (plus)
            t = float((tenths + 1) / 10.0);
        else if (minus)
            t = float((tenths - 1) / 10.0);
        VerifyTemperature(w);
        if (enter)
            writeSetup(w);
        return enter ? 0 : 1;
    }
    case 29: {
        int m = w->FANmode.load();
        if (plus)
            m = m >= 1 ? 0 : m + 1;
        else if (minus)
            m = m == 0 ? 1 : m - 1;
        w->FANmode = uint8_t(keptInBounds(w, "FANmode", m));
        if (enter || side) {
            // The fan control sends the curve's percentage again on its next pass.
            w->fanPercentPrev = -1;
            writeSetup(w);
        }
        platErr("works->FANmode %i\n", int(w->FANmode.load()));
        return 0;
    }
    case 30: {
        w->freqPeriodTime = int32_t(steppedInBounds(w, "FreqPeriodTime", w->freqPeriodTime.load(), key, 10));
        if (enter) {
            IncPNTIn_CMDLinear(w, LIN_FREQ_SENSE);
            writeSetup(w);
        }
        return plus || minus ? 1 : 0;
    }
    case 31:
        if (changes(key))
            toggle(w->factoryDefaultYes);
        else if (w->factoryDefaultYes.load())
            InitVar_Default(w);
        return 0;
    case 32:
        if (changes(key)) {
            toggleBit(w->serviceFlags, SVC_REMOTE_SHELL);
        } else if (w->serviceFlags.load() & SVC_REMOTE_SHELL) {
            RemoteConnection();
            platErr("Start REMOTE SRV\n");
        }
        return 0;
    case 33:
        if (changes(key)) {
            if (!(w->serviceFlags.load() & SVC_SW_ARMED)) {
                DeleteLastGoodLink();
                w->serviceFlags.fetch_or(SVC_SW_ARMED);
            } else {
                w->serviceFlags.fetch_and(uint8_t(~SVC_SW_ARMED));
            }
        } else {
            softwareUpdate(w);
        }
        return 0;
    case 34:
        if (changes(key))
            toggleBit(w->serviceFlags, SVC_FW_ARMED);
        else
            firmwareUpdate(w);
        return 0;
    case 35:
        if (changes(key))
            toggle(w->turnOffYes);
        else if (w->turnOffYes.load())
            w->tinyCmd = TINY_POWER_OFF;
        return 0;
    case 36:
        if (changes(key)) {
            toggle(w->advancedDefaultYes);
        } else if (w->advancedDefaultYes.load()) {
            InitCompleteVar(w);
            InitVar_Default(w);
            platErr("Init Clompete file setup + Var!\n");
            IncPNTIn_CMDLinear(w, LIN_RESET_STOP);
            w->shutdownState = 3;
            rebootAfter(5000);
        }
        return 0;
    }
    return 0;
}

void ModifytabAntenna(Works* w, int down) {
    const int row = w->antRow.load();
    if (row < 0 || row >= int(sizeof w->bandTable / sizeof w->bandTable[0]))
        return;
    BandRow& b = w->bandTable[row];
    switch (w->antCol.load()) {
    case 0: {
        long tenths = units(b.tqPower, 10) + (down ? -1 : 1);
        if (tenths < 0)
            tenths = 0;
        if (tenths > 50)
            tenths = 50;
        b.tqPower = float(tenths / 10.0);
        break;
    }
    case 1: {
        const uint8_t a = uint8_t(b.attenuator + (down ? -1 : 1));
        b.attenuator = a > 3 ? 0 : a;
        break;
    }
    case 2:
        b.operate = b.operate ? 0 : 1;
        break;
    case 3: {
        int a = b.antenna + (down ? -1 : 1);
        if (a <= 0)
            a = 3;
        else if (a > 3)
            a = 1;
        b.antenna = uint8_t(a);
        break;
    }
    case 4:
        b.tunerBypass = b.tunerBypass ? 0 : 1;
        break;
    }
}

void ChangeInterfaceBanco(Works* w) {
    const int next = w->ModeWorkIdx.load() + 1;
    w->ModeWorkIdx = next > 2 ? 0 : next;
    SetModeWorkIDX(w);
    SaveToBank(w, w->bankIdx.load(), w->antennaIdx.load());
}

void StartExtIoLink(Works* w) {
    if (!w->setup || setupFlag(w->setup->EnableBix) != '0')
        return;
    setSetupFlag(w->setup->EnableBix, '1');
    const EditStarters st = currentStarters();
    if (st.startExtIo)
        st.startExtIo(w);
}

void SetModeWorkIDX(Works* w) {
    SetupRecord* s = w->setup;
    const EditStarters st = currentStarters();
    // Without a settings record (a record laid out only for the tables) there are no threads to
    // switch; the amplifier still learns the mode.
    switch (s ? w->ModeWorkIdx.load() : -1) {
    case -1:
        break;
    case 1:
        StartExtIoLink(w);
        if (setupFlag(s->EnableCatSerial) == '1')
            setSetupFlag(s->EnableCatSerial, '0');
        break;
    case 2:
        if (setupFlag(s->EnableCatSerial) == '0') {
            setSetupFlag(s->EnableCatSerial, '1');
            if (st.startCatSerial)
                st.startCatSerial(w);
        }
        if (setupFlag(s->EnableBix) == '1') {
            setSetupFlag(s->EnableBix, '0');
            DeleteErrore(w, ERR_BIX_EXTIO);
        }
        break;
    default:
        if (setupFlag(s->EnableBix) == '1') {
            setSetupFlag(s->EnableBix, '0');
            DeleteErrore(w, ERR_BIX_EXTIO);
        }
        if (setupFlag(s->EnableCatSerial) == '1')
            setSetupFlag(s->EnableCatSerial, '0');
        break;
    }
    IncPNTIn_CMDLinear(w, LIN_SETTINGS);
}

void InitVar_Default(Works* w) {
    // Every bank a unit can have, whatever maxBank says now: a bank beyond a lowered maxBank
    // would otherwise come back with its old tables once maxBank is raised again.
    for (int bank = 0; bank < kBankCount; ++bank)
        for (int k = 0; k <= 3; ++k)
            DeleteFileConf(w, bank, k);
    char previous[sizeof w->passphrase];
    snprintf(previous, sizeof previous, "%s", w->passphrase);
    // The defaults are for the settings: a remote client connected now keeps its connection,
    // whose descriptor only the server thread may close.
    const int32_t socket = w->wsSocket.load(), connected = w->wsConnected.load();
    InitGlobalVar(w);
    initSetup(w);
    // The factory form, drawn from the kernel's random source; a default must never leave the
    // remote server open with an empty or a guessable passphrase, so when no random bytes can be
    // had the passphrase in use stays.
    if (!RandomPassphrase(w->passphrase, sizeof w->passphrase))
        snprintf(w->passphrase, sizeof w->passphrase, "%s", previous);
    writeSetup(w);
    readSetup(w); // the defaults once more, then the file just written
    VerifyTemperature(w);
    w->wsSocket = socket;
    w->wsConnected = connected;
    for (int code : {ERR_TEMP1_WAS_HIGH, ERR_TEMP1_HIGH, ERR_TEMP2_WAS_HIGH, ERR_TEMP2_HIGH, ERR_TEMP1_WARN,
                     ERR_TEMP2_WARN})
        DeleteErrore(w, code);
    InitMicroCmd(w);
    LoadAllBankTable(w, w->bankIdx.load());
    w->forceBandUpdate = -1;
    w->factoryDefaultYes = 0;
}
