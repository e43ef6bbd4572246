#include "services/cmdqueue.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

std::atomic<int> linearProcessStatus{1};

namespace {

std::mutex ringMutex;

// The numbers of the command table (0, 1, 7-24, 27, 28, 30, 32-44), one bit each.
constexpr uint64_t kCommandMask = 0x1FFF59FFFF83ULL;

bool isCommand(int n) {
    return n >= 0 && n < 64 && ((kCommandMask >> n) & 1);
}

// Commands queued on this thread count as protective while a CmdProtectScope is open.
thread_local int protectDepth = 0;

// The two letters a command goes out with; commands that share them set or read the same thing
// in the amplifier.
const char* lettersOf(int cmd) {
    switch (cmd) {
    case LIN_VERSION: return "VS";
    case LIN_STATUS: return "ST";
    case LIN_ANTENNA: return "SA";
    case LIN_FREQ_READ: return "FM";
    case LIN_FREQ: return "FA";
    case LIN_TUNER_READ: case LIN_TUNER: case LIN_TUNER_MEM: case LIN_TUNER_BYPASS:
    case LIN_TUNER_DEFAULT: case LIN_TUNER_BYPASS0: return "MT";
    case LIN_FREQ_SENSE: return "FS";
    case LIN_CLEAR_PROT: return "CP";
    case LIN_ATT: case LIN_ATT_TUNE: case LIN_ATT_MAX: return "AT";
    case LIN_PROT_OFF: case LIN_PROT_ON: return "MP";
    case LIN_BYPASS_OFF: case LIN_BYPASS_ON: return "AB";
    case LIN_ANT_IN: return "AN";
    case LIN_THRESHOLDS: return "TS";
    case LIN_FAN: case LIN_FAN_CPU: return "FN";
    case LIN_PROT_PARAMS: return "PS";
    case LIN_FILTER: return "SF";
    case LIN_RESET_STOP: case LIN_RESET_READ: return "MR";
    case LIN_GENERIC: return "GM";
    case LIN_SETTINGS_READ: case LIN_SETTINGS: return "GS";
    case LIN_EEPROM0: case LIN_EEPROM1: case LIN_EEPROM2: case LIN_EEPROM3: return "ER";
    case LIN_MULTIPLIER: return "CM";
    default: return "";
    }
}

bool onlyReads(int cmd) {
    switch (cmd) {
    case LIN_VERSION: case LIN_STATUS: case LIN_FREQ_READ: case LIN_TUNER_READ: case LIN_RESET_READ:
    case LIN_SETTINGS_READ: case LIN_EEPROM0: case LIN_EEPROM1: case LIN_EEPROM2: case LIN_EEPROM3:
        return true;
    default:
        return false;
    }
}

// Whether the order of the two commands matters: both touch the same thing and one changes it.
bool sameSubject(int a, int b) {
    return strcmp(lettersOf(a), lettersOf(b)) == 0 && !(onlyReads(a) && onlyReads(b));
}

int pendingLocked(Works* w) {
    return (w->cmdQueueIn.load() - w->cmdQueueOut.load() + kCmdRingSize) % kCmdRingSize;
}

// A waiting command takes its values when it is sent, so asking for it again adds nothing, as
// long as no command waiting after it changes the same thing (AT11 queued after AT00 was, for
// instance): then only a second one in its turn keeps the newest request the last word.
bool waitingLocked(Works* w, int cmd) {
    const int out = w->cmdQueueOut.load();
    for (int i = w->cmdQueueIn.load(); i != out;) {
        i = (i + kCmdRingSize - 1) % kCmdRingSize;
        const int c = w->cmdQueue[i].load();
        if (c == cmd)
            return true;
        if (sameSubject(c, cmd))
            return false;
    }
    return false;
}

int queueCommand(Works* w, int command, bool protective) {
    if (!isCommand(command)) {
        platLog(PLAT_LOG_ERR, "amplifier command %d does not exist, not queued", command);
        return -1;
    }
    std::lock_guard<std::mutex> lk(ringMutex);
    protective = protective || protectDepth > 0;
    // Only protective commands are merged with a waiting one: the others keep every request in
    // its place, as other parts count on (a band change re-sends the antenna after the frequency
    // even when an earlier antenna command is still on its way and its answer is yet to come).
    if (protective && waitingLocked(w, command))
        return command;
    const int room = protective ? kCmdRingSize - 1 : kCmdOrdinaryRoom;
    if (pendingLocked(w) >= room) {
        platLog(PLAT_LOG_ERR, "amplifier command ring full, command %d not queued", command);
        return -1;
    }
    const int in = w->cmdQueueIn.load();
    w->cmdQueue[in] = command;
    w->cmdQueueIn = (in + 1) % kCmdRingSize;
    return command;
}

} // namespace

static_assert(std::extent_v<decltype(Works::cmdQueue)> == size_t(kCmdRingSize),
              "the ring's storage in works and its size here must agree");

int IncPNTIn_CMDLinear(Works* w, int command) {
    return queueCommand(w, command, false);
}

int IncPNTIn_CMDLinearProtect(Works* w, int command) {
    return queueCommand(w, command, true);
}

CmdProtectScope::CmdProtectScope() {
    protectDepth++;
}

CmdProtectScope::~CmdProtectScope() {
    protectDepth--;
}

int PendingCmdLinear(Works* w) {
    std::lock_guard<std::mutex> lk(ringMutex);
    return pendingLocked(w);
}

bool RoomForCmdRequest(Works* w, const char* what) {
    if (PendingCmdLinear(w) < kCmdRequestRoom)
        return true;
    platLog(PLAT_LOG_ERR, "amplifier busy, %s refused", what);
    // The error key shows it on the panel, and the remote client reads the newest listed code in
    // its status record.
    AddErrore(w, ERR_CMD_NOT_AVAILABLE);
    return false;
}

int PopCmdLinear(Works* w) {
    std::lock_guard<std::mutex> lk(ringMutex);
    int out = w->cmdQueueOut.load();
    if (out == w->cmdQueueIn.load())
        return -1;
    int cmd = w->cmdQueue[out].load();
    w->cmdQueue[out] = 0;
    w->cmdQueueOut = (out + 1) % kCmdRingSize;
    return cmd;
}

void NextCmdPriority(Works* w, int next) {
    w->retryCount = 0;
    if (w->cmdQueueUrgent.load()) {
        int cmd = PopCmdLinear(w);
        if (cmd >= 0) {
            linearProcessStatus = cmd;
            platErr("cmd ext: %d\n", cmd);
            return;
        }
        w->cmdQueueUrgent = 0;
        linearProcessStatus = next;
        if (w->errorResend.load() == 1) {
            platErr(">>> ERRORI: Send All CMD for Error\n");
            w->errorResend = 2;
        }
        return;
    }
    linearProcessStatus = next;
}

void LastCmdSent(Works* w, char letter1, char letter2, int command) {
    w->lastCmdChar1 = letter1;
    w->lastCmdChar2 = letter2;
    w->lastCmdIdx = command;
}

void GestRetrayCMD(Works* w) {
    w->retryTotal++;
    char l1 = w->lastCmdChar1.load(), l2 = w->lastCmdChar2.load();
    if (w->retryCount.load() > 2) {
        char caption[30];
        snprintf(caption, sizeof caption, "Err %c%c", l1, l2);
        SetErrorCaption2(w, ERR_COMM, caption);
        if (w->commErrorHoldMs.load() == 0) {
            AddErrore(w, ERR_COMM);
            w->commErrorHoldMs = 2000;
        }
        platErr(
            "---------------------------------------STOP RETRAY!! %c%c (%d, %d) Restart da ST (Timer: %i)\n",
            l1, l2, w->retryTotal.load(), w->retryCount.load(), w->commErrorHoldMs.load());
        w->retryGiveUps++;
        linearProcessStatus = LIN_STATUS;
        w->retryCount = 0;
        return;
    }
    w->retryCount++;
    linearProcessStatus = w->lastCmdIdx.load();
    platErr("--------------------------------------- ERROR LINEAR: RETRAY %c%c (%d , %d)\n", l1, l2,
            w->retryTotal.load(), w->retryCount.load());
}

int AttivaDisattivaProtezione(Works* w, int on) {
    if (on == 1) {
        const bool ok = IncPNTIn_CMDLinearProtect(w, LIN_PROT_ON) >= 0;
        const bool att = IncPNTIn_CMDLinearProtect(w, LIN_ATT_MAX) >= 0;
        platErr("PROTEZIONE ON -------------\n");
        return ok && att ? 1 : 0;
    }
    const bool ok = IncPNTIn_CMDLinearProtect(w, LIN_PROT_OFF) >= 0;
    platErr("PROTEZIONE OFF -------------\n");
    return ok ? 1 : 0;
}
