#include "tuning/tuneval.h"

#include <cstdio>
#include <thread>

#include "amplifier/linear.h"
#include "core/works.h"
#include "platform/platform.h"
#include "services/captions.h"
#include "settings/setup.h"
#include "tuning/autotune.h"

namespace {

// Word bit that carries each value bit (index = bit of L or C).
constexpr int kLBits[9] = {1, 3, 5, 7, 13, 11, 9, 19, 21};
constexpr int kCBits[9] = {15, 2, 4, 6, 14, 12, 10, 8, 20};

uint32_t spread(int value, const int (&bits)[9]) {
    uint32_t w = 0;
    for (int i = 0; i < 9; ++i)
        if (value >> i & 1)
            w |= 1u << bits[i];
    return w;
}

int gather(uint32_t word, const int (&bits)[9]) {
    int v = 0;
    for (int i = 0; i < 9; ++i)
        if (word >> bits[i] & 1)
            v |= 1 << i;
    return v;
}

constexpr uint32_t kCMask = 0x1FF;

void replaceBits(Works* w, int value, const int (&bits)[9]) {
    uint32_t field = spread(int(kCMask), bits);
    uint32_t word = w->tuneWord.load();
    w->tuneWord = (word & ~field) | spread(value & int(kCMask), bits);
}

} // namespace

void SetC(Works* works, int c) {
    replaceBits(works, c, kCBits);
}

void SetI(Works* works, int l) {
    replaceBits(works, l, kLBits);
}

int DecodeCapacitaFromTuneval(uint32_t word) {
    return gather(word, kCBits);
}

int DecodeInduttanzaFromTuneval(uint32_t word) {
    return gather(word, kLBits);
}

int DecodeModoFromTuneval(uint32_t word) {
    switch (word & TUNE_MODE_BITS) {
    case 0:
        return 0;
    case TUNE_BIT_CL:
        return 1;
    case TUNE_BIT_LC:
        return 2;
    case TUNE_BIT_BYPASS:
        return 3;
    default:
        platErr("DecodeModoFromTuneval -> tune: 0x%x \n", unsigned(word & 0x850000u));
        return 0;
    }
}

void SetMode(Works* works, int mode) {
    works->tuneMode = uint8_t(mode);
    if (mode < 0 || mode > 3)
        return;
    uint32_t word = works->tuneWord.load() & ~TUNE_MODE_BITS;
    if (mode == 1) {
        word |= TUNE_BIT_CL;
        works->tuneBypass = 0;
    } else if (mode == 2) {
        word |= TUNE_BIT_LC;
        works->tuneBypass = 0;
    } else {
        word |= TUNE_BIT_BYPASS;
        works->tuneBypass = 1;
    }
    works->tuneWord = word;
    if (works->menuPage.load() == 4)
        SetCaption(4, 1, 2, mode == 1 ? "CL" : mode == 2 ? " LC" : "ByP");
}

void ReadTnePar(Works* works) {
    uint32_t word = works->tuneWord.load();
    works->tuneC = DecodeCapacitaFromTuneval(word);
    works->tuneL = DecodeInduttanzaFromTuneval(word);
    int mode = DecodeModoFromTuneval(word);
    works->tuneMode = uint8_t(mode);
    if (mode == 0)
        SetMode(works, 3);
}

int DetermineTumeMemMode(Works* works, char* text) {
    int mode = DecodeModoFromTuneval(works->tuneWord.load());
    snprintf(text, 4, "%s", mode == 1 ? "CL" : mode == 2 ? "LC" : "ByP");
    return mode;
}

void WaitSemaforoTuneval(Works* works) {
    while (works->tuneSemaphore.exchange(1, std::memory_order_acquire) == 1)
        std::this_thread::yield();
}

void StopSemaforoTuneval(Works* works) {
    works->tuneSemaphore.store(0, std::memory_order_release);
}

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
    works->tuneRunning = 1;
    platErr("----------------------------------- START AUTO TUNE (%x) %i\n",
            unsigned(works->tuneTxFlags.load()), 1);
}

void GoTune(Works* works) {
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
