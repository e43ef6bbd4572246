// The EXT IO link's record of the transceiver's parameters (guarded by serMut).
#pragma once

#include <cstdint>

struct ExtIoParams {
    int32_t hdrFlag6, vfoBActive, freqIsVfoB, curFreqHz, blockFreqHz, vfoAFreqHz, vfoBFreqHz, memFreqHz,
        prevRxFreqHz, rxFreqHz, bixTx, txOnVfoB, flag9b4, modeCur, modeCode, modeVfoA, modeVfoB, volumeSel,
        sign10b3, sign10b2, sign10b1, audioOn, squelch, flag12b2, level13, level12a, level12b, filterSel,
        nrLevel, nbLevel, flag13b5, flag13b4, filt1, filt2, filt3, filt4, filt5, attOn, lpOn, anLevel,
        flag20b0, volume, volumeAux, volumeSide, modeOffsetHz, level21, shiftHz, antIn, pttOut, memMode,
        mode2;
    int32_t pitch; // audio pitch (Hz), set by the complete factory default
};
static_assert(sizeof(ExtIoParams) == 208, "the parameter record is 208 bytes");

struct Works;

// Copies the shared record for a reader. The lock is only tried (10 times, 1 ms apart); when it
// stays busy the copy is left as it was.
void getParameters(ExtIoParams* copy, Works* works);
