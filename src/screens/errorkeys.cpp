#include "screens/errorkeys.h"

#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "settings/setup.h"

#include <cstdio>
#include <mutex>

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
    ErrorDesc desc[kErrorCodes];
    const int n = CopyErrorDescs(w, desc);
    if (index < 0 || index >= n)
        return;
    drawErrorKey(w, x0, x1, desc[index]);
}

void DrawError(Works* w) {
    if (!w->fb || w->statusFlags.load() != 0)
        return;
    // One snapshot of the list and its captions, so the keys never mix two states of the list.
    ErrorDesc desc[kErrorCodes];
    const int n = CopyErrorDescs(w, desc);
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

void RegisterErrorRecovery() {
    SetErrorRecovery({GestErroreSerial, GPIO_Errori});
}
