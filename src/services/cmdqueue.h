// The queue of commands for the amplifier's microcontroller: any thread asks for a command by
// queuing its number, and the link thread takes them in order; the values that go with a command
// are read from `works` only when it is sent. Also the link's state (the command to send next),
// the record of the command in flight with its retries, and the sequences that only queue
// commands.
#pragma once

#include <atomic>
#include <cstdint>

struct Works;

// Command numbers (the values that go with each command are read when it is sent).
enum LinearCmd {
    LIN_VERSION = 0,        // "VSM;"
    LIN_STATUS = 1,         // "ST;"
    LIN_ANTENNA = 7,        // "SA%d;"
    LIN_FREQ_READ = 8,      // "FM;"
    LIN_FREQ = 9,           // "FA%011lu;"
    LIN_TUNER_READ = 10,    // "MT;"
    LIN_TUNER = 11,         // "MT1%08X;"
    LIN_FREQ_SENSE = 12,    // "FS%01d%04d;"
    LIN_CLEAR_PROT = 13,    // "CPFFFF;"
    LIN_ATT = 14,           // attenuator in use
    LIN_ATT_TUNE = 15,      // attenuator while tuning
    LIN_ATT_MAX = 16,       // "AT11;"
    LIN_PROT_OFF = 17,      // "MP0;"
    LIN_PROT_ON = 18,       // "MP1;"
    LIN_BYPASS_OFF = 19,    // "AB0;"
    LIN_BYPASS_ON = 20,     // "AB1;"
    LIN_ANT_IN = 21,        // "AN%d;"
    LIN_THRESHOLDS = 22,    // "TS%04d%04d%04d%04d;"
    LIN_FAN = 23,           // "FN1%03d;" / "FN2%03d;"
    LIN_PROT_PARAMS = 24,   // "PS%04d%04d%04d%04d;"
    LIN_TUNER_MEM = 27,     // tuner word recalled from the tune memory
    LIN_FILTER = 28,        // "SF30000%02x;"
    LIN_RESET_STOP = 30,    // "MR1;", the link stops for good
    LIN_RESET_READ = 32,    // "MR0;"
    LIN_GENERIC = 33,       // "GM%04d%04d;"
    LIN_SETTINGS_READ = 34, // "GS;"
    LIN_SETTINGS = 35,      // "GS%s;"
    LIN_EEPROM0 = 36,       // "ER0000;" serial number
    LIN_EEPROM1 = 37,       // "ER0001;" company
    LIN_EEPROM2 = 38,       // "ER0002;" type, power class, hardware version
    LIN_TUNER_BYPASS = 39,  // tuner bypassed, L and C kept
    LIN_TUNER_DEFAULT = 40, // "CL" with L = C = 0
    LIN_FAN_CPU = 41,       // "FN1%03d;" for the controller's own temperature
    LIN_MULTIPLIER = 42,    // "CM%01.09f;"
    LIN_EEPROM3 = 43,       // "ER0003;" power multiplier
    LIN_TUNER_BYPASS0 = 44, // tuner bypassed with L = C = 0
};

// States of the link thread besides the command numbers.
constexpr int LIN_STATE_RECEIVE = 2;
constexpr int LIN_STATE_DECODE = 3;
constexpr int LIN_STATE_STOPPED = 31;

// The ring holds room beyond what requests and the automation may fill, so that the commands
// that protect the amplifier (protection on, stand-by, bypass, the error recovery and the set-up
// after a controller reset) always find a place, however busy the link is.
constexpr int kCmdRingSize = 64;
// Pending commands from which an ordinary command is refused (the most the ring ever held for
// them), and from which a request from a key or the remote client is refused before it starts,
// which keeps room for the automation that follows it.
constexpr int kCmdOrdinaryRoom = 29;
constexpr int kCmdRequestRoom = 20;

// State of the link thread: a command number to send next, or one of the states above.
extern std::atomic<int> linearProcessStatus;

// Queues a command number; callable from any thread. Returns the command, or -1 when
// kCmdOrdinaryRoom commands are already pending or the number is no command.
int IncPNTIn_CMDLinear(Works* works, int command);
// The same for a command that protects the amplifier: it may use the whole ring, and when it is
// already waiting, with no command after it that changes the same thing, it is not queued again
// (it goes out with the newest values anyway).
int IncPNTIn_CMDLinearProtect(Works* works, int command);
// While one is open, every command this thread queues is protective (for sequences that call
// into other parts, such as the set-up with its threshold update).
struct CmdProtectScope {
    CmdProtectScope();
    ~CmdProtectScope();
    CmdProtectScope(const CmdProtectScope&) = delete;
    CmdProtectScope& operator=(const CmdProtectScope&) = delete;
};
// Number of commands waiting in the ring.
int PendingCmdLinear(Works* works);
// Whether a request from a key or the remote client (named by `what` in the log) may queue its
// commands; when the ring is too busy it is refused, logged and reported with the error
// ERR_CMD_NOT_AVAILABLE.
bool RoomForCmdRequest(Works* works, const char* what);
// Takes the oldest queued command from the ring; -1 when it is empty. Link thread only.
int PopCmdLinear(Works* works);
// Chooses the state after an accepted answer: the next queued command in urgent mode, else `next`.
void NextCmdPriority(Works* works, int next);
void LastCmdSent(Works* works, char letter1, char letter2, int command);
// A missing, refused or unknown answer: the same command again, given up after four sends.
void GestRetrayCMD(Works* works);
// on = 1: protection mode on and maximum attenuation; otherwise protection mode off. Returns 1
// when every command is queued, 0 when one found no room.
int AttivaDisattivaProtezione(Works* works, int on);
