/*
 * Fills the amplifier's factory data in Works from text files, with defaults or fallback curves
 * for some missing files. The detector offsets come first, because the calibration loader folds
 * them into its coefficients; fan curve 0 must precede curves 1 and 2, which may copy it. Both
 * table loaders count the rows, allocate once, rewind and parse. They set the row count to 0 at
 * the start and store the new count only after the new table pointer, which Works then owns until
 * the next load frees it.
 */
#include "settings/calibration.h"

#include "core/works.h"
#include "platform/platform.h"
#include "settings/setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kOffsetPath = "/opt/set/config_offset.txt";
const char* const kConfigPath = "/opt/set/config.txt";
const char* const kFanPaths[3] = {"/opt/set/ventola.txt", "/opt/set/ventolaSSB.txt",
                                  "/opt/set/ventolaDIG.txt"};

// Rows of a table file: every piece fgets returns that does not begin with ';'. Both passes over a
// file read it with the same buffer, so a line longer than the buffer counts once per piece in
// each of them.
int countRows(FILE* f) {
    char line[256];
    int n = 0;
    // Only a ';' in the first column marks a comment. A blank line counts as a row, and its
    // columns parse as 0.
    while (fgets(line, sizeof line, f))
        if (line[0] != ';')
            n++;
    return n;
}

// Returns a heap copy rather than the static array, because ReadVentolaFile later frees whatever
// table it finds in the slot.
FanRow* builtInCurve(int* rows) {
    static const FanRow kBuiltIn[3] = {{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};
    FanRow* t = static_cast<FanRow*>(calloc(3, sizeof(FanRow)));
    if (!t) {
        *rows = 0;
        return nullptr;
    }
    memcpy(t, kBuiltIn, sizeof kBuiltIn);
    *rows = 3;
    return t;
}

// Hands back the addresses of the Works fields, so one loader can replace any of the three curves.
// The default case stands for curve 2; the caller rejects other indexes beforehand.
void curveSlot(Works* w, int which, FanRow*** table, std::atomic<int32_t>** rows) {
    switch (which) {
    case 0:
        *table = &w->fanTable;
        *rows = &w->fanRows;
        break;
    case 1:
        *table = &w->fanTableSSB;
        *rows = &w->fanRowsSSB;
        break;
    default:
        *table = &w->fanTableDIG;
        *rows = &w->fanRowsDIG;
        break;
    }
}

} // namespace

void LoadConfigOffsetFile(Works* w) {
    FILE* f = platFopen(kOffsetPath, "r");
    if (!f) {
        // These defaults apply only when the file cannot be opened. With a file present, a key
        // that is absent or has no number keeps the value already in Works.
        w->KostPWRIN = 150;
        w->KostFORW = 140;
        w->KostREFL = 100;
        writeConfigOffset(w);
        return;
    }
    char line[100];
    while (fgets(line, sizeof line, f)) {
        stripLineEnd(line);
        int v = 0;
        if (strncmp(line, "KostPWRIN: ", 11) == 0) {
            // %i also takes prefixed numbers: 0x10 reads as 16 and 010 as 8.
            if (sscanf(line + 11, "%i", &v) == 1)
                w->KostPWRIN = v;
            platErr("************ KostPWRIN: %i\n", w->KostPWRIN.load());
        } else if (strncmp(line, "KostFORW: ", 10) == 0) {
            if (sscanf(line + 10, "%i", &v) == 1)
                w->KostFORW = v;
            platErr("************ KostFORW: %i\n", w->KostFORW.load());
        } else if (strncmp(line, "KostREFL: ", 10) == 0) {
            if (sscanf(line + 10, "%i", &v) == 1)
                w->KostREFL = v;
            platErr("************ KostREFL: %i\n", w->KostREFL.load());
        }
    }
    fclose(f);
}

int writeConfigOffset(Works* w) {
    char text[128];
    // Three 32-bit values need at most 67 characters with their labels and line feeds, so the text
    // is never cut and n is its true length.
    int n = snprintf(text, sizeof text, "KostPWRIN: %i\nKostFORW: %i\nKostREFL: %i\n", w->KostPWRIN.load(),
                     w->KostFORW.load(), w->KostREFL.load());
    return writeSetFileAtomic(kOffsetPath, text, size_t(n));
}

void ReadConfigFile(Works* w) {
    w->calibRows = 0;
    FILE* f = platFopen(kConfigPath, "r");
    if (!f) {
        platErr("Config File not FOUND!!");
        platLog(PLAT_LOG_ERR, "can't open /opt/set/config.txt");
        return;
    }
    int count = countRows(f);
    platErr("N row Config File %d \n", count);
    CalibRow* tab = count > 0 ? static_cast<CalibRow*>(calloc(size_t(count), sizeof(CalibRow))) : nullptr;
    // The count is already 0 here, so the previous table stays allocated but counts as empty.
    if (count > 0 && !tab) {
        fclose(f);
        return;
    }
    rewind(f);
    float kostForw = float(w->KostFORW.load()), kostRefl = float(w->KostREFL.load()),
          kostPwin = float(w->KostPWRIN.load());
    int rows = 0;
    char line[256];
    // The row limit keeps the second pass inside the allocation even if the file has grown since
    // it was counted.
    while (rows < count && fgets(line, sizeof line, f)) {
        stripLineEnd(line);
        if (line[0] == ';')
            continue;
        CalibRow& r = tab[rows++];
        // Each conversion starts where the previous one stopped; one that fails does not move,
        // so every later column of a malformed row reads as 0.
        char* p = line;
        char* e = nullptr;
        // Columns must be separated by white space: a comma stops this and every later conversion.
        // Base 0 accepts hexadecimal and leading-zero octal, unlike the base 10 columns at the end
        // of the row.
        r.freqStart = uint32_t(strtoul(p, &e, 0));
        p = e;
        r.freqAux = uint32_t(strtoul(p, &e, 0));
        p = e;
        float col[6];
        for (float& c : col) {
            c = strtof(p, &e);
            p = e;
        }
        // Scale divided by the square of offset plus correction: with KostFORW 140, col[0] 2250
        // and col[1] 10, kFwd is 2250 / (150 * 150) = 0.1. Changed offsets reach the table only
        // when the file is read again.
        r.kFwd = col[0] / ((kostForw + col[1]) * (kostForw + col[1]));
        r.kRefl = col[2] / ((kostRefl + col[3]) * (kostRefl + col[3]));
        r.kPwin = col[4] / ((kostPwin + col[5]) * (kostPwin + col[5]));
        r.kReflFwd = strtof(p, &e);
        p = e;
        r.thrPwin = strtof(p, &e);
        p = e;
        r.thrCurrent = strtof(p, &e);
        p = e;
        r.thrRefl = strtof(p, &e);
        p = e;
        r.thrFwd = strtof(p, &e);
        p = e;
        // The columns alternate A, B, A, B, so each pass takes one pair.
        for (int i = 0; i < 5; i++) {
            r.auxA[i] = int32_t(strtol(p, &e, 10));
            p = e;
            r.auxB[i] = int32_t(strtol(p, &e, 10));
            p = e;
        }
        r.auxLast = int32_t(strtol(p, &e, 10));
        platErr("->%u,%u,%02.07f,%02.07f,%02.07f,%02.07f (%02.02f,%02.02f) Soglie: PWIN %02.01f, Corrente: "
                "%02.01f, REFL: %02.01f, FWD: %02.01f\n",
                r.freqStart, r.freqAux, r.kFwd, r.kRefl, r.kPwin, r.kReflFwd, col[4], col[5], r.thrPwin,
                r.thrCurrent, r.thrRefl, r.thrFwd);
    }
    fclose(f);
    free(w->calibTable);
    w->calibTable = tab;
    w->calibRows = rows;
}

void ReadVentolaFile(Works* w, int which) {
    if (which < 0 || which > 2)
        return;
    FanRow** table;
    std::atomic<int32_t>* rowsField;
    curveSlot(w, which, &table, &rowsField);
    rowsField->store(0);
    FanRow* tab = nullptr;
    int rows = 0;
    FILE* f = platFopen(kFanPaths[which], "r");
    // The fallback curves depend on the file failing to open; a file that opens but holds no rows
    // leaves this curve empty.
    if (f) {
        int count = countRows(f);
        platErr("N %i row - Ventola File %i \n", count, which);
        tab = count > 0 ? static_cast<FanRow*>(calloc(size_t(count), sizeof(FanRow))) : nullptr;
        if (tab) {
            rewind(f);
            char line[256];
            while (rows < count && fgets(line, sizeof line, f)) {
                stripLineEnd(line);
                if (line[0] == ';')
                    continue;
                char* e = nullptr;
                FanRow& r = tab[rows++];
                r.temperature = strtof(line, &e);
                // A percentage an int cannot hold (or NaN) has no defined truncation; it reads
                // as 0, like a number that does not parse.
                const double percent = strtof(e, nullptr);
                // The fraction is dropped, not rounded: "55.0 79.9" gives 55.0 degrees and 79
                // percent.
                r.percent = percent >= -2147483648.0 && percent < 2147483648.0 ? int32_t(percent) : 0;
                platErr("->t:%.02f: %d \n", r.temperature, r.percent);
            }
        }
        fclose(f);
    } else {
        platErr("Ventola File %i not FOUND!!\n", which);
        platLog(PLAT_LOG_ERR, "can't open %s", kFanPaths[which]);
        if (which == 0) {
            tab = builtInCurve(&rows);
        } else if (w->fanRows.load() > 0 && w->fanTable) {
            rows = w->fanRows.load();
            // Curve 0 is copied, not shared, since each slot frees its own table on reload.
            tab = static_cast<FanRow*>(calloc(size_t(rows), sizeof(FanRow)));
            if (tab)
                memcpy(tab, w->fanTable, size_t(rows) * sizeof(FanRow));
            else
                rows = 0;
        }
        for (int i = 0; i < rows; i++)
            platErr("->FAN :%.02f: %d \n", tab[i].temperature, tab[i].percent);
    }
    free(*table);
    *table = tab;
    rowsField->store(rows);
}
