#include "services/ampsetup.h"

#include "core/works.h"
#include "platform/platform.h"
#include "services/cmdqueue.h"
#include "services/thresholds.h"

void InitMicroCmd(Works* w) {
    platErr("Init CRT ... \n");
    // The set-up follows a controller reset too: it must not lose its place to other requests,
    // the thresholds the update below queues included.
    CmdProtectScope protect;
    w->ampInitDone = 0;
    for (int c : {LIN_VERSION, LIN_EEPROM0, LIN_EEPROM1, LIN_EEPROM2, LIN_EEPROM3, LIN_PROT_OFF})
        IncPNTIn_CMDLinear(w, c);
    w->thrRow = -1;
    SearchCambioSoglie_TS(w);
    w->fanPercent = 100;
    w->fanPercentPrev = 100;
    for (int c : {LIN_FAN, LIN_ANT_IN, LIN_ANTENNA, LIN_FREQ_SENSE, LIN_TUNER, LIN_PROT_PARAMS, LIN_GENERIC,
                  LIN_SETTINGS_READ, LIN_CLEAR_PROT, LIN_RESET_READ})
        IncPNTIn_CMDLinear(w, c);
    w->freqHz = 1800000;
    IncPNTIn_CMDLinear(w, LIN_FREQ);
    IncPNTIn_CMDLinear(w, LIN_MULTIPLIER);
}
