/*
 * Moves the receive filter table and the per-bank band tables between text files and the tables in
 * Works, which hold one bank at a time. Loading a bank parses its antenna file, puts defaults in
 * place of unusable values, reads the three tune memories and then runs the installed mode hook.
 * Copy and reset work through those same shared tables, so both end by loading the bank in use
 * again. Saves build the whole text in memory first and hand it over in a single write.
 */
#include "settings/banks.h"

#include "core/works.h"
#include "platform/platform.h"
#include "settings/setfiles.h"
#include "settings/setup.h"
#include "settings/tunemem.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kFilterPath = "/opt/set/filter.txt";
// The leading semicolon makes LoadTabFiltri skip this line when it reads the file back.
const char* const kFilterHeader =
    ";Fstart(hz)\tFstop         enabled   : 1= abilitata, l'ordine delle righe corrisponde al filtro di "
    "attivazione   j23 ultimo by pass (0 ,54000000)  verso esterno\n";

struct DefaultBand {
    const char* name;
    int32_t from;
    int32_t to;
};
// Entry i supplies row i of bandTable in InitTabAntenna, so the table needs exactly kBandRows
// entries.
const DefaultBand kDefaultBands[kBandRows] = {
    {"160m", 1800000, 2000000},  {"80m", 3500000, 4000000},   {"60m", 5330500, 5450000},
    {"40m", 7000000, 7300000},   {"30m", 10100000, 10150000}, {"20m", 14000000, 14350000},
    {"17m", 18068000, 18168000}, {"15m", 21000000, 21450000}, {"12m", 24890000, 24990000},
    {"10m", 28000000, 29700000}, {"6m", 50000000, 54000000}};

// Stays null until SetBankHooks runs; a bank loaded before that gets its tables and mode number,
// but nothing is applied.
std::atomic<void (*)(Works*)> workModeApply{nullptr};

// The text after the exclamation mark must match the three letters readBandFile compares. Any mode
// other than 1 or 2 is written as generic, whereas a file with no such line reads back as mode 1.
const char* modeHeader(int mode) {
    return mode == MODE_BIX ? "!Bix\n" : mode == MODE_817 ? "!817\n" : "!Gen\n";
}

// Index of the first band row holding freq, or -1.
int bandOf(Works* w, int32_t freq) {
    const int n = w->bandCount.load();
    // Both limits belong to the band: with the default table 7300000 gives row 3, while 7300001
    // lies in a gap and gives -1.
    for (int i = 0; i < n && i < kBandRows; ++i)
        if (w->bandTable[i].fStart <= freq && freq <= w->bandTable[i].fStop)
            return i;
    return -1;
}

// One band row of an antenna file: the name up to the first blank (at most 7 characters), the
// numbers after that blank. A longer name leaves the numbers to start inside it, so they read 0.
void parseBandRow(const char* line, BandRow* r) {
    int i = 0;
    while (i < 7 && line[i] && line[i] != ' ') {
        r->name[i] = line[i];
        ++i;
    }
    r->name[i] = 0;
    const char* p = line + i;
    if (*p == ' ')
        ++p;
    // Each conversion starts where the previous one stopped. One that finds no digits returns 0
    // without advancing, so a short line leaves its remaining fields at 0. For example "20m
    // 14000000 14350000 1 2 0 1 2.5" gives operate 1, antenna 2, tuner bypass 0, attenuator 1 and
    // power 2.5.
    char* e = nullptr;
    r->fStart = int32_t(strtoul(p, &e, 0));
    p = e;
    r->fStop = int32_t(strtoul(p, &e, 0));
    p = e;
    uint8_t* small[4] = {&r->operate, &r->antenna, &r->tunerBypass, &r->attenuator};
    for (uint8_t* f : small) {
        *f = uint8_t(strtol(p, &e, 10));
        p = e;
    }
    r->tqPower = strtof(p, &e);
}

// Per-band values the amplifier could not take (a damaged line) go back to the safe defaults:
// antenna numbers index the tune memories and steps and drive values go on the wire.
void sanitizeBandFields(BandRow* r, int row) {
    // One value out of range resets all five fields, not just itself: "1 7 0 2 2.5" fails on
    // antenna 7 and becomes 0 1 1 0 0.0. The name and limits are left for readBandFile to judge.
    const bool bad = r->operate > 1 || r->antenna > 3 || r->tunerBypass > 1 || r->attenuator > 3 ||
                     !std::isfinite(r->tqPower) || r->tqPower < 0.0f || r->tqPower > 5.0f;
    if (!bad)
        return;
    platErr("Error antenna row %d: %d %d %d %d %2.1f, defaults used\n", row, r->operate, r->antenna,
            r->tunerBypass, r->attenuator, double(r->tqPower));
    r->operate = 0;
    r->antenna = 1;
    r->tunerBypass = 1;
    r->attenuator = 0;
    r->tqPower = 0.0f;
}

// The mode is a parameter rather than read from ModeWorkIdx so that CopyBank can write a bank
// under another mode than the current one. Drive power is kept to one decimal, so 1.26 comes back
// as 1.3.
int writeBandFile(Works* w, int bank, int mode) {
    char path[64];
    if (!bankFilePath(bank, 3, path, sizeof path)) {
        platLog(PLAT_LOG_ERR, "no antenna file for bank %d", bank);
        return -1;
    }
    std::string text = modeHeader(mode);
    const int n = w->bandCount.load();
    char line[128];
    for (int i = 0; i < n && i < kBandRows; ++i) {
        const BandRow& r = w->bandTable[i];
        snprintf(line, sizeof line, "%.7s %ld %ld %i %i %i %i %2.1f\n", r.name, long(r.fStart), long(r.fStop),
                 r.operate, r.antenna, r.tunerBypass, r.attenuator, double(r.tqPower));
        text += line;
    }
    return writeSetFileAtomic(path, text.data(), text.size());
}

// Reads an antenna file into the table; the interface mode it names, 1 when it names none.
int readBandFile(Works* w, int bank) {
    // Rows the file doesn't fill must not keep the operate state of the bank loaded before.
    for (BandRow& r : w->bandTable)
        r.operate = 0;
    char path[64];
    FILE* f = bankFilePath(bank, 3, path, sizeof path) ? platFopen(path, "r") : nullptr;
    if (!f) {
        InitTabAntenna(w, 0);
        return MODE_BIX;
    }
    int mode = MODE_BIX;
    int rows = 0;
    // Long enough to take a whole comment line in one read; the tail of a split line would be
    // parsed as a band row.
    char line[512];
    while (fgets(line, sizeof line, f)) {
        stripLineEnd(line);
        if (line[0] == ';')
            continue;
        if (line[0] == '!') {
            if (strncmp(line + 1, "Gen", 3) == 0)
                mode = MODE_GENERIC;
            else if (strncmp(line + 1, "Bix", 3) == 0)
                mode = MODE_BIX;
            else if (strncmp(line + 1, "817", 3) == 0)
                mode = MODE_817;
            continue;
        }
        if (rows >= kBandRows)
            continue;
        parseBandRow(line, &w->bandTable[rows]);
        sanitizeBandFields(&w->bandTable[rows], rows);
        ++rows;
    }
    fclose(f);
    // Set before the limit check, because InitTabAntenna raises the count to kBandRows when it
    // replaces the rows.
    w->bandCount = rows;
    for (int i = 0; i < rows; ++i) {
        // A single zero limit, which an empty line also produces, replaces the names and limits of
        // the whole table. Passing 1 keeps the per-band fields just read, and the mode found in
        // the file is still returned.
        if (w->bandTable[i].fStart == 0 || w->bandTable[i].fStop == 0) {
            InitTabAntenna(w, 1);
            platErr("Error Reinit antenna\n");
            break;
        }
    }
    return mode;
}

} // namespace

void SetBankHooks(const BankHooks& hooks) {
    workModeApply = hooks.applyWorkMode;
}

void LoadTabFiltri(Works* w) {
    for (FilterRow& r : w->filterTable)
        r.enabled = 0;
    FILE* f = platFopen(kFilterPath, "r");
    if (!f) {
        platErr("Filter File not FOUND!!\n");
        return;
    }
    char line[512];
    int row = 0;
    // The row count is tested first, so reading stops after eight filters; comment lines don't use
    // up a row.
    while (row < kFilterRows && fgets(line, sizeof line, f)) {
        stripLineEnd(line);
        if (line[0] == ';')
            continue;
        FilterRow& r = w->filterTable[row];
        char* e = nullptr;
        const char* p = line;
        r.fStart = int32_t(strtoul(p, &e, 0));
        p = e;
        r.fStop = int32_t(strtoul(p, &e, 0));
        p = e;
        r.enabled = int32_t(strtol(p, &e, 10));
        platErr("Filter %i %ld,%ld,%x\n", row, long(r.fStart), long(r.fStop), unsigned(r.enabled));
        // Only 1 switches a filter in; any other flag would show "On" for a filter never chosen.
        if (r.enabled != 0 && r.enabled != 1) {
            platLog(PLAT_LOG_ERR, "filter.txt filter %i: enabled -%ld- is not 0 or 1, it stays off", row + 1,
                    long(r.enabled));
            r.enabled = 0;
        }
        ++row;
    }
    fclose(f);
}

int SaveTabFiltri(Works* w) {
    platErr("SaveTabFiltri \n");
    std::string text = kFilterHeader;
    char line[96];
    // Rows go out in table order, disabled ones included, because a row's position is what ties it
    // to its filter.
    for (const FilterRow& r : w->filterTable) {
        snprintf(line, sizeof line, "%ld\t\t%ld\t\t%i \n", long(r.fStart), long(r.fStop), r.enabled);
        text += line;
    }
    return writeSetFileAtomic(kFilterPath, text.data(), text.size());
}

// Changes only the table in memory; the bank's file keeps its old content until something saves
// it.
void InitTabAntenna(Works* w, int keepFlags) {
    for (int i = 0; i < kBandRows; ++i) {
        BandRow& r = w->bandTable[i];
        snprintf(r.name, sizeof r.name, "%s", kDefaultBands[i].name);
        r.fStart = kDefaultBands[i].from;
        r.fStop = kDefaultBands[i].to;
        if (keepFlags == 0) {
            r.operate = 0;
            r.antenna = 1;
            r.tunerBypass = 1;
            r.attenuator = 0;
            r.tqPower = 0.0f;
        }
    }
    w->bandCount = kBandRows;
}

int LoadTabConfig(Works* w, int bank) {
    // The mode is only returned here; ModeWorkIdx changes when the caller stores it, as
    // LoadAllBankTable does.
    const int mode = readBandFile(w, bank);
    w->forceBandUpdate = -1;
    return mode;
}

int SaveTabConfig(Works* w, int bank) {
    return writeBandFile(w, bank, w->ModeWorkIdx.load());
}

int SaveToBank(Works* w, int bank, int antennaIdx) {
    const int i = bandOf(w, w->freqHz.load());
    // The index counts from 0 and the file from 1, so index 2 is stored as antenna 3. The row's
    // drive power is left as it was.
    if (i >= 0 && antennaIdx >= 0 && antennaIdx < 3) {
        BandRow& r = w->bandTable[i];
        r.antenna = uint8_t(antennaIdx + 1);
        r.tunerBypass = w->tuneBypass.load() ? 1 : 0;
        r.attenuator = w->attenuator.load() <= 3 ? w->attenuator.load() : 0;
        // Requests 0 to 3 are attenuator steps and mean operate; 4 is stand-by. Any other value
        // leaves the stored state unchanged.
        const uint8_t req = w->attenuatorReq.load();
        if (req <= 3)
            r.operate = 1;
        else if (req == 4)
            r.operate = 0;
    }
    return SaveTabConfig(w, bank);
}

void LoadAllBankTable(Works* w, int bank) {
    // The mode must be stored before the hook runs, since the hook receives nothing but works.
    w->ModeWorkIdx = LoadTabConfig(w, bank);
    for (int a = 0; a < 3; ++a)
        LoadTabAtu(w, bank, a);
    if (auto apply = workModeApply.load())
        apply(w); // starts or stops the transceiver threads of the mode, queues GS
}

void ChangeBanco(Works* w) {
    const int next = w->bankIdx.load() + 1;
    // With maxBank 4, bank 3 is followed by bank 0.
    w->bankIdx = next >= w->maxBank.load() ? 0 : next;
    writeSetup(w);
    LoadAllBankTable(w, w->bankIdx.load());
    w->forceBandUpdate = -1;
}

int SearchBandaIdx(Works* w) {
    return bandOf(w, w->freqHz.load());
}

int DeleteFileConf(Works* w, int bank, int which) {
    (void)w;
    char path[64];
    if (!bankFilePath(bank, which, path, sizeof path)) {
        platLog(PLAT_LOG_ERR, "can't delete file bank %d", bank);
        return -1;
    }
    if (mountSetRW() != 0) {
        platLog(PLAT_LOG_ERR, "can't mount rw /opt/set/ error %d", errno);
        platErr("can't mount rw /opt/set/ error %d\n", errno);
        return -1;
    }
    // With -f a file that is already missing counts as deleted, so resetting a bank that was never
    // saved succeeds.
    const std::string cmd = std::string("rm -f ") + path;
    const int rc = platSystem(cmd.c_str()) == 0 ? 0 : -1;
    if (rc != 0)
        platLog(PLAT_LOG_ERR, "can't delete file bank %d", bank);
    // Runs after a failed delete too, so the folder doesn't stay writable; a failure here is
    // logged but doesn't change the result.
    if (mountSetRO() != 0)
        platLog(PLAT_LOG_ERR, "can't mount ro /opt/set/ error %d", errno);
    return rc;
}

void CopyBank(Works* w, int from, int to) {
    // Each tune memory passes through the tables in works, overwriting those of the bank in use.
    // If the origin has no antenna file, the copy is written with the default bands and mode 1.
    for (int a = 0; a < 3; ++a) {
        LoadTabAtu(w, from, a);
        SaveTabAtu(w, to, a);
    }
    // The copy keeps the interface mode of its origin, not the one of the bank in use.
    const int mode = readBandFile(w, from);
    writeBandFile(w, to, mode);
    // The tables in memory now hold the origin: the bank in use must come back before anything
    // saves into its files.
    LoadAllBankTable(w, w->bankIdx.load());
    w->forceBandUpdate = -1;
}

void ResetBank(Works* w, int bank) {
    const int maxBank = w->maxBank.load();
    for (int b = 0; b < kBankCount; ++b) {
        // With maxBank 4, bank 4 clears banks 0 to 3, while bank 2 clears only itself.
        if (bank == maxBank ? b < maxBank : b == bank)
            for (int k = 0; k <= 3; ++k)
                DeleteFileConf(w, b, k);
    }
    // If the bank in use was deleted, this load finds no antenna file and leaves the default bands
    // in memory.
    LoadAllBankTable(w, w->bankIdx.load());
    w->forceBandUpdate = -1;
}
