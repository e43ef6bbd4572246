/*
 * Prepares the shared record for a tune search, queues the amplifier commands that go with it and
 * raises tuneRunning; the search then advances one step per status answer. The key handler decides
 * whether a press stops, refuses or starts a search.
 */
#include "tuning/tuneval.h"

#include "core/works.h"
#include "platform/platform.h"
#include "services/cmdqueue.h"
#include <cstdio>
#include <thread>
#include "settings/setup.h"
#include "tuning/autotune.h"

void StartAutotune(Works* works) {
    platErr("START AUTOTUNE!!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
    if (works->tuneBypass.load() == 1) {
        works->tuneTxFlags.fetch_or(0x08);
        return;
    }
    if (works->fineTuneOk.load()) {
        platErr("TUNE FINE------------!!!!!!!!!!!!!!!!!!!!!!!!!!\n ");
        works->tuneStep = TUNE_FINE_START;
    } else {
        // Without a settings record the type falls back to '0', which selects the complete search.
        const char type = works->setup ? works->setup->AutoTuneTipo : '0';
        platErr("TUNE COMPLETE------------ TIPO: %c !!!!!!!!!!!!!!!!!!!!!!!!!!\n ", type);
        works->tuneStep = type == '1' ? TUNE_FAST_START : TUNE_COMPLETE_START;
    }
    IncPNTIn_CMDLinear(works, LIN_PROT_ON);
    if (works->ampStatus0.load() & 0x01) {
        works->antennaIn = 0;
        IncPNTIn_CMDLinear(works, LIN_ANT_IN);
    }
    IncPNTIn_CMDLinear(works, LIN_ATT_TUNE);
    works->thrPwinAdc = 4095;
    IncPNTIn_CMDLinear(works, LIN_THRESHOLDS);
    works->tuneBypass = 0;
    IncPNTIn_CMDLinear(works, LIN_CLEAR_PROT);
    IncPNTIn_CMDLinear(works, LIN_PROT_OFF);
    works->cmdQueueUrgent = 1;
    // Set after tuneStep, because the link thread runs TuneTask while this is 1 and could
    // otherwise go on from an old step.
    works->tuneRunning = 1;
    platErr("----------------------------------- START AUTO TUNE (%x) %i\n",
            unsigned(works->tuneTxFlags.load()), 1);
}

void GoTune(Works* works) {
    // With bit 0x80 set the key does nothing at all, not even stop a running search.
    if (works->tuneEnabled.load() & 0x80)
        return;
    // The key that starts a tune also stops it; starting again at once would make a running
    // search impossible to stop from the panel.
    if (works->tuneRunning.load() != 0) {
        platErr("esc tune TUNEMENU\n");
        EscAutoTune(works, 0);
        return;
    }
    platErr("c-START TUNE (%x)!!\n", unsigned(works->tuneTxFlags.load()));
    // Bit 0x08 is what a start on a bypassed tuner leaves behind, so a later press ends here while
    // it stays set.
    if (!(works->autoTuneMode.load() & 0x01) || (works->tuneTxFlags.load() & 0x08)) {
        platErr("NO TUNE!!\n");
        works->uiFlags.fetch_or(0x20);
        return;
    }
    StartAutotune(works);
    platErr("b-START TUNE %i!!\n", works->tuneStep.load());
    if (works->ModeWorkIdx.load() == 1) {
        works->tuneTxFlags.fetch_and(uint8_t(~0x40));
        works->tuneTxFlags.fetch_or(0x10);
        platErr("a-START TUNE!!\n");
    }
}
