#include "app/refreshloop.h"

#include "amplifier/automation.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/png.h"
#include "display/refresh.h"
#include "display/text.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "remote/frames.h"
#include "screens/keybar.h"
#include "screens/pictures.h"
#include "services/cmdqueue.h"
#include "services/thresholds.h"
#include "settings/lan.h"
#include "settings/sidefiles.h"
#include "system/maint.h"
#include "tuning/autotune.h"
#include "tuning/tuneval.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

bool ampTransmits(Works* w) {
    return w->ampStatus1.load() & 0x01;
}

// Counts a hold-off down by step (milliseconds, or one for a hold-off counted in passes), not
// below 0, without losing a restart another thread makes when it sees 0.
void countDown(std::atomic<int32_t>& field, int32_t step) {
    int32_t cur = field.load();
    while (cur > 0 && !field.compare_exchange_weak(cur, std::max<int32_t>(0, cur - step))) {
    }
}

// The timers run on wall-clock time: processor time would stretch a hold while the system idles.
void advanceTimers(Works* w, int64_t elapsed) {
    int32_t ms = int32_t(std::clamp<int64_t>(elapsed, 0, INT32_MAX));
    countDown(w->commErrorHoldMs, ms);
    advancePeak(w->fwdPeakHoldMs, w->fwdPeak, w->fwdPeakDecayCount, ms);
    advancePeak(w->auxPeakHoldMs, w->auxPeak, w->auxPeakDecayCount, ms);
    if (w->enableLogTemp.load() == 1 && w->tempLogReset.load() != 0) {
        w->tempLogMs = w->tempLogMs.load() + ms;
        if (w->tempLogMs.load() >= 5000) {
            LogTempFunction(w, 0);
            w->tempLogMs = 0;
        }
    }
}

// After a finished tune the RX-sent state is held for a few passes before the flags go back to rest.
void holdRxSent(Works* w, TimerState* st, bool resetCounters) {
    if (st->mark + 10 < st->count) {
        w->tuneTxFlags.fetch_and(uint8_t(~(0x02 | 0x10 | 0x08)));
        if (resetCounters)
            st->count = st->mark = 0;
    } else {
        if (st->mark == 0)
            st->mark = st->count;
        ++st->count;
    }
}

// Tune-on-transmit with the BIX transceiver: its transmission starts a tune; a tune asked for on
// the front panel waits for an empty command queue, asks for a carrier and gives up after 31
// passes without one.
void tuneOnTransmit(Works* w, TimerState* st, int bixTx) {
    uint8_t f = w->tuneTxFlags.load();
    if (bixTx == 1 && !(f & (0x02 | 0x10))) {
        if (w->bixTxRequest.load() == 0 && w->bixTxHoldoff.load() == 0) {
            StartAutotune(w);
            w->tuneTxFlags.fetch_or(0x02);
            st->count = st->mark = 0;
        } else {
            countDown(w->bixTxHoldoff, 1);
        }
    } else if (bixTx == 1 && (f & 0x08)) {
        holdRxSent(w, st, false);
    } else if (bixTx == 0 && (f & 0x08)) {
        holdRxSent(w, st, true);
    } else if (f & 0x10) {
        if (bixTx == 0 && !(f & 0x40)) {
            if (w->cmdQueueIn.load() == w->cmdQueueOut.load()) {
                w->tuneTxFlags.fetch_or(0x20);
                st->count = st->mark = 0;
            }
        } else if (bixTx == 0) {
            if (st->count < 31) {
                ++st->count;
            } else {
                EscAutoTune(w, 0);
                AddErrore(w, ERR_TUNE_BIX_ABORT);
                w->tuneTxFlags.fetch_and(uint8_t(~(0x10 | 0x40)));
            }
        } else if (!(f & 0x40)) {
            st->count = st->mark = 0;
        }
    }
}

// Outside the EXT IO mode the amplifier's antenna input goes back to the default one.
void resetAntennaIn(Works* w) {
    if (w->antennaIn.load() > 0) {
        w->antennaIn = 0;
        IncPNTIn_CMDLinear(w, LIN_ANT_IN);
    }
}

} // namespace

void timerStateInit(TimerState* st) {
    memset(&st->params, 0, sizeof st->params);
    st->count = st->mark = 0;
    st->lastPassMs = -1;
    st->lastPttSecond = -1;
    st->lastTempSecond = -1;
}

void timerPass(Works* w, TimerState* st, int64_t nowMs) {
    const int64_t nowSec = nowMs / 1000;
    if (st->lastPassMs >= 0)
        advanceTimers(w, nowMs - st->lastPassMs);
    st->lastPassMs = nowMs;

    FrameBuffer* fb = w->fb;
    if (fb) {
        fbLock(fb);
        fbSetBack(fb);
    }
    char text[200];

    // A thread that could not open its port, until the key handler restarts it.
    int32_t portError = w->portErrorThread.load();
    if (portError > 0 && fb) {
        snprintf(text, sizeof text, "Error! %s", w->portErrorText);
        putString(8, 100, 400, text, 250, 250, 250, fb);
    } else if (portError == -1) {
        w->menuPage = 0;
        SetWorkImg(w);
        w->portErrorThread = 0;
    }

    // Transmit screen.
    const bool ampTx = ampTransmits(w);
    const int32_t viewTX = w->viewTX.load();
    if (ampTx) {
        if (viewTX > 0 && w->savedViewType.load() == -1) {
            w->savedViewType = w->viewType.load();
            w->viewType = viewTX;
            SetWorkImg(w);
        }
        DisattivoScreenSave(w);
    } else if (viewTX > 0 && w->savedViewType.load() >= 0) {
        w->viewType = w->savedViewType.load();
        SetWorkImg(w);
        w->savedViewType = -1;
    }

    if (w->ampStatus3.load() & 0x08)
        DisattivoScreenSave(w);

    // Screen saver.
    const int32_t saverIdx = w->saveScreenIdx.load();
    // A started firmware update keeps its instruction on the screen until the reset.
    if (saverIdx >= 0 && saverIdx < 6 && w->screenSaverOn.load() == 0 && !(w->serviceFlags.load() & 0x04) &&
        (nowMs - w->lastActivity.load()) / 60000 >= SaveScreen[saverIdx]) {
        w->screenSaverOn = 1;
        snprintf(w->imageName, sizeof w->imageName, "%s", startPictureName(w));
        if (fb) {
            getPng(w);
            fbSetBack(fb);
            if (w->deviceName[0])
                putString(6, 25, 17, w->deviceName, 255, 255, 255, fb);
        }
    }

    // Network information every two minutes.
    if (w->lanBusy.load() == 0 && !(w->serviceFlags.load() & 0x08) &&
        (nowMs - w->lanReadTime.load()) / 60000 >= 2) {
        StartThreadLANinfo(w);
        WrInfoFile(w);
    }

    // Operating frequency from the interface in use.
    const int32_t mode = w->ModeWorkIdx.load();
    if (mode == 1) {
        getParameters(&st->params, w);
        if (!ampTx)
            w->freqHz = st->params.curFreqHz;
    } else if (mode == 2) {
        resetAntennaIn(w);
        w->freqHz = w->freqCatHz.load();
    } else if (mode == 0) {
        w->freqHz = w->freqAmpHz.load();
        resetAntennaIn(w);
    }
    const int bixTx = st->params.bixTx;

    // PTT-out reset of the transceiver, checked once a second.
    if (nowSec != st->lastPttSecond) {
        st->lastPttSecond = nowSec;
        int32_t pttOut = w->params ? std::atomic_ref<int32_t>(w->params->pttOut).load() : 0;
        if (pttOut == 1 && (w->tunePttOut.load() & 0x01) && bixTx == 0) {
            w->tunePttOut.fetch_or(0x02);
            platErr("SET PTTOUT... %i %i \n", pttOut, int(w->tunePttOut.load()));
        }
    }

    // Band follow-up.
    const int32_t freq = w->freqHz.load();
    if (!ampTx && (freq != w->lastFreqHz.load() || w->forceBandUpdate.load() == -1)) {
        if (mode != 0)
            IncPNTIn_CMDLinear(w, LIN_FREQ);
        SetFilterFromfreq(w);
        SearchCambioSoglie_TS(w);
        GestioneAntennaAutomatica(w);
        w->lastFreqHz = freq;
        w->fineTuneOk = 0;
        DisattivoScreenSave(w);
    }

    if (mode == 1) {
        if (bixTx == 1) {
            w->bixTransmitting = 1;
            DisattivoScreenSave(w);
        } else {
            w->bixTransmitting = 0;
        }
        const int32_t antIn = st->params.antIn;
        if (!ampTx && w->antennaIn.load() != antIn && w->tuneRunning.load() == 0 && bixTx == 0) {
            w->antennaIn = antIn;
            IncPNTIn_CMDLinear(w, LIN_ANT_IN);
            platErr("----------***************** SET ANTENNA IN:%i (%i %i)\n", antIn,
                    int(w->tuneRunning.load()), int(w->bixTransmitting.load()));
        }
        if (w->autoTuneMode.load() & 0x01)
            tuneOnTransmit(w, st, bixTx);
    }

    // The clock text is also what the information file and the temperature log stamp their lines
    // with, so it follows the clock while the saver is on as well.
    ReadDataOra(w);

    if (w->screenSaverOn.load() == 0 && fb) {
        // The temperature comes from a command of the system image: starting a process on every
        // pass would cost the board more than drawing the whole screen, for a value that moves
        // over seconds.
        if (nowSec != st->lastTempSecond) {
            st->lastTempSecond = nowSec;
            ReadCPUTemp(w);
        }
        const uint8_t status = w->statusFlags.load();
        if (status != 1)
            drawStatusLine(w, fb);
        if (w->deviceName[0])
            putString(6, 25, 17, w->deviceName, 255, 255, 255, fb);
        if (w->imageReload.load() == 1) {
            SetWorkImg(w);
            w->imageReload = 0;
        }
        LoadButtons(w, &st->params);
        const int view = w->viewType.load();
        if (status == 0 && view < 4)
            DrawMeters(w);
        else if (status == 0 && (view == 4 || view == 5))
            drawSpectrum(w);
    }

    if (w->wsConnected.load()) {
        char record[60];
        CreaBufferDiStato(w, record);
        sendWebSockStatusFrame(w, record, kStatusRecordLen);
    }

    if (fb) {
        fbRealize(fb);
        fbUnlock(fb);
    }
}

void* timer(void* arg) {
    Works* w = static_cast<Works*>(arg);
    platLog(PLAT_LOG_INFO, "Timer thread started");
    w->fwdPeakAngle = 0;
    w->auxPeakAngle = 0;
    TimerState st;
    timerStateInit(&st);
    while (w->runFlag.load()) {
        timerPass(w, &st, platMonotonicMs());
        usleep(useconds_t(std::max(0, w->refreshSleepUs.load())));
    }
    platLog(PLAT_LOG_INFO, "Timer operations end\n");
    return nullptr;
}
