// The key thread: the six front-panel keys, the two outputs of the board, the two-wire link to
// the power controller with its periodic reads and one-shot commands, and the power-off sequence
// that a long key press starts.
#pragma once

#include <atomic>
#include <cstdint>

struct Works;

// Word indices of the registers used in the GPIO block.
enum GpioReg : int {
    GPFSEL0 = 0x00 / 4,
    GPFSEL1 = 0x04 / 4,
    GPFSEL2 = 0x08 / 4,
    GPSET0 = 0x1C / 4,
    GPCLR0 = 0x28 / 4,
    GPLEV0 = 0x34 / 4,
    GPPUD = 0x94 / 4,
    GPPUDCLK0 = 0x98 / 4,
};

// Pins: the link's data and clock, the firmware-update line, the alive line, key 1 (keys 1 to 6
// are this pin and the five above it; a pressed key reads 0).
enum GpioPin : int { PIN_TINY_DATA = 4, PIN_TINY_CLOCK = 6, PIN_UPDATE = 13, PIN_ALIVE = 16, PIN_KEY1 = 22 };
constexpr int KEY_COUNT = 6;

// Tiny commands the rest of the program sends.
enum TinyCommand : uint8_t {
    TINY_CMD_NONE = 255,
    TINY_CMD_POWER_OFF = 0x85,
    TINY_CMD_REMOTE = 0x95,
    TINY_CMD_LOCAL = 0xA5,
};

// One-shot power-controller command with precedence over the mailbox; 0 = none.
extern std::atomic<uint8_t> tempflag_processextREMLOCOFF;
// True while the key thread runs its loop and so serves the mailbox tinyPriorityCmd.
extern std::atomic<bool> tinyMailboxServed;

// Everything the key thread reaches outside itself; the thread uses the mapped block, the
// platform clock and pauses and the registered key handler, tests a scripted block and clock.
struct GpioPort {
    volatile uint32_t* regs = nullptr;
    void* ctx = nullptr;
    int64_t (*nowUs)(void* ctx) = nullptr;        // monotonic clock, microseconds
    void (*delayUs)(void* ctx, int us) = nullptr; // pause of the link's bit timing
    // A key event: key 1 to 6, mask 0 for a short press or the long-press mask; non-zero result:
    // the action repeats while the key is held.
    int (*keyEvent)(Works* works, int key, int mask) = nullptr;
};

// State the key thread keeps between passes.
struct KeyThreadState {
    int stableLevel[KEY_COUNT];   // debounced level, 1 released
    int previousLevel[KEY_COUNT]; // stable level of the last pass, -1 before the first
    int changeCount[KEY_COUNT];   // passes seen at a level other than the stable one
    uint8_t timedKeys;            // bit of the key whose hold time is measured
    uint8_t longMask;             // keys whose long press has been delivered
    int repeatCount;              // auto-repeats delivered for the held key
    int64_t pressStartUs;         // when the measurement started
    int comboCount;               // passes a start-up combination has been held
    uint8_t heldAtStart;          // keys pressed in the start-up window and not let go since
    int64_t shutdownStampUs;      // last step of the power-off sequence
    bool shutdownStamped;         // shutdownStampUs belongs to the present state
    uint32_t setMask, clearMask;  // copies of the words written to the set and clear registers
};

// The key events go to the screens' dispatcher, above this subsystem; start-up hands it over
// here. Without one a key event does nothing and never repeats.
struct KeyHandlers {
    int (*keyEvent)(Works* works, int key, int mask);
};
void SetKeyHandlers(const KeyHandlers& handlers);

// The port the thread runs with: the mapped block, the platform's clock and pauses, the key
// handler start-up registered.
GpioPort gpioPlatformPort(volatile uint32_t* regs);
void gpioInitState(KeyThreadState* st);
// Register set-up: the link's pins and the outputs, the keys as inputs with pull-ups.
void gpioSetup(GpioPort* port, KeyThreadState* st);
// One transaction on the two-wire link: the command byte out, the reply byte back.
uint8_t tinyTransaction(GpioPort* port, KeyThreadState* st, uint8_t command);
// One pass of the loop without its pause: outputs, link scheduler, keys, power-off sequence.
void gpioPass(Works* works, GpioPort* port, KeyThreadState* st);
// The thread: set-up, then a pass every 2 ms (10 ms while every key is at rest and nothing waits
// for the power controller) until the run flag is cleared.
void* GPIO(void* works);
