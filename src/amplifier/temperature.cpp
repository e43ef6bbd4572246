/*
 * Turns measured temperatures into commands for the link queue and entries in the error list, all
 * through the shared Works record. Fan control picks a step from a curve, keeps the last queued
 * value in fanPercentPrev and looks up where that step began before slowing down. Overtemperature
 * handling reads its state back from the listed errors. A state that depends on a command changes
 * only once the queue has taken it, so a refused command is tried again later.
 */
#include "amplifier/temperature.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/cmdqueue.h"
#include "settings/sidefiles.h"
#include "settings/calibration.h"

#include <algorithm>

namespace {

// The fan command carries three digits: a curve or setting beyond 0..100 % is held to it.
int fanPercentOf(int percent) {
    return std::clamp(percent, 0, 100);
}

} // namespace

// Rows are clamped before comparing because the remembered percentage was clamped too: a row of
// 120 is found again as 100. The first match wins when several rows share a percentage.
float SearchTemperatureFromVentola(int percent, const FanRow* rows, int count) {
    for (int i = 0; rows && i < count; ++i)
        if (fanPercentOf(rows[i].percent) == percent)
            return rows[i].temperature;
    return 0.0f;
}

void searchPercentVentola(Works* w) {
    const float t = std::max(w->tempHeatsink.load(), w->tempBoard.load());
    const FanRow* rows = w->fanTable;
    int count = w->fanRows.load();
    if (w->FANmode.load() == 1) {
        rows = w->fanTableSSB;
        count = w->fanRowsSSB.load();
    } else if (w->FANmode.load() == 2) {
        rows = w->fanTableDIG;
        count = w->fanRowsDIG.load();
    }
    if (w->initDone.load() == 0 || w->fanCmdPending.load() || !rows || count <= 0)
        return;

    // The curve is a staircase without interpolation: with rows 30 °C/20 % and 40 °C/50 %, 35 °C
    // gives 20 % and 45 °C gives 50 %. Below the first row its percentage still applies.
    int percent = rows[0].percent;
    bool inRange = false;
    for (int i = 0; i + 1 < count; ++i) {
        if (t >= rows[i].temperature && t < rows[i + 1].temperature) {
            percent = rows[i].percent;
            inRange = true;
            break;
        }
    }
    if (!inRange && t >= rows[count - 1].temperature)
        percent = rows[count - 1].percent;
    percent = fanPercentOf(percent);
    w->fanPercent = percent;

    const int prev = w->fanPercentPrev.load();
    if (percent != prev) {
        // If the running 50 % step began at 40 °C and isteresi2 is 5, the fan slows down only
        // below 35 °C; speeding up needs no margin.
        const float t0 = SearchTemperatureFromVentola(prev, rows, count);
        if (percent > prev || t < t0 - float(w->isteresi2.load())) {
            // A full queue takes no command: the request is made again on the next answer instead
            // of waiting for ever for a send that never comes.
            if (IncPNTIn_CMDLinear(w, LIN_FAN) >= 0) {
                w->fanCmdPending = 1;
                w->fanPercentPrev = percent;
                // With fanPercentPrev now 0 this same call goes on to the CPU part, which must
                // start from a fan at rest.
                if (percent == 0)
                    w->cpuFanSent = 0;
                platErr("--->1 VENTOLA: %d (%02.02f°C)\n", percent, double(t));
            }
        }
    }
    if (w->fanPercentPrev.load() != 0)
        return;

    const float c = std::max(w->cpuTemp.load(), w->gpuTemp.load());
    const int limit = w->cpuTempVentola.load();
    w->cpuFanPercent = c >= float(limit) ? fanPercentOf(w->cpuPercVentola.load()) : 0;
    const int want = w->cpuFanPercent.load(), sent = w->cpuFanSent.load();
    if (want == sent)
        return;
    // With a limit of 60 and isteresi2 of 5, the CPU fan starts at 60 °C and is dropped only below
    // 55 °C.
    if (sent >= want && !(c < float(limit - w->isteresi2.load())))
        return;
    if (IncPNTIn_CMDLinear(w, LIN_FAN_CPU) < 0)
        return;
    w->cpuFanSent = want;
    platErr("--->2 VENTOLA CPU: %d (%02.02f°C)\n", want, double(c));
}

void GestTemperatureFunction(Works* w, int errHigh, int errWasHigh, int errWarn, float temperature,
                             float setPoint) {
    if (w->errorMute.load() & 0x01)
        return;
    if (temperature > setPoint) {
        if (ExistError(w, errHigh))
            return;
        // The alarm is listed only once its commands are queued: a listed alarm is not handled
        // again, and the amplifier would stay in operation without protection.
        const bool protectedNow = AttivaDisattivaProtezione(w, 1) == 1;
        const bool standby = IncPNTIn_CMDLinearProtect(w, LIN_BYPASS_ON) >= 0;
        if (!protectedNow || !standby) {
            platErr("!!!!  TEMP ALLARM: %02.02f (%i), protection not queued, again on the next answer\n",
                    double(temperature), errHigh);
            return;
        }
        DeleteErrore(w, errWarn);
        DeleteErrore(w, errWasHigh);
        AddErrore(w, errHigh);
        if (w->enableLogTemp.load() == 1) {
            // Clearing tempLogReset also stops the entry that advanceTimers writes every 5000 ms.
            LogTempFunction(w, 1);
            w->tempLogReset = 0;
        }
        platErr("!!!!  TEMP ALLARM: %02.02f (%i)\n", double(temperature), errHigh);
    } else if (temperature < setPoint - float(w->isteresi1.load())) {
        if (ExistError(w, errHigh)) {
            // Back into operation: the same room as the way out, or the amplifier stays in stand-by.
            if (IncPNTIn_CMDLinearProtect(w, LIN_BYPASS_OFF) < 0)
                return;
            DeleteErrore(w, errHigh);
            AddErrore(w, errWasHigh);
            platErr("!!!! END TEMPERATURE ERROR (%i)\n", errHigh);
        }
        if (ExistError(w, errWarn)) {
            DeleteErrore(w, errWarn);
            platErr("!!!! WARNING: Warning Temperatura Rientrato!! (%i)\n", errWarn);
        }
    } else if (!ExistError(w, errHigh) && !ExistError(w, errWarn)) {
        // With a set point of 80 and isteresi1 of 5, this band is 75 to 80 inclusive; cooling from
        // 82 to 77 keeps the alarm and adds no warning.
        AddErrore(w, errWarn);
        platErr("!!!! WARNING: Quasi in Temperatura!! (%i)\n", errWarn);
    }
}
