#include "errors/errors.h"

#include "core/works.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "platform/platform.h"
#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "settings/setup.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex errorMutex;

// The temperature alarm and warnings: they go when the temperature does, not by the error key.
bool temperatureCode(int code) {
    return code == ERR_TEMP1_HIGH || code == ERR_TEMP2_HIGH || code == ERR_TEMP1_WARN ||
           code == ERR_TEMP2_WARN;
}

bool validCode(int code) {
    return code >= 0 && code < kErrorCodes;
}

// The port error shows a device that stays missing until the program restarts: no recovery
// clears it, so it neither takes the error key nor asks for the reset caption.
bool permanentCode(int code) {
    return code == ERR_PORT_OPEN;
}

int findLocked(Works* w, int code) {
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++)
        if (w->errorList[i].load() == code)
            return i;
    return -1;
}

void removeAtLocked(Works* w, int pos) {
    int n = w->errorCount.load();
    int code = w->errorList[pos].load();
    for (int i = pos; i + 1 < n; i++)
        w->errorList[i].store(w->errorList[i + 1].load());
    w->errorList[n - 1].store(0);
    w->errorCount.store(n - 1);
    platErr("Del ERROR: N: %i err:%i\n", n - 1, code);
}

void deleteLocked(Works* w, int code) {
    // The port error shows a device that stays missing until the program restarts.
    if (code == ERR_PORT_OPEN)
        return;
    int pos = findLocked(w, code);
    if (pos >= 0)
        removeAtLocked(w, pos);
}

// Removes every listed code that `pick` selects, with the sweep's own log line per removal.
template <typename Pick> void sweepLocked(Works* w, Pick pick) {
    int i = 0;
    while (i < w->errorCount.load()) {
        int code = w->errorList[i].load();
        if (code != ERR_PORT_OPEN && pick(code)) {
            platErr("Del temp err: %i (%i , %i)\n", code, i, w->errorCount.load());
            removeAtLocked(w, i);
        } else {
            i++;
        }
    }
}

void setDesc(ErrorDesc& d, unsigned flags, const char* line1, const char* line2) {
    d.flags = uint8_t(flags);
    snprintf(d.line1, sizeof d.line1, "%s", line1);
    snprintf(d.line2, sizeof d.line2, "%s", line2);
}

} // namespace

void InitErrorTable(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    ErrorDesc* t = w->errorTable;
    setDesc(t[ERR_TEMP1_WAS_HIGH], 2, "1-High", "temperature");
    setDesc(t[ERR_HI_SWR], 3, "HI SWR", "error");
    setDesc(t[ERR_TEMP1_HIGH], 1, "1-High", "temperature");
    setDesc(t[ERR_PWR_IN], 3, "PWR IN", "error");
    setDesc(t[ERR_COMM], 4, "Comm", "warn ");
    setDesc(t[ERR_REMOTE_USB], 4, "Remote warn", "Usb");
    setDesc(t[ERR_AUDIO_NOT_FOUND], 4, "Audio", "not found");
    setDesc(t[ERR_BIX_MODE], 4, "BIX mode", "not activated");
    setDesc(t[ERR_BIX_EXTIO], 4, "BIX EXTIO", "warning");
    setDesc(t[ERR_AUDIO_READ], 0, "Audio read", "warning");
    setDesc(t[ERR_AUDIO_WRITE], 0, "Audio write", "warning");
    setDesc(t[ERR_WEB_SOCKET], 0, "Web socket", "warning");
    setDesc(t[ERR_TUNE_TIMEOUT], 4, "Auto Tune", "timeout");
    setDesc(t[ERR_TUNE_SWR], 4, "Auto Tune", "SWR warning");
    setDesc(t[ERR_TUNE_BIX_ABORT], 4, "Auto Tune", "BIX aborts");
    setDesc(t[ERR_AMP_FAULT], 3, "Error", "---");
    setDesc(t[ERR_MICRO_RESET], 4, "Micro Reset", "warning");
    setDesc(t[ERR_CMD_NOT_AVAILABLE], 4, "CMD not", "available");
    setDesc(t[ERR_TUNE_MAX_SWR], 4, "Auto Tune", "Max SWR");
    setDesc(t[ERR_BAND_STDBY], 6, "Band warn", "StdBy");
    setDesc(t[ERR_REMOTE_CAT], 4, "Remote warn", "Cat");
    setDesc(t[ERR_TEMP2_WAS_HIGH], 2, "2-High", "temperature");
    setDesc(t[ERR_TEMP2_HIGH], 1, "2-High", "temperature");
    setDesc(t[ERR_TEMP1_WARN], 2, "2-Warning", "temperature");
    setDesc(t[ERR_TEMP2_WARN], 2, "2-Warning", "temperature");
    setDesc(t[ERR_PORT_OPEN], 1, "Error Open", w->setup ? w->setup->SerPort : "");
    setDesc(t[ERR_SOCKET_CLOSE], 1, "Error", "Soket Close");
    setDesc(t[ERR_TUNE_LOW_PWR], 2, "Auto Tune", "Low Pwr");
}

void AddErrore(Works* w, int code) {
    if (!validCode(code))
        return;
    std::lock_guard<std::mutex> lk(errorMutex);
    if (w->errorMute.load() & 0x01)
        return;
    if (findLocked(w, code) >= 0)
        return;
    int n = w->errorCount.load();
    w->errorList[n].store(code);
    w->errorCount.store(n + 1);
    platErr("Add: N: %i err:%i\n", n + 1, code);
    unsigned flags = w->errorTable[code].flags;
    if ((flags & ERRF_PROTECTION) && !(w->errorFlags.load() & ERRSTATE_PROTECTION_PENDING)) {
        unsigned now = w->errorFlags.fetch_or(ERRSTATE_PROTECTION_PENDING) | ERRSTATE_PROTECTION_PENDING;
        platErr(" -->set protezione 0x%x\n", now);
    }
    if ((flags & ERRF_TEMPORARY) && !(w->errorFlags.load() & ERRSTATE_TEMPORARY_PENDING)) {
        unsigned now = w->errorFlags.fetch_or(ERRSTATE_TEMPORARY_PENDING) | ERRSTATE_TEMPORARY_PENDING;
        platErr(" -->tasto reset errore 0x%x\n", now);
    }
}

void DeleteErrore(Works* w, int code) {
    if (!validCode(code))
        return;
    std::lock_guard<std::mutex> lk(errorMutex);
    deleteLocked(w, code);
}

int ExistError(Works* w, int code) {
    std::lock_guard<std::mutex> lk(errorMutex);
    return findLocked(w, code) >= 0 ? 1 : 0;
}

int ExistAnError(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    return w->errorCount.load() > 0 ? w->errorList[0].load() : -1;
}

int VerifyError(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++) {
        const int code = w->errorList[i].load();
        if (!temperatureCode(code) && !permanentCode(code))
            return 1;
    }
    return 0;
}

int FirstRecoverableError(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++) {
        const int code = w->errorList[i].load();
        if (!permanentCode(code))
            return code;
    }
    return -1;
}

void VerifyWarningTemporanei(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    sweepLocked(w, [w](int code) { return (w->errorTable[code].flags & ERRF_TEMPORARY) != 0; });
}

void VerifyWarningTemporaneiDopoResetBias(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    sweepLocked(w, [](int) { return true; });
}

void SetErrorCaption2(Works* w, int code, const char* text) {
    if (!validCode(code))
        return;
    std::lock_guard<std::mutex> lk(errorMutex);
    snprintf(w->errorTable[code].line2, sizeof w->errorTable[code].line2, "%s", text);
}

int CopyErrorList(Works* w, int out[kErrorCodes]) {
    std::lock_guard<std::mutex> lk(errorMutex);
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++)
        out[i] = w->errorList[i].load();
    return n;
}

// --- display ------------------------------------------------------------------------------------

namespace {

struct ErrorKeySlot {
    int x0, x1;
};
const ErrorKeySlot kErrorSlots[6] = {{5, 130}, {133, 263}, {266, 396}, {399, 529}, {532, 662}, {665, 795}};

void drawErrorKey(Works* w, int x0, int x1, const ErrorDesc& d) {
    FrameBuffer* fb = w->fb;
    const bool alarm = d.flags & ERRF_ALARM_COLOUR;
    DrawFilledRect(x0, 370, x1, 415, alarm ? 255 : 250, alarm ? 30 : 150, 0, fb, 0);
    DrawLine(x0, 370, x0, 415, 255, 255, 255, fb, 0);
    DrawLine(x1, 370, x1, 415, 255, 255, 255, fb, 0);
    DrawHorizontalLine(x0 + 1, 370, x1, 255, 255, 255, fb, 0);
    DrawHorizontalLine(x0 + 1, 415, x1, 255, 255, 255, fb, 0);
    putString(10, x0 + 4, 390, d.line1, 250, 250, 250, fb);
    putString(10, x0 + 4, 410, d.line2, 250, 250, 250, fb);
}

} // namespace

void DrawTastoErrore(Works* w, int x0, int x1, int index) {
    if (!w->fb)
        return;
    ErrorDesc d;
    {
        std::lock_guard<std::mutex> lk(errorMutex);
        if (index < 0 || index >= w->errorCount.load())
            return;
        int code = w->errorList[index].load();
        if (!validCode(code))
            return;
        d = w->errorTable[code];
    }
    drawErrorKey(w, x0, x1, d);
}

void DrawError(Works* w) {
    if (!w->fb || w->statusFlags.load() != 0)
        return;
    // One snapshot of the list and its captions, so the keys never mix two states of the list.
    ErrorDesc desc[kErrorCodes];
    int n;
    {
        std::lock_guard<std::mutex> lk(errorMutex);
        n = w->errorCount.load();
        for (int i = 0; i < n; i++) {
            int code = w->errorList[i].load();
            desc[i] = validCode(code) ? w->errorTable[code] : ErrorDesc{};
        }
    }
    if (n <= 0)
        return;
    if (n <= 6) {
        for (int i = 0; i < n; i++)
            drawErrorKey(w, kErrorSlots[5 - i].x0, kErrorSlots[5 - i].x1, desc[i]);
    } else {
        for (int s = 0; s < 6; s++)
            drawErrorKey(w, kErrorSlots[s].x0, kErrorSlots[s].x1, desc[n - 1 - s]);
    }
}

// --- recovery -----------------------------------------------------------------------------------

namespace {

RemoteThreadStarters remoteStarters{};
std::mutex startersMutex;

// Starts a stopped remote thread again: its setting goes to '1' only when it can be started.
void restartIfStopped(Works* w, char& setting, void (*start)(Works*), const char* logLine) {
    if (setupFlag(setting) != '0' || !start)
        return;
    setSetupFlag(setting, '1');
    if (logLine)
        platErr("%s", logLine);
    start(w);
}

} // namespace

void SetRemoteThreadStarters(const RemoteThreadStarters& starters) {
    std::lock_guard<std::mutex> lk(startersMutex);
    remoteStarters = starters;
}

void ResetBiasCmd(Works* w) {
    // The recovery's commands bring the amplifier back into operation with the user's settings:
    // none of them may be lost to a busy ring.
    CmdProtectScope protect;
    const uint8_t faults = w->ampFaults.load();
    if (faults != 0 || (w->ampStatus1.load() & 0x02)) {
        IncPNTIn_CMDLinear(w, LIN_CLEAR_PROT);
        platErr(">>> ERRORI: RESET Protezione AMPL!\n");
    }
    if (faults & 0x80)
        InitMicroCmd(w);
    IncPNTIn_CMDLinear(w, LIN_PROT_OFF);
    IncPNTIn_CMDLinear(w, w->ampBypass.load() == 1 ? LIN_BYPASS_ON : LIN_BYPASS_OFF);
    IncPNTIn_CMDLinear(w, LIN_ATT);
}

void ClearDisplayError(Works* w) {
    w->errorFlags.fetch_or(ERRSTATE_DISPLAY_CLEARED);
    DeleteErrore(w, ERR_TUNE_TIMEOUT);
    DeleteErrore(w, ERR_TUNE_SWR);
    DeleteErrore(w, ERR_TUNE_BIX_ABORT);
    // The status byte goes out in hex: as a character, its usual value 0 would end the log line
    // before its line feed.
    platErr(" -->reset protezione %x\n", unsigned(w->ampStatus1.load()));
}

void VerificaEsistonoErrori(Works* w) {
    const int first = ExistAnError(w);
    if (first < 0)
        return;
    platErr("FOUND ERR: %d \n", first);
    ResetBiasCmd(w);
    VerifyWarningTemporaneiDopoResetBias(w);
}

void GestErroreRemote(Works* w) {
    SetupRecord* s = w->setup;
    if (!s)
        return;
    platErr(">>> RESTART REMOTE: %i %i audio %x %x\n", int(w->localRemote.load()),
            int(w->remoteRestart.load()), unsigned(uint8_t(setupFlag(s->EnableWrite))),
            unsigned(uint8_t(setupFlag(s->EnableRead))));
    if (w->localRemote.load() != 1 || w->remoteRestart.load() != 1)
        return;
    platErr(">>> RESTART REMOTE!\n");
    w->remoteRestart = 0;
    RemoteThreadStarters st;
    {
        std::lock_guard<std::mutex> lk(startersMutex);
        st = remoteStarters;
    }
    restartIfStopped(w, s->EnableWrite, st.audioWrite, "start audio write\n");
    restartIfStopped(w, s->EnableRead, st.audioRead, "start audio read\n");
    restartIfStopped(w, s->EnableCAT, st.catBridge, nullptr);
    restartIfStopped(w, s->EnableFFT, st.spectrum, nullptr);
}

void GestErrore(Works* w) {
    platErr(">>> ERRORI: GestErrore\n");
    if (ExistError(w, ERR_MICRO_RESET)) {
        InitMicroCmd(w);
        DeleteErrore(w, ERR_MICRO_RESET);
        platErr("DELETE Err RESET MICRO\n");
    }
    const uint8_t flags = w->errorFlags.load();
    if (flags & ERRSTATE_PROTECTION_PENDING) {
        platErr(">>> ERRORI: ResetBiasCmd\n");
        ResetBiasCmd(w);
        // The link sends the queued reset one command per answer, then hands over to
        // GestErroreSerial through errorResend.
        w->cmdQueueUrgent = 1;
        w->errorResend = 1;
    } else if (flags & ERRSTATE_TEMPORARY_PENDING) {
        VerifyWarningTemporanei(w);
        w->errorFlags.fetch_and(uint8_t(~ERRSTATE_TEMPORARY_PENDING));
    } else if (ExistAnError(w) >= 0) {
        platErr(">>> ERRORI2: VerificaEsistonoErrori\n");
        VerificaEsistonoErrori(w);
    }
    GestErroreRemote(w);
    w->forceBandUpdate = -1;
    platErr(">>> END GEST ERRORE!! %i\n", -1);
}

int GPIO_Errori(Works* w) {
    if (w->errorFlags.load() != 0) {
        platErr("----------> 1- ERRORI!!\n");
        GestErrore(w);
        return 1;
    }
    // A list that holds only what no recovery can clear leaves the key its own functions; a press
    // would only send the reset commands again, every time, for the rest of the run.
    if (FirstRecoverableError(w) < 0)
        return 0;
    GestErroreRemote(w);
    if (temperatureCode(FirstRecoverableError(w))) {
        platErr("----------> 2- ERRORI!!\n");
        return 0;
    }
    platErr("----------> 3- ERRORI!!\n");
    VerificaEsistonoErrori(w);
    return 1;
}

void GestErroreSerial(Works* w) {
    ClearDisplayError(w);
    if (w->errorFlags.load() & ERRSTATE_PROTECTION_PENDING)
        VerifyWarningTemporaneiDopoResetBias(w);
    if (w->errorFlags.load() & ERRSTATE_TEMPORARY_PENDING) {
        VerifyWarningTemporanei(w);
        w->errorFlags.fetch_and(uint8_t(~ERRSTATE_TEMPORARY_PENDING));
    }
    if (ExistAnError(w) >= 0)
        VerificaEsistonoErrori(w);
    w->forceBandUpdate = -1;
}

void showPortError(Works* w, int32_t thread, const char* text) {
    // Claimed with a value the refresh neither draws nor resets.
    int32_t free = 0;
    if (!w->portErrorThread.compare_exchange_strong(free, -2))
        return;
    snprintf(w->portErrorText, sizeof w->portErrorText, "%s", text);
    w->portErrorThread = thread;
}

void clearPortError(Works* w, int32_t thread) {
    w->portErrorThread.compare_exchange_strong(thread, -1);
}
