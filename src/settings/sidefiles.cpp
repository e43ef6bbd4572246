/*
 * Moves data between the shared Works state and four small text files of /opt/set. The plot table
 * goes both ways: parsed rows are clamped before they reach it, and a file that cannot be opened
 * is replaced by one built from the current settings. The device name is only read, and the info
 * snapshot is only written, as text built from the current readings. Whole files are replaced
 * through writeSetFileAtomic. The temperature log grows by appending instead, so LogTempFunction
 * itself makes the volume writable and then read-only again.
 */
#include "settings/sidefiles.h"

#include "core/readings.h"
#include "core/works.h"
#include "platform/platform.h"
#include "settings/setfiles.h"
#include "settings/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPlotterPath = "/opt/set/plotter.txt";
constexpr const char* kNamePath = "/opt/set/name.txt";
constexpr const char* kInfoPath = "/opt/set/info.txt";
constexpr const char* kTempLogPath = "/opt/set/LOGtemp.txt";
constexpr int kPlotRows = 12;

// The attribute makes the compiler check every call's arguments against its format string; GCC
// accepts it on a declaration, not on a definition, hence the two lines.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needed, which can exceed the buffer: a 300 byte
    // piece gives n = 300, and 255 bytes are appended. Keep the output of one call below 256
    // bytes, or its tail, line end included, is lost.
    if (n > 0)
        out.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

float fahrenheit(float c) {
    return c * 9.0f / 5.0f + 32.0f;
}

// Scales a raw count so that 4096 stands for 14.05 A; a raw value of 2048 gives 7.025 A.
float ampereOf(float raw) {
    return raw / 4096.0f * 14.05f;
}

// A whole line goes out in one write, so a power cut can cut the log short but never mix a
// half line into the next one.
bool appendDurably(const char* sysPath, const std::string& text) {
    int fd = platOpen(sysPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as failure and skips the fsync, so true means the whole text was handed
    // over and flushed.
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    close(fd);
    return ok;
}

} // namespace

void InitPlotterTab(Works* works, int refLevel, int refPos, int pointDiv, double offset) {
    for (auto& row : works->plotTable)
        row = PlotRow{offset, refLevel, refPos, pointDiv};
}

int ClampPlotRow(PlotRow& r) {
    int moved = 0;
    // Pulls one value to the nearer limit and counts it: level 250 becomes 200, position -1
    // becomes 0 and divisor 0 becomes 1, which together return 3.
    auto keep = [&moved](int32_t& v, int32_t lo, int32_t hi) {
        if (v < lo || v > hi) {
            v = v < lo ? lo : hi;
            ++moved;
        }
    };
    // Written as a negated comparison so that NaN, which fails every comparison, is also replaced
    // by the minimum.
    if (!(r.offset >= kPlotOffsetMin)) {
        r.offset = kPlotOffsetMin;
        ++moved;
    }
    keep(r.refLevel, kPlotLevelMin, kPlotLevelMax);
    keep(r.refPos, kPlotPosMin, kPlotPosMax);
    keep(r.pointDiv, kPlotDivMin, kPlotDivMax);
    return moved;
}

void ParsePlotterText(Works* works, FILE* in) {
    char line[512];
    int row = 0, clamped = 0;
    while (row < kPlotRows && fgets(line, sizeof line, in)) {
        stripLineEnd(line);
        // Comment lines are skipped without advancing row, so they can stand anywhere without
        // shifting the rows after them.
        if (line[0] == ';')
            continue;
        char* p = line;
        char* end;
        long v[3];
        bool ok = true;
        for (long& x : v) {
            x = strtol(p, &end, 10);
            // When no digits are found, end stays at p and the remaining conversions start from
            // the same place; ok never becomes true again, so one bad field rejects the row. The
            // range test matters where long is wider than the int32_t fields.
            ok = ok && end != p && x >= INT32_MIN && x <= INT32_MAX;
            p = end;
        }
        float off = strtof(p, &end);
        // strtof also accepts "inf" and "nan", which must not reach the table.
        ok = ok && end != p && std::isfinite(off);
        if (!ok) {
            // A damaged row keeps the scale it had rather than drawing with garbage.
            platLog(PLAT_LOG_ERR, "plotter.txt: row %d unreadable, kept", row);
            // The bad line still uses up its row number, so the lines below it keep their own
            // places in the table.
            ++row;
            continue;
        }
        // The file holds level, position, divisor, offset, while PlotRow starts with the offset.
        // The line "300 5 0 1.5" is stored as level 200, position 5, divisor 1, offset 1.5 and
        // adds 2 to clamped.
        PlotRow r{double(off), int32_t(v[0]), int32_t(v[1]), int32_t(v[2])};
        clamped += ClampPlotRow(r);
        works->plotTable[row] = r;
        ++row;
    }
    // One line for the file, however many values it takes: a damaged file is one event.
    if (clamped > 0)
        platLog(PLAT_LOG_ERR, "plotter.txt: %d values outside the editor's limits, clamped to them", clamped);
}

void LoadPlotterFile(Works* works) {
    FILE* in = platFopen(kPlotterPath, "r");
    if (!in) {
        InitPlotterTab(works, works->refLevelPlot.load(), works->refPosPlot.load(),
                       works->pointDivPlot.load(), works->offsetPlot.load());
        // The table is already filled at this point, so plotting has its scales even if the save
        // fails.
        SavePlotterFile(works);
        return;
    }
    ParsePlotterText(works, in);
    fclose(in);
}

int SavePlotterFile(Works* works) {
    std::string text;
    // Field order must match ParsePlotterText. The offset keeps one decimal, so 0.26 comes back as
    // 0.3 after a reload.
    for (const auto& r : works->plotTable)
        appendf(text, "%i %i %i %2.1f\n", r.refLevel, r.refPos, r.pointDiv, r.offset);
    if (writeSetFileAtomic(kPlotterPath, text.data(), text.size()) != 0) {
        platLog(PLAT_LOG_ERR, "can't open /opt/set/plotter.txt for writing");
        return -1;
    }
    return 0;
}

void LoadNameBIXZAL(Works* works) {
    FILE* in = platFopen(kNamePath, "r");
    if (!in)
        return;
    char line[100];
    // Each piece read overwrites the one before, so the last one stays. An empty file, like a
    // missing one, leaves deviceName as it was.
    while (fgets(line, sizeof line, in)) {
        // The name field is shorter than a piece of the file; a longer name is cut to it.
        const size_t n = strnlen(line, sizeof works->deviceName - 1);
        memcpy(works->deviceName, line, n);
        works->deviceName[n] = '\0';
    }
    fclose(in);
    platErr("************ NOME: %s\n", works->deviceName);
}

std::string InfoFileText(Works* w) {
    std::string t;
    const char ampType = w->ampType.load(), maxPower = w->maxPower.load();
    char when[sizeof w->dateTimeText];
    // The time text is shared, so it is copied out first and formatted from the local copy.
    copySharedText(w, w->dateTimeText, when, sizeof when);
    appendf(t, "TIME: %s\n", when);
    // The amplifier's texts fill their fields without a terminating zero.
    char fw[sizeof w->fwVersion + 1], hw[sizeof w->hwVersion + 1], serial[sizeof w->serialNumber + 1],
        company[sizeof w->companyName + 1];
    copySharedBytes(w, w->fwVersion, sizeof w->fwVersion, fw);
    copySharedBytes(w, w->hwVersion, sizeof w->hwVersion, hw);
    copySharedBytes(w, w->serialNumber, sizeof w->serialNumber, serial);
    copySharedBytes(w, w->companyName, sizeof w->companyName, company);
    // swVersion is printed straight from its field; the precision stops the read at the field's
    // size even if no terminator is there.
    appendf(t, "SW ver. %.*s\nFW ver. %s\nHW ver. %s\n", int(sizeof w->swVersion), w->swVersion, fw, hw);
    appendf(t, "Serial Number: %s \nCompany: %s\nTYPE: %s\nMAXPOWER: %s\n", serial, company,
            ampType == '0'   ? "EU"
            : ampType == '1' ? "USA"
                             : "",
            maxPower == '0'   ? "60W"
            : maxPower == '1' ? "120W"
                              : "");
    appendf(t, "FWD:%02.01f \nRFL:%02.01f \nPW:%02.01f \nSWR:%02.01f\n", w->fwdPower.load(),
            w->reflPower.load(), w->pwrIn.load(), w->swr.load());
    // Loaded once, so the amperes and the raw count in brackets come from the same sample.
    const float raw = w->ampCurrentRaw.load();
    const float board = w->tempBoard.load(), sink = w->tempHeatsink.load();
    const float cpu = w->cpuTemp.load(), gpu = w->gpuTemp.load(), alarm = w->maxTemperature.load();
    // Mode 1 prints Fahrenheit. The stored readings are Celsius in either mode, so conversion
    // happens only here, on output: 40 prints as 104.
    if (w->tempMode.load() == 1) {
        appendf(t, "Current:%05.01fA (%05.01f), Tbrd:%04.02f°F, Thsk:%04.02f°F\n", ampereOf(raw), raw,
                fahrenheit(board), fahrenheit(sink));
        appendf(t, "CPU:%4.01f°F, GPU:%4.01f°F\n", fahrenheit(cpu), fahrenheit(gpu));
        appendf(t, "Set Point Alarm %4.01f°F, FAN: %i%% \n", fahrenheit(alarm), w->fanPercentSent.load());
    } else {
        appendf(t, "Current:%05.01fA (%05.01f), Tbrd:%04.02f°C, Thsk:%04.02f°C\n", ampereOf(raw), raw, board,
                sink);
        appendf(t, "CPU:%2.01f°C, GPU:%2.01f°C\n", cpu, gpu);
        appendf(t, "Set Point Alarm %04.02f°C, FAN: %i%% \n", alarm, w->fanPercentSent.load());
    }
    appendf(t, "State 0x%02x 0x%02x,ES:%d,ER:%d \n", w->ampStatus0.load(), w->ampStatus1.load(),
            w->retryTotal.load(), w->retryGiveUps.load());
    appendf(t, "ver. %x, V12: %02.01fV, V15: %02.01fV, Vamp: %02.01fV\n", w->tinyVersion.load(),
            CalvTensVadcAmp(w, w->tinyV12.load()), CalvTensVadcAmp(w, w->tinyV15.load()),
            CalvTensVadcAmp(w, w->tinyVamp.load()));
    return t;
}

void WrInfoFile(Works* works) {
    // The rename of the safe write replaces the old snapshot, so no separate removal is needed.
    const std::string text = InfoFileText(works);
    writeSetFileAtomic(kInfoPath, text.data(), text.size());
}

std::string TempLogLine(Works* w, int what) {
    std::string t;
    char when[sizeof w->dateTimeText];
    copySharedText(w, w->dateTimeText, when, sizeof when);
    // Both formats take the same single argument, the time; only the transmit flag after it
    // differs.
    appendf(t, w->bixTransmitting.load() ? "%s , 1," : "%s , 0,", when);
    // Temperatures are logged as stored, without regard to tempMode, so the columns keep one unit
    // when the display setting changes.
    appendf(t, "%04.01f,%04.01f,%02.01fW,%03.02f,%04.01fV,%04.01fA", w->tempBoard.load(),
            w->tempHeatsink.load(), w->fwdPower.load(), w->swr.load(), CalvTensVadcAmp(w, w->tinyVamp.load()),
            ampereOf(w->ampCurrentRaw.load()));
    // Both branches end the line, so the next append starts on a line of its own.
    t += what == 1 ? " -> protezione attiva\n" : "\n";
    return t;
}

void LogTempFunction(Works* works, int what) {
    // From here on the volume is writable: every path below must reach mountSetRO at the end, so
    // add no early return after this check.
    if (mountSetRW() != 0) {
        platLog(PLAT_LOG_ERR, "can't mount rw /opt/set/ error %d", errno);
        return;
    }
    if (what == -1) {
        // A log that does not exist is already in the wanted state, so ENOENT is not reported.
        if (platUnlink(kTempLogPath) != 0 && errno != ENOENT)
            platLog(PLAT_LOG_ERR, "can't remove %s error %d", kTempLogPath, errno);
    } else {
        struct stat st;
        std::string text;
        // A new log gets its heading in the same write as its first line.
        if (stat(platPath(kTempLogPath).c_str(), &st) != 0)
            text = ";TX,Temp1,Temp2,FDD,SWR\n";
        text += TempLogLine(works, what);
        if (!appendDurably(kTempLogPath, text))
            platLog(PLAT_LOG_ERR, "can't write %s error %d", kTempLogPath, errno);
    }
    if (mountSetRO() != 0)
        platLog(PLAT_LOG_ERR, "can't mount ro /opt/set/ error %d", errno);
}
