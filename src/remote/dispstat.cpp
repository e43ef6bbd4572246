#include "remote/dispstat.h"

#include "amplifier/automation.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is(const char* cmd, const char* token) {
    return strncmp(cmd, token, strlen(token)) == 0;
}

// The decimal number right after the token; anything that is not a number reads as 0.
int numberAfter(const char* cmd, const char* token) {
    return atoi(cmd + strlen(token));
}

// The number after the token for a setting, kept to the bounds of its setup.txt key as the file
// and the menu keep it; false when the key refuses it (logged either way).
bool settingAfter(Works* w, const char* cmd, const char* token, const char* key, int* out) {
    double v = numberAfter(cmd, token);
    char source[24];
    snprintf(source, sizeof source, "remote %s", token);
    if (!SetupTakeValue(w, source, key, cmd + strlen(token), &v))
        return false;
    *out = int(v);
    return true;
}

} // namespace

void dispStat(Works* w) {
    char cmd[sizeof w->remoteCmd];
    memcpy(cmd, w->remoteCmd, sizeof cmd);
    cmd[sizeof cmd - 1] = 0;
    platErr("BUFFER Wsocket : %s\n", cmd);
    SetupRecord* s = w->setup;

    // Requests that queue amplifier commands are refused whole, before they change anything,
    // while the link is too busy for them; the error key's recovery (TARQRE) always runs.
    const bool drivesAmplifier = is(cmd, "TARQBANK") || is(cmd, "TARQAN") || is(cmd, "TARQAT") ||
                                 is(cmd, "TARQTU0") || is(cmd, "TARQTU1");
    if (drivesAmplifier && !RoomForCmdRequest(w, "remote request"))
        return;

    if (is(cmd, "TARQBANK")) {
        platErr("ChangeBanco\n");
        ChangeBanco(w);
        return;
    }
    if (is(cmd, "TARQFT00")) {
        if (s)
            setSetupFlag(s->FFTsource, '0');
        return;
    }
    if (is(cmd, "TARQFT01") || is(cmd, "TARQFT02")) {
        if (s) {
            setSetupFlag(s->FFTsource, '1');
            setSetupFlag(s->Enable1600, is(cmd, "TARQFT02") ? '1' : '0');
        }
        if (w->divide.load() <= 1)
            w->divide = 2;
        return;
    }
    if (is(cmd, "TARQFD")) {
        int divide;
        if (settingAfter(w, cmd, "TARQFD", "Divide", &divide))
            w->divide = divide;
        return;
    }
    if (is(cmd, "TARQRB")) {
        // The mailbox is served by the key thread; one that stopped serving it must not keep the
        // server from ever rebooting or from reading the client again.
        bool sent = false;
        for (int waited = 0; waited < kRebootMailboxWaitMs; ++waited) {
            if (w->tinyPriorityCmd.load() == 0) {
                w->tinyPriorityCmd = 197;
                sent = true;
                break;
            }
            platSleepMs(1);
        }
        if (!sent)
            platLog(PLAT_LOG_ERR, "power controller mailbox busy, reboot without its command");
        platSleepMs(4000);
        platSystem("reboot");
        return;
    }
    if (is(cmd, "TARQAN")) {
        // The antenna indexes the tune memory, so a number of no port is refused.
        int n;
        if (settingAfter(w, cmd, "TARQAN", "NumAntenna", &n)) {
            w->antennaIdx = n - 1;
            SetAnt(w);
        }
    }
    if (is(cmd, "TARQAT")) {
        int n = numberAfter(cmd, "TARQAT");
        // Steps 0-3 and 4 for stand-by; SetAtt takes anything larger back to step 0.
        if (n >= 0) {
            w->attenuatorReq = uint8_t(n < 5 ? n : 5);
            SetAtt(w);
        }
    }
    if (is(cmd, "TARQRE")) {
        if (auto errorKey = GetErrorRecovery().GPIO_Errori)
            errorKey(w);
    }
    if (is(cmd, "TARQTU0")) {
        w->tuneBypass = 1;
        IncPNTIn_CMDLinear(w, LIN_TUNER_BYPASS);
        SaveToBank(w, w->bankIdx.load(), w->antennaIdx.load());
    }
    if (is(cmd, "TARQTU1")) {
        w->tuneBypass = 0;
        GestioneLoadTuneVal(w, 1);
        SaveToBank(w, w->bankIdx.load(), w->antennaIdx.load());
    }
    if (is(cmd, "TARQTT")) {
        // The autotune's search type, kept in the settings: 0 the present search, 1 the fast one.
        // A type is one digit; a command without one names no type.
        const char digit = cmd[strlen("TARQTT")];
        int type;
        if (s && digit >= '0' && digit <= '9' && settingAfter(w, cmd, "TARQTT", "AutoTuneTipo", &type)) {
            setSetupFlag(s->AutoTuneTipo, char('0' + type));
            writeSetup(w);
        }
    }
    // "TARQPA0" and "TARQPA1" are known to the client and need nothing here.
}
