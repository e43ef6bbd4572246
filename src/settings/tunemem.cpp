/*
 * Keeps the tuner settings found for each antenna in a table indexed by frequency slot, and stores
 * that table as one text file per bank and antenna. AtuIdxSearch turns a frequency into a slot and
 * the bounds of its segment, and AtuFreqfromIdx goes back. Recall tries the exact slot, then the
 * nearest filled one in the segment, and sets the tuner only if something differs. Saving puts the
 * current tuner word in the table and rewrites the file. LoadTabAtu must have filled an antenna's
 * table from a bank before a save to that bank, or the file loses its earlier entries.
 */
#include "settings/tunemem.h"

#include "core/tuneword.h"
#include "core/works.h"
#include "platform/platform.h"
#include "settings/setfiles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Each entry gives a segment's start and slot width in Hz; the last only closes the grid, and its
// -1 is never used as a step. Each span must be a whole multiple of its step, since segSlots
// divides without remainder handling. Stored files are keyed by slot number, so changing an entry
// moves the meaning of the slots after it.
const AtuStep tabAtuStep[kAtuSteps] = {
    {0, 2000},         {1800000, 2000},   {2000000, 4000},   {3500000, 4000},   {4000000, 5000},
    {5330000, 5000},   {5400000, 5000},   {7000000, 5000},   {7300000, 5000},   {10100000, 10000},
    {10150000, 10000}, {14000000, 10000}, {14350000, 10000}, {18000000, 10000}, {18170000, 10000},
    {21000000, 20000}, {21500000, 25000}, {24850000, 25000}, {25000000, 25000}, {28000000, 25000},
    {29700000, 50000}, {50000000, 50000}, {54000000, -1}};

namespace {

constexpr int kLastSeg = kAtuSteps - 2;

int segSlots(int k) {
    return (tabAtuStep[k + 1].freq - tabAtuStep[k].freq) / tabAtuStep[k].step;
}

// The antenna number indexes tuneMem directly, so the table accessors and file functions check it
// first.
bool validAntenna(int antenna) {
    return antenna >= 0 && antenna < 3;
}

// The numbers of one stored line; false when the line is not six numbers that fit their fields.
bool parseAtuLine(const char* line, long* slot, TuneMemRec* rec) {
    char* e = nullptr;
    long v[6];
    const char* p = line;
    // Line order is slot, frequency, valid, mode, L, C. The frequency must be present but is
    // otherwise ignored: the slot alone decides where the record goes.
    for (long& x : v) {
        x = strtol(p, &e, 10);
        if (e == p)
            return false;
        p = e;
    }
    *slot = v[0];
    // Checked before the narrowing casts, which would otherwise turn a mode of 256 into 0. The
    // slot's range is left to the caller.
    if (v[2] < 0 || v[2] > 1 || v[3] < 0 || v[3] > 3 || v[4] < 0 || v[4] > 511 || v[5] < 0 || v[5] > 511)
        return false;
    rec->valid = uint8_t(v[2]);
    rec->mode = uint8_t(v[3]);
    rec->L = int16_t(v[4]);
    rec->C = int16_t(v[5]);
    return true;
}

} // namespace

int AtuIdxSearch(int32_t freq, int32_t* segFrom, int32_t* segTo, int* segFirst, int* segEnd) {
    int first = 0;
    if (freq < 0) {
        // No slot below 0 Hz; the caller gets the first segment and stores nothing.
        if (segFrom)
            *segFrom = 0;
        if (segTo)
            *segTo = tabAtuStep[1].freq;
        if (segFirst)
            *segFirst = 0;
        if (segEnd)
            *segEnd = segSlots(0);
        return -1;
    }
    int k = 0;
    // Stops at the last segment without testing it, so frequencies from 54 MHz up are also counted
    // from 50 MHz. Meanwhile first sums the slots of the segments passed.
    for (; k < kLastSeg; ++k) {
        if (freq >= tabAtuStep[k].freq && freq < tabAtuStep[k + 1].freq)
            break;
        first += segSlots(k);
    }
    const int64_t start = tabAtuStep[k].freq, end = tabAtuStep[k + 1].freq, step = tabAtuStep[k].step;
    // Adding half a step rounds to the nearest slot. 7100000 Hz lies in the segment starting at
    // slot 2100 with 5000 Hz steps: (100000 + 2500) / 5000 = 20, so slot 2120. Close to the upper
    // edge this can yield segEnd itself: 7299000 Hz gives 2160, the next segment's first slot.
    int64_t slot = (int64_t(freq) - start + step / 2) / step + first;
    // Only reachable above 54 MHz: 54000000 Hz is slot 4649, and 54000001 Hz becomes 4650.
    if (freq > end)
        slot += 1;
    if (segFrom)
        *segFrom = int32_t(start);
    if (segTo)
        *segTo = int32_t(end);
    if (segFirst)
        *segFirst = first;
    if (segEnd)
        *segEnd = first + segSlots(k);
    // Far above the grid the number only has to stay out of range.
    return slot > INT32_MAX ? INT32_MAX : int(slot);
}

int32_t AtuFreqfromIdx(int slot) {
    int first = 0;
    for (int k = 0; k <= kLastSeg; ++k) {
        const int end = first + segSlots(k);
        // A slot on a boundary may be taken from the lower segment, as both give the same
        // frequency: slot 900 is 900 * 2000 = 1800000 Hz, where the next segment starts.
        if (end >= slot)
            return int32_t(tabAtuStep[k].freq + int64_t(slot - first) * tabAtuStep[k].step);
        first = end;
    }
    // Above the grid the last step goes on from 54 MHz, one slot later than the grid would put it
    // (the slot search adds one up there): the frequency written is one that comes back to its slot.
    // Slot 4650 holds only the first 25 kHz above 54 MHz.
    const int64_t top = tabAtuStep[kAtuSteps - 1].freq, step = tabAtuStep[kLastSeg].step;
    // One hertz above the top is enough to make AtuIdxSearch return 4650 again; exactly 54 MHz
    // would give 4649.
    if (slot == kGridSlots + 1)
        return int32_t(top + 1);
    return int32_t(top + int64_t(slot - kGridSlots - 1) * step);
}

void SaveTuneValsuTabRam(const TuneMemRec& record, int slot, int antenna, Works* works) {
    // Slots outside the table, such as the -1 for a negative frequency, are dropped silently;
    // callers get no sign of it.
    if (slot < 0 || slot >= kTuneSlots || !validAntenna(antenna))
        return;
    works->tuneMem[antenna][slot] = record;
}

void LoadTuneValFromTabRam(TuneMemRec* record, int slot, int antenna, Works* works) {
    if (slot < 0 || slot >= kTuneSlots || !validAntenna(antenna)) {
        *record = TuneMemRec{};
        return;
    }
    *record = works->tuneMem[antenna][slot];
}

int SearchBestTune(Works* works, int slot, int segFirst, int segEnd, int antenna) {
    int best = -1;
    // Starting from the segment's width means a slot that far away or farther is not accepted,
    // which also limits the search for frequencies above the grid.
    int bestDist = segEnd - segFirst;
    for (int s = segFirst; s < segEnd; ++s) {
        TuneMemRec r;
        LoadTuneValFromTabRam(&r, s, antenna, works);
        if (r.valid == 0)
            continue;
        const int d = s > slot ? s - slot : slot - s;
        // The strict comparison gives ties to the lower slot: with 2118 and 2122 filled, slot 2120
        // gets 2118.
        if (d < bestDist) {
            bestDist = d;
            best = s;
        }
    }
    return best;
}

// Returns 0 when a tune can be recalled and 1 when there is none, the reverse of a yes/no result.
int EsisteTuneValInTabRam(Works* works, int slot, int segFirst, int segEnd, int antenna) {
    TuneMemRec r;
    LoadTuneValFromTabRam(&r, slot, antenna, works);
    if (r.valid != 0)
        return 0;
    return SearchBestTune(works, slot, segFirst, segEnd, antenna) < 0 ? 1 : 0;
}

int LoadTuneFromMEM(Works* works, int antenna) {
    const int32_t freq = works->freqHz.load();
    int segFirst = 0, segEnd = 0;
    int slot = AtuIdxSearch(freq, nullptr, nullptr, &segFirst, &segEnd);
    TuneMemRec rec;
    LoadTuneValFromTabRam(&rec, slot, antenna, works);
    if (rec.valid == 0) {
        // The search stays inside the segment, so a tune from a neighbouring one is not used,
        // however near it is.
        slot = SearchBestTune(works, slot, segFirst, segEnd, antenna);
        if (slot < 0)
            return -1;
        LoadTuneValFromTabRam(&rec, slot, antenna, works);
    }
    // A stored bypass is recalled as the CL arrangement: the tuner stays in the circuit.
    if (rec.mode == 3)
        rec.mode = 1;
    const uint32_t word = works->tuneWord.load();
    works->tuneC = DecodeCapacitaFromTuneval(word);
    works->tuneL = DecodeInduttanzaFromTuneval(word);
    works->tuneMode = uint8_t(DecodeModoFromTuneval(word));
    // The setters run only if the tuner differs from the record. The slot is returned either way,
    // so a result of 0 or more means a tune was found, not that anything was changed.
    if (rec.C != works->tuneC.load() || rec.L != works->tuneL.load() || rec.mode != works->tuneMode.load()) {
        SetC(works, rec.C);
        SetI(works, rec.L);
        SetMode(works, rec.mode);
        ReadTnePar(works);
        platErr(">>>>>>>>>>>>>>> MEMTUNE: load a Tune for %ld idx:%d -> C %d I %d!!\n", long(freq), slot,
                rec.C, rec.L);
        char modeText[4];
        DetermineTumeMemMode(works, modeText);
        setTuneMessage(works, "Tune Data Loaded (L%i,C%i,%s)", rec.L, rec.C, modeText);
    }
    return slot;
}

int InsertTuneToMem(Works* works, int bank, int antenna) {
    const int32_t freq = works->freqHz.load();
    const int slot = AtuIdxSearch(freq, nullptr, nullptr, nullptr, nullptr);
    platErr("--------------> Save Tune To File idx %d (idx:%d)\n", int(freq), slot);
    const uint32_t word = works->tuneWord.load();
    const int c = DecodeCapacitaFromTuneval(word), l = DecodeInduttanzaFromTuneval(word),
              mode = DecodeModoFromTuneval(word);
    platErr("-------------- Save TuneVal C:%i, L:%i, M:%c\n", c, l, char('0' + mode));
    // The record's order is valid, mode, L, C, with L ahead of C. A bypass is stored as mode 3 and
    // altered only on recall.
    TuneMemRec rec{1, uint8_t(mode), int16_t(l), int16_t(c)};
    SaveTuneValsuTabRam(rec, slot, antenna, works);
    // The result is that of the file write alone.
    return SaveTabAtu(works, bank, antenna);
}

void LoadTabAtu(Works* works, int bank, int antenna) {
    if (!validAntenna(antenna))
        return;
    // Cleared before the file is opened, so a missing file leaves this antenna empty instead of
    // keeping the previous bank's tunes.
    memset(works->tuneMem[antenna], 0, sizeof works->tuneMem[antenna]);
    char path[64];
    if (!bankFilePath(bank, antenna, path, sizeof path))
        return;
    FILE* f = platFopen(path, "r");
    if (!f)
        return;
    char line[512];
    int rows = 0;
    while (rows < kTuneSlots && fgets(line, sizeof line, f)) {
        stripLineEnd(line);
        if (line[0] == ';')
            continue;
        // Rejected lines count towards the limit as well; comment lines do not.
        ++rows;
        long slot = -1;
        TuneMemRec rec{};
        if (!parseAtuLine(line, &slot, &rec)) {
            platErr("LoadTabAtu Errore riga: %s\n", line);
            continue;
        }
        if (slot < 0 || slot >= kTuneSlots) {
            platErr("LoadTabAtu Errore idx\n");
            printf("LoadTabAtu Errore idx");
            fflush(stdout);
            continue;
        }
        // If a slot occurs twice in the file, the later line wins.
        works->tuneMem[antenna][slot] = rec;
    }
    fclose(f);
}

int FormatTabAtu(Works* works, int antenna, char* out, int size) {
    int n = 0;
    if (!validAntenna(antenna) || size <= 0)
        return 0;
    out[0] = 0;
    for (int s = 0; s < kTuneSlots && n < size; ++s) {
        const TuneMemRec& r = works->tuneMem[antenna][s];
        if (r.valid == 0)
            continue;
        // snprintf returns the length it wanted, so n can pass size; the loop condition then stops
        // before size - n could go negative.
        n += snprintf(out + n, size_t(size - n), "%i %ld %i %i %i %i\n", s, long(AtuFreqfromIdx(s)), r.valid,
                      r.mode, r.L, r.C);
    }
    // On truncation, the length really in the buffer is returned: the 23 characters of "2120
    // 7100000 1 0 12 40" and its line end, with size 20, return 19.
    return n < size ? n : size - 1;
}

int SaveTabAtu(Works* works, int bank, int antenna) {
    platErr("SaveTabAtu Bank%i , antenna %i\n", bank, antenna);
    char path[64];
    if (!validAntenna(antenna) || !bankFilePath(bank, antenna, path, sizeof path)) {
        platLog(PLAT_LOG_ERR, "no tune memory file for bank %d antenna %d", bank, antenna);
        return -1;
    }
    // Six numbers of at most 11 characters each and their separators: 48 bytes a line at most.
    std::string text(size_t(kTuneSlots) * 48 + 1, '\0');
    const int n = FormatTabAtu(works, antenna, text.data(), int(text.size()));
    // Only the n formatted bytes are written, not the rest of the buffer; an antenna with no tunes
    // gives an empty file.
    return writeSetFileAtomic(path, text.data(), size_t(n));
}
