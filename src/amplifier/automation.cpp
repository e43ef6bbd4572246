#include "amplifier/automation.h"

#include "amplifier/linear.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/captions.h"
#include "settings/banks.h"
#include "settings/calibration.h"
#include "settings/tunemem.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int kDefPwin = 4095, kDefFwd = 4095, kDefRefl = 1500, kDefCurrent = 3700;
constexpr int kAdcMax = 4095;

bool ampTransmits(Works* w) {
    return w->ampStatus1.load() & 0x01;
}

// ADC threshold for a power threshold under the square-law detector: sqrt(watts / k), at most
// 4095. A coefficient that is not a positive number (a zero denominator in config.txt gives
// infinity or NaN) cannot give a threshold: the built-in one goes out instead.
int powerThreshold(const char* name, float watts, float k, int def, int row) {
    const double q = double(watts) / double(k);
    if (!std::isfinite(k) || !(k > 0) || !std::isfinite(q) || q < 0) {
        platErr("threshold %s of row %d unusable (%g W, coefficient %g): default %d\n", name, row,
                double(watts), double(k), def);
        return def;
    }
    const double v = std::sqrt(q);
    return v >= kAdcMax ? kAdcMax : int(v);
}

int currentThreshold(float amps, int row) {
    const double v = double(amps) * 4096.0 / 14.05; // 14.05 A is full scale
    if (!std::isfinite(v) || v < 0) {
        platErr("threshold CURRENT of row %d unusable (%g A): default %d\n", row, double(amps), kDefCurrent);
        return kDefCurrent;
    }
    return v >= kAdcMax ? kAdcMax : int(v);
}

void setAntennaCaption(Works* w, int antenna) {
    if (w->menuPage.load() == 0)
        SetCaptionf(0, 3, 2, "Auto %d", antenna);
}

} // namespace

void SearchCambioSoglie_TS(Works* w) {
    const int rows = w->calibRows.load();
    const CalibRow* tab = w->calibTable;
    const int64_t freq = w->freqHz.load();
    if (rows > 0 && tab && freq != 0) {
        int row = -1;
        for (int i = 0; i + 1 < rows; ++i) {
            if (int64_t(tab[i].freqStart) <= freq && freq < int64_t(tab[i + 1].freqStart)) {
                row = i;
                break;
            }
        }
        if (row < 0 || row == w->thrRow.load())
            return;
        const CalibRow& r = tab[row];
        w->thrPwinAdc = powerThreshold("PWIN", r.thrPwin, r.kPwin, kDefPwin, row);
        w->thrCurrentAdc = currentThreshold(r.thrCurrent, row);
        w->thrFwdAdc = powerThreshold("FWD", r.thrFwd, r.kFwd, kDefFwd, row);
        w->thrReflAdc = powerThreshold("REFL", r.thrRefl, r.kRefl, kDefRefl, row);
        w->thrRow = row;
        IncPNTIn_CMDLinear(w, LIN_THRESHOLDS);
        return;
    }
    if (w->thrRow.load() != -1)
        return;
    w->thrPwinAdc = kDefPwin;
    w->thrCurrentAdc = kDefCurrent;
    w->thrFwdAdc = kDefFwd;
    w->thrReflAdc = kDefRefl;
    w->thrRow = kThrRowDefaults;
    IncPNTIn_CMDLinear(w, LIN_THRESHOLDS);
}

void GestioneAntennaAutomatica(Works* w) {
    w->forceBandUpdate = 100;
    const int i = SearchBandaIdx(w);
    if (i < 0)
        return;
    w->forceBandUpdate = i;
    const BandRow& r = w->bandTable[i];

    if (r.antenna >= 1 && r.antenna <= 3 && r.antenna != w->antennaIdx.load() + 1) {
        w->antennaIdx = r.antenna - 1;
        setAntennaCaption(w, r.antenna);
        IncPNTIn_CMDLinear(w, LIN_ANTENNA);
    }

    if (r.tunerBypass == 1) {
        IncPNTIn_CMDLinear(w, LIN_TUNER_BYPASS0);
        setTuneMessage(w, "%s", "Antenna Tuner Bypassed");
    } else {
        GestioneLoadTuneVal(w, 0);
    }

    const float power = std::isfinite(r.tqPower) && r.tqPower > 0 && r.tqPower <= 5.0f ? r.tqPower : 0.0f;
    const int t = int(power * 1000) / 100 * 100;
    platErr("ANTENNA TAB :  %i  %i\n", t, w->tqValue.load());
    if (t > 0) {
        w->tqValue = t;
        // Only the EXT IO link passes a drive value on; in the other modes it would wait for a
        // transceiver that may be connected much later, on another band.
        if (w->ModeWorkIdx.load() == MODE_BIX)
            w->tqFlags.fetch_or(0x01);
        else
            w->tqFlags.fetch_and(uint8_t(~0x01));
        platErr("GO ANTENNA TAB :  %i  %i\n", t, t);
    }

    if (r.operate != 0) {
        if (w->ampBypass.load() == 1) {
            LabelByPassNova(w, "Off");
            IncPNTIn_CMDLinear(w, LIN_BYPASS_OFF);
        }
        const uint8_t step = r.attenuator <= 3 ? r.attenuator : 0;
        platErr("---------------  ANTENNA AUTOMATICA: %i (set %i), %i (%i)\n", int(w->attenuator.load()),
                int(w->attenuatorAmp.load()), int(step), i);
        w->attenuatorReq = step;
        if (w->attenuator.load() != step) {
            w->attenuator = step;
            IncPNTIn_CMDLinear(w, LIN_ATT);
        }
    } else if (w->ampBypass.load() == 0) {
        IncPNTIn_CMDLinear(w, LIN_BYPASS_ON);
        LabelByPassNova(w, "On");
    }
    SetAttenuatorLabel(w);
}

void GestioneLoadTuneVal(Works* w, int flag) {
    (void)flag;
    if (w->tuneRunning.load() != 0)
        return;
    int segFirst = 0, segEnd = 0;
    const int slot = AtuIdxSearch(w->freqHz.load(), nullptr, nullptr, &segFirst, &segEnd);
    const int antenna = w->antennaIdx.load();
    if (antenna >= 0 && antenna < 3 && EsisteTuneValInTabRam(w, slot, segFirst, segEnd, antenna) == 0) {
        platErr("CAMBIO FREQ: LOAD MEM TUNE!!\n");
        IncPNTIn_CMDLinear(w, LIN_TUNER_MEM);
    } else {
        platErr("CAMBIO FREQ: BP!!\n");
        setTuneMessage(w, "%s", "No Tune Data Available (L0,C0)");
        IncPNTIn_CMDLinear(w, LIN_TUNER_DEFAULT);
    }
}

void SetAtt(Works* w) {
    uint8_t req = w->attenuatorReq.load();
    if (ampTransmits(w)) {
        if (w->ampBypass.load() == 1) {
            AddErrore(w, ERR_CMD_NOT_AVAILABLE);
            return;
        }
        if (req > 3)
            req = 0;
    } else if (req > 4) {
        req = 0;
    }
    w->attenuatorReq = req;
    if (req <= 3) {
        w->attenuator = req;
        IncPNTIn_CMDLinear(w, LIN_ATT);
        if (w->ampBypass.load() == 1) {
            platErr("------------- 2 SET AB0!!\n");
            IncPNTIn_CMDLinear(w, LIN_BYPASS_OFF);
        }
    } else if (w->ampBypass.load() == 0) {
        IncPNTIn_CMDLinear(w, LIN_BYPASS_ON);
    }
    SaveToBank(w, w->bankIdx.load(), w->antennaIdx.load());
}

void SetAnt(Works* w) {
    IncPNTIn_CMDLinear(w, LIN_ANTENNA);
    SaveToBank(w, w->bankIdx.load(), w->antennaIdx.load());
    if (w->tuneBypass.load() == 0)
        GestioneLoadTuneVal(w, 0);
}
