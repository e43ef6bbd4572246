/*
 * Loads the amplifier's factory data from text files into the shared Works and falls back to
 * built-in values where a file or number can't be used. The detector offsets come first, because
 * the table loader folds them into its coefficients and doesn't revisit them when they change.
 * Both table loaders work alike: they set the row count to 0, count the rows, parse a second pass
 * into a fresh heap block, then free the old block and install pointer and count. Numeric columns
 * go through RowReader, which logs a refused number and carries on, so one bad column doesn't cost
 * the row.
 */
#include "settings/calibration.h"

#include "core/readings.h"
#include "core/works.h"
#include "platform/platform.h"
#include "settings/setfiles.h"
#include "settings/setup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    while (fgets(line, sizeof line, f))
        if (line[0] != ';')
            n++;
    return n;
}

// Returns a heap copy, not the static array, because ReadVentolaFile later releases whatever table
// is installed with free. If the allocation fails, the curve is null with 0 rows.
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

// Hands back the addresses of the Works fields themselves, so the caller can replace both pointer
// and count. Every number other than 0 and 1 selects the DIG curve, so the range has to be checked
// before the call.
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

// The columns of one table row, read left to right as the C conversions do (blanks skipped, a
// column that does not parse stays where it is and reads as 0). A number its field cannot hold,
// or an infinity or NaN, is taken as 0 too, and logged with its row and column.
struct RowReader {
    const char* file;
    int row;
    int column = 0;
    // Read position inside the caller's line buffer, which must outlive the reader. Each
    // conversion moves it on, so the order of the calls decides which column lands in which field.
    char* p;

    // Where the next number begins, after the blanks the conversions skip.
    char* start() const {
        char* from = p;
        while (*from == ' ' || *from == '\t')
            ++from;
        return from;
    }
    void refused(const char* from) {
        platLog(PLAT_LOG_ERR, "%s row %d column %d: -%s- is not a valid value, 0 is used", file, row, column,
                shownValue(from, size_t(p - from)).c_str());
    }
    uint32_t u32() {
        ++column;
        char* from = start();
        char* e = nullptr;
        // The conversion sets errno only on failure, so an ERANGE left by an earlier call would
        // make a good number look out of range.
        errno = 0;
        // Base 0 also takes 0x as hexadecimal and a leading 0 as octal: 010 reads as 8 here, but
        // as 10 in i32.
        unsigned long long v = strtoull(p, &e, 0);
        p = e;
        if (e != from && (errno == ERANGE || v > UINT32_MAX || *from == '-')) {
            refused(from);
            return 0;
        }
        return uint32_t(v);
    }
    int32_t i32() {
        ++column;
        char* from = start();
        char* e = nullptr;
        errno = 0;
        long long v = strtoll(p, &e, 10);
        p = e;
        // ERANGE reports only what overflows 64 bits; the two comparisons catch the rest, such as
        // 2147483648, which fits a long long but not the field.
        if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
            refused(from);
            return 0;
        }
        return int32_t(v);
    }
    float f32() {
        ++column;
        char* from = start();
        char* e = nullptr;
        float v = strtof(p, &e);
        p = e;
        // No errno check is needed: an overflowing number comes back as infinity, and the words
        // inf and nan parse as such, so this one test covers them all.
        if (!std::isfinite(v)) {
            refused(from);
            return 0;
        }
        return v;
    }
};

// A detector coefficient w / (offset + adc)^2; a row that would divide by zero or overflow
// keeps the built-in coefficient of that detector.
float coefficient(float watts, float offset, float adc, float builtIn, const char* name, int row) {
    const float k = watts / ((offset + adc) * (offset + adc));
    // Watts over zero give infinity and 0/0 gives NaN; both fail here. An ordinary row with 500 W,
    // offset 140 and reading 860 gives 500/1000^2 = 0.0005.
    if (std::isfinite(k))
        return k;
    platLog(PLAT_LOG_ERR, "config.txt row %d: %s coefficient %g/(%g+%g)^2 is not a number, %g is used", row,
            name, double(watts), double(offset), double(adc), double(builtIn));
    return builtIn;
}

// One offset of config_offset.txt, as %i reads it; a number an int cannot hold, or one outside
// the ADC's 0..4095, gives the detector's built-in offset.
void readOffset(std::atomic<int32_t>& field, const char* key, const char* text, int32_t builtIn) {
    char* e = nullptr;
    errno = 0;
    long long v = strtoll(text, &e, 0);
    if (e == text)
        return; // no number: the field keeps what it held
    // With KostFORW as the key, 4095 is stored as read, while 4096 or -1 is logged and stored as
    // 140.
    if (errno == ERANGE || v < 0 || v > 4095) {
        platLog(PLAT_LOG_ERR, "config_offset.txt %s: -%s- is not a valid value, %d is used", key,
                shownValue(text, size_t(e - text)).c_str(), builtIn);
        v = builtIn;
    }
    field = int32_t(v);
}

} // namespace

void LoadConfigOffsetFile(Works* w) {
    FILE* f = platFopen(kOffsetPath, "r");
    if (!f) {
        // The fields are set before the write because writeConfigOffset takes its text from them.
        // The defaults stay in force even if that write fails.
        w->KostPWRIN = 150;
        w->KostFORW = 140;
        w->KostREFL = 100;
        writeConfigOffset(w);
        return;
    }
    char line[100];
    while (fgets(line, sizeof line, f)) {
        stripLineEnd(line);
        // The compared length is also where the number starts. A key absent from an existing file
        // leaves its field alone, and of a repeated key the last usable line wins.
        if (strncmp(line, "KostPWRIN: ", 11) == 0) {
            readOffset(w->KostPWRIN, "KostPWRIN", line + 11, 150);
            platErr("************ KostPWRIN: %i\n", w->KostPWRIN.load());
        } else if (strncmp(line, "KostFORW: ", 10) == 0) {
            readOffset(w->KostFORW, "KostFORW", line + 10, 140);
            platErr("************ KostFORW: %i\n", w->KostFORW.load());
        } else if (strncmp(line, "KostREFL: ", 10) == 0) {
            readOffset(w->KostREFL, "KostREFL", line + 10, 100);
            platErr("************ KostREFL: %i\n", w->KostREFL.load());
        }
    }
    fclose(f);
}

int writeConfigOffset(Works* w) {
    char text[128];
    // Three 11-character integers make 67 characters at most, so the text is never cut and n is
    // its true length.
    int n = snprintf(text, sizeof text, "KostPWRIN: %i\nKostFORW: %i\nKostREFL: %i\n", w->KostPWRIN.load(),
                     w->KostFORW.load(), w->KostREFL.load());
    return writeSetFileAtomic(kOffsetPath, text, size_t(n));
}

void ReadConfigFile(Works* w) {
    // Clearing the count first means each early return below leaves 0 rows, though the previous
    // table stays allocated.
    w->calibRows = 0;
    FILE* f = platFopen(kConfigPath, "r");
    if (!f) {
        platErr("Config File not FOUND!!");
        platLog(PLAT_LOG_ERR, "can't open /opt/set/config.txt");
        return;
    }
    int count = countRows(f);
    platErr("N row Config File %d \n", count);
    // A file with no rows isn't an error: the null table goes on to replace the old one. Only a
    // failed allocation returns early.
    CalibRow* tab = count > 0 ? static_cast<CalibRow*>(calloc(size_t(count), sizeof(CalibRow))) : nullptr;
    if (count > 0 && !tab) {
        fclose(f);
        return;
    }
    rewind(f);
    float kostForw = float(w->KostFORW.load()), kostRefl = float(w->KostREFL.load()),
          kostPwin = float(w->KostPWRIN.load());
    int rows = 0;
    char line[256];
    // The row limit keeps writes inside the block should the second pass find more rows than the
    // first.
    while (rows < count && fgets(line, sizeof line, f)) {
        stripLineEnd(line);
        if (line[0] == ';')
            continue;
        CalibRow& r = tab[rows++];
        // The row number is already incremented, so logs count from 1 and skip comment lines.
        RowReader in{"config.txt", rows, 0, line};
        r.freqStart = in.u32();
        r.freqAux = in.u32();
        // Columns 3 to 8 are three pairs of watts and ADC reading, for forward, reflected and
        // input power in that order.
        float col[6];
        for (float& c : col)
            c = in.f32();
        r.kFwd = coefficient(col[0], kostForw, col[1], kDefaultKFwd, "forward", rows);
        r.kRefl = coefficient(col[2], kostRefl, col[3], kDefaultKRefl, "reflected", rows);
        r.kPwin = coefficient(col[4], kostPwin, col[5], kDefaultKPwin, "input", rows);
        r.kReflFwd = in.f32();
        r.thrPwin = in.f32();
        r.thrCurrent = in.f32();
        r.thrRefl = in.f32();
        r.thrFwd = in.f32();
        // The two arrays alternate in the file, A then B, through columns 14 to 23; column 24
        // follows as the last.
        for (int i = 0; i < 5; i++) {
            r.auxA[i] = in.i32();
            r.auxB[i] = in.i32();
        }
        r.auxLast = in.i32();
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
    // Leaves everything untouched for a bad number, which would otherwise index past kFanPaths and
    // fall into curveSlot's default.
    if (which < 0 || which > 2)
        return;
    FanRow** table;
    std::atomic<int32_t>* rowsField;
    curveSlot(w, which, &table, &rowsField);
    rowsField->store(0);
    FanRow* tab = nullptr;
    int rows = 0;
    FILE* f = platFopen(kFanPaths[which], "r");
    if (f) {
        int count = countRows(f);
        platErr("N %i row - Ventola File %i \n", count, which);
        // The fallback curves serve only a file that can't be opened; one that opens but holds no
        // rows gives an empty curve.
        tab = count > 0 ? static_cast<FanRow*>(calloc(size_t(count), sizeof(FanRow))) : nullptr;
        if (tab) {
            rewind(f);
            char line[256];
            while (rows < count && fgets(line, sizeof line, f)) {
                stripLineEnd(line);
                if (line[0] == ';')
                    continue;
                FanRow& r = tab[rows++];
                // Skips the 9 characters of "/opt/set/", so logs show just the file name.
                RowReader in{kFanPaths[which] + 9, rows, 0, line};
                r.temperature = in.f32();
                // The percentage goes to the amplifier as three digits: 0 to 100 it is.
                const float percent = in.f32();
                // Clamping comes before the conversion, which drops the fraction: 70.9 becomes 70
                // and 120 becomes 100. NaN can't arrive here, as f32 has turned it into 0.
                r.percent = int32_t(std::clamp(percent, 0.0f, 100.0f));
                if (percent < 0.0f || percent > 100.0f)
                    platLog(PLAT_LOG_ERR, "%s row %d: fan percentage %g is outside 0..100, %d is used",
                            kFanPaths[which] + 9, rows, double(percent), r.percent);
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
            // Each curve needs a block of its own: with a shared pointer, reloading one curve
            // would free the table another still uses.
            tab = static_cast<FanRow*>(calloc(size_t(rows), sizeof(FanRow)));
            if (tab)
                memcpy(tab, w->fanTable, size_t(rows) * sizeof(FanRow));
            else
                rows = 0;
        }
        for (int i = 0; i < rows; i++)
            platErr("->FAN :%.02f: %d \n", tab[i].temperature, tab[i].percent);
    }
    // On a first load the old pointer must be null, which free ignores. The count goes in last,
    // once the new table is in place.
    free(*table);
    *table = tab;
    rowsField->store(rows);
}
