// The tuner word: L, C and the network arrangement of the antenna tuner packed into the 32 bits
// sent with "MT1%08X;", and the lock that guards it against the key thread.
#pragma once

#include <cstdint>

struct Works;

// Arrangement bits of the word; exactly one is set in a valid word.
constexpr uint32_t TUNE_BIT_BYPASS = 1u << 16; // mode 3, tuner out of circuit ("ByP")
constexpr uint32_t TUNE_BIT_LC = 1u << 18;     // mode 2, "LC" (logged " A ")
constexpr uint32_t TUNE_BIT_CL = 1u << 23;     // mode 1, "CL" (logged " B ")
constexpr uint32_t TUNE_MODE_BITS = TUNE_BIT_BYPASS | TUNE_BIT_LC | TUNE_BIT_CL;
constexpr int TUNE_VALUE_MAX = 511;

// Replace the nine C (or L) bits of tuneWord by bits 0-8 of the value; tuneC/tuneL stay as they
// are, callers store the value themselves.
void SetC(Works* works, int c);
void SetI(Works* works, int l);
int DecodeCapacitaFromTuneval(uint32_t word);
int DecodeInduttanzaFromTuneval(uint32_t word);
// 0 without an arrangement bit, 1 CL, 2 LC, 3 bypass; several bits at once log and give 0.
int DecodeModoFromTuneval(uint32_t word);
// tuneMode = mode; modes 0-3 also rewrite the arrangement bits (0 and 3 bypass the tuner).
void SetMode(Works* works, int mode);
// tuneC, tuneL, tuneMode from tuneWord; a word without arrangement becomes a bypass word.
void ReadTnePar(Works* works);
// Short name of the arrangement of tuneWord into text (at least 4 bytes): "CL", "LC" or "ByP".
int DetermineTumeMemMode(Works* works, char* text);

// The tune lock, one atomic test-and-set: held around every change of tuneWord made for the
// user and around the tuner commands that rebuild the word before sending it.
void WaitSemaforoTuneval(Works* works);
void StopSemaforoTuneval(Works* works);

// The tuner page names the arrangement SetMode sets; its captions belong to the screens, which
// start-up hands over here. Without a setter the word changes all the same and the caption stays.
struct TuneWordHooks {
    void (*setCaption)(int screen, int key, int line, const char* text);
};
void SetTuneWordHooks(const TuneWordHooks& hooks);
