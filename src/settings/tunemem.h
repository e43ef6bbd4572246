// The tune memory: the tuner setting found or saved for each frequency slot, per antenna, in
// memory for the current bank and in one text file per (bank, antenna).
#pragma once

#include <cstdint>

struct Works;
struct TuneMemRec;

// One entry of the frequency grid: from `freq` (Hz) on, slots of `step` Hz; step -1 ends it.
struct AtuStep {
    int32_t freq;
    int32_t step;
};

constexpr int kAtuSteps = 23;
constexpr int kTuneSlots = 5000;
// Slots of the grid proper (0 to 54 MHz); slot 4649 is 54 MHz itself.
constexpr int kGridSlots = 4649;

extern const AtuStep tabAtuStep[kAtuSteps];

// Slot of freq, rounded to the nearest (halves upwards); gives the segment's frequency limits
// and its first and end slot (end = first slot of the next segment). Above 54 MHz the last
// segment's step goes on.
int AtuIdxSearch(int32_t freq, int32_t* segFrom, int32_t* segTo, int* segFirst, int* segEnd);
// Frequency of a slot; slots above the grid continue the last segment's 50 kHz step.
int32_t AtuFreqfromIdx(int slot);

// Store and fetch one record; slots outside 0..4999 and antennas outside 0..2 store nothing and
// fetch an empty record.
void SaveTuneValsuTabRam(const TuneMemRec& record, int slot, int antenna, Works* works);
void LoadTuneValFromTabRam(TuneMemRec* record, int slot, int antenna, Works* works);

// Nearest stored slot of the segment segFirst..segEnd-1 (lower slot on equal distance), or -1.
int SearchBestTune(Works* works, int slot, int segFirst, int segEnd, int antenna);
// 1 when the slot is empty and its segment holds no stored slot (no tune data), else 0.
int EsisteTuneValInTabRam(Works* works, int slot, int segFirst, int segEnd, int antenna);

// Recalls the record for freqHz (the nearest stored one of its segment when its own slot is
// empty) into the tune word; the link thread's command 27 calls it with the tune lock held.
// Returns the slot used, or -1 when no record applies.
int LoadTuneFromMEM(Works* works, int antenna);
// Stores the current tune word for freqHz and rewrites the (bank, antenna) file; 0 on success.
int InsertTuneToMem(Works* works, int bank, int antenna);

// Reads and writes the file of (bank 0..19, antenna 0..2); a missing file is an empty memory.
void LoadTabAtu(Works* works, int bank, int antenna);
int SaveTabAtu(Works* works, int bank, int antenna);
// The text SaveTabAtu writes, into out (kTuneSlots * 48 bytes hold a full table); returns its length.
int FormatTabAtu(Works* works, int antenna, char* out, int size);
