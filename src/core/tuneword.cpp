/*
 * Packs the L value, the C value and the tuning mode into tuneWord and takes them apart again.
 * Setters and decoders share two bit tables, so what one writes the other reads back. ReadTnePar
 * goes the other way and refreshes tuneC, tuneL and tuneMode from the word. The setters load,
 * change and store in separate steps and do not take tuneSemaphore themselves.
 */
#include "core/tuneword.h"

#include "core/works.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Word bit that carries each value bit (index = bit of L or C).
constexpr int kLBits[9] = {1, 3, 5, 7, 13, 11, 9, 19, 21};
// C = 3 sets word bits 15 and 2, giving 0x8004.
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

std::atomic<void (*)(int, int, int, const char*)> captionSetter{nullptr};

void replaceBits(Works* w, int value, const int (&bits)[9]) {
    // Spreading nine ones yields the mask of this field, so the other value and the mode bits
    // survive. Value bits above 511 are dropped.
    uint32_t field = spread(int(kCMask), bits);
    uint32_t word = w->tuneWord.load();
    w->tuneWord = (word & ~field) | spread(value & int(kCMask), bits);
}

} // namespace

void SetTuneWordHooks(const TuneWordHooks& hooks) {
    captionSetter = hooks.setCaption;
}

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
    // Any other combination is logged and reads as 0, which ReadTnePar turns into bypass.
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
        // Mode 0 also lands here: the word gets the bypass bit while tuneMode keeps 0.
        word |= TUNE_BIT_BYPASS;
        works->tuneBypass = 1;
    }
    works->tuneWord = word;
    if (works->menuPage.load() == 4)
        if (auto setCaption = captionSetter.load())
            setCaption(4, 1, 2, mode == 1 ? "CL" : mode == 2 ? " LC" : "ByP");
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

// text needs room for four characters, the terminator included.
int DetermineTumeMemMode(Works* works, char* text) {
    int mode = DecodeModoFromTuneval(works->tuneWord.load());
    snprintf(text, 4, "%s", mode == 1 ? "CL" : mode == 2 ? "LC" : "ByP");
    return mode;
}

// An old value of 0 means this caller took the semaphore. It is not recursive: taking it twice in
// one thread spins forever.
void WaitSemaforoTuneval(Works* works) {
    while (works->tuneSemaphore.exchange(1, std::memory_order_acquire) == 1)
        std::this_thread::yield();
}

void StopSemaforoTuneval(Works* works) {
    // Release pairs with the acquire above, so the next holder sees this one's writes.
    works->tuneSemaphore.store(0, std::memory_order_release);
}
