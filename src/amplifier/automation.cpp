/*
 * Turns the band table row of the operating frequency into amplifier commands, and carries out
 * manual antenna and attenuator changes. Each step first stores the wanted state in a shared field
 * of works and then queues a command number; the link builds the command text from those fields
 * only when it sends it, so the field has to be set before queueing. Manual changes are also
 * written back to the band table, so the next band change recalls them.
 */
#include "amplifier/automation.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/captions.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/tunemem.h"

#include <cmath>
#include <cstdio>

namespace {

bool ampTransmits(Works* w) {
    return w->ampStatus1.load() & 0x01;
}

void setAntennaCaption(Works* w, int antenna) {
    if (w->menuPage.load() == 0)
        SetCaptionf(0, 3, 2, "Auto %d", antenna);
}

} // namespace

void GestioneAntennaAutomatica(Works* w) {
    // Remains 100 when the frequency has no row; otherwise it becomes the row index.
    w->forceBandUpdate = 100;
    const int i = SearchBandaIdx(w);
    if (i < 0)
        return;
    w->forceBandUpdate = i;
    const BandRow& r = w->bandTable[i];

    // The row counts antennas from 1 and antennaIdx from 0: row value 2 becomes index 1. This
    // comes before the tuner step because the tune lookup uses antennaIdx.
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
    // Watts become thousandths rounded down to a hundred: 2.57 gives 2500. Anything below 0.1
    // gives 0, which leaves tqValue as it was.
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
        // Standby is left before the attenuator step is queued.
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
    // A running tune sends its own words from tuneWord, which a recall would overwrite.
    if (w->tuneRunning.load() != 0)
        return;
    int segFirst = 0, segEnd = 0;
    const int slot = AtuIdxSearch(w->freqHz.load(), nullptr, nullptr, &segFirst, &segEnd);
    const int antenna = w->antennaIdx.load();
    // A result of 0 is the case where stored data exists.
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
    // While transmitting, a request made in standby is refused before anything is stored, and a
    // request for standby (4) turns into step 0.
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
    // Choosing a step also ends standby; choosing standby leaves the last attenuator step
    // untouched.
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
    // A bypassed tuner stays bypassed on the new antenna.
    if (w->tuneBypass.load() == 0)
        GestioneLoadTuneVal(w, 0);
}

void SetFilterFromfreq(Works* w) {
    const int32_t freq = w->freqHz.load();
    for (int i = 0; i < kFilterRows; ++i) {
        const FilterRow& r = w->filterTable[i];
        // Both limits are inclusive, so a frequency shared by two enabled rows goes to the earlier
        // one.
        if (r.fStart <= freq && freq <= r.fStop && r.enabled == 1) {
            // One bit per row: index 2 gives 0x04. The mask has eight bits, so only rows 0 to 7
            // can be expressed.
            const uint8_t mask = uint8_t(1u << i);
            if (mask != w->filterMask.load()) {
                w->filterMask = mask;
                IncPNTIn_CMDLinear(w, LIN_FILTER);
                platErr(">>>>>>>>>>>>>>> SET FILTER: %i!!\n", i + 1);
            }
            return;
        }
    }
    if (w->filterMask.load() != 0) {
        w->filterMask = 0;
        IncPNTIn_CMDLinear(w, LIN_FILTER);
        platErr(">>>>>>>>>>>>>>> SET NESSUN FILTER!!\n");
    }
}

void SaveToBankDebug(Works* w, int bank, int step) {
    for (BandRow& r : w->bandTable) {
        r.antenna = 1;
        r.tunerBypass = 1;
        if (step > 3) {
            r.attenuator = 0;
            r.operate = 0;
        } else {
            r.attenuator = uint8_t(step < 0 ? 0 : step);
            r.operate = 1;
        }
    }
    SaveTabConfig(w, bank);
    if (w->attenuator.load() != 0) {
        w->attenuator = 0;
        IncPNTIn_CMDLinear(w, LIN_ATT);
    }
    if (w->antennaIdx.load() != 0) {
        w->antennaIdx = 0;
        IncPNTIn_CMDLinear(w, LIN_ANTENNA);
    }
    // Unlike LIN_TUNER_BYPASS0, this one keeps the remaining bits of tuneWord.
    IncPNTIn_CMDLinear(w, LIN_TUNER_BYPASS);
    platErr("---------------OK SAVE BANK DEBUG!!!\n");
}
