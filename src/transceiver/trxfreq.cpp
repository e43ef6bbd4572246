/*
 * Checks a frequency against the allowed range and keeps the log to one line per run of refusals.
 */
#include "transceiver/trxfreq.h"

#include "platform/platform.h"

bool trxFreqUsable(FreqGate* gate, const char* who, uint32_t hz) {
    if (hz >= 1 && hz <= kTrxMaxFreqHz) {
        gate->refusing = false;
        return true;
    }
    if (!gate->refusing)
        platLog(PLAT_LOG_ERR, "%s: frequency %u Hz is outside every band, ignored", who, unsigned(hz));
    gate->refusing = true;
    return false;
}
