#include "input/gpio.h"

#include "core/works.h"
#include "platform/platform.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>

std::atomic<uint8_t> tempflag_processextREMLOCOFF{0};
std::atomic<bool> tinyMailboxServed{false};

namespace {

constexpr int kBitUs = 200;
constexpr int kTurnAroundUs = 600;
constexpr int kReplyPulses = 12;
constexpr int kPassSleepMs = 2;
// The pause while every key is at rest and nothing waits for the link: a press is seen within it
// and then followed pass by pass; the thread wakes a fifth as often when nothing happens.
constexpr int kRestSleepMs = 10;
// Passes between two commands on the link.
constexpr int kPollPeriod = 200;
// Debounce: a level is taken on the sixth pass that differs from the stable one.
constexpr int kDebouncePasses = 5;
// A start-up combination counts once it has been held for this many passes and one more.
constexpr int kComboPasses = 6;
constexpr uint32_t kKeyPullMask = 0x0FC00000u;

constexpr int64_t kUsPerS = 1000000;
// "Entering second function..." shows this long before the long press is due.
constexpr double kSecondFunctionLeadS = 0.15;
constexpr double kRepeatFirstS = 0.1, kRepeatFastS = 0.02;
constexpr int kRepeatSlowSteps = 14;
// Power-off sequence: release to "Shut Down...", then between two power-off commands.
constexpr int64_t kReleaseToShutdownUs = 300000;
constexpr int64_t kPowerOffEveryUs = 1500000;

int64_t nowUs(GpioPort* p) {
    return p->nowUs(p->ctx);
}

void pause(GpioPort* p, int us) {
    p->delayUs(p->ctx, us);
}

// Both copies change, then both registers are written, set first.
void writeOutputs(GpioPort* p, const KeyThreadState* st) {
    p->regs[GPSET0] = st->setMask;
    p->regs[GPCLR0] = st->clearMask;
}

void drive(GpioPort* p, KeyThreadState* st, int pin, bool high) {
    uint32_t bit = 1u << pin;
    if (high) {
        st->setMask |= bit;
        st->clearMask &= ~bit;
    } else {
        st->clearMask |= bit;
        st->setMask &= ~bit;
    }
    writeOutputs(p, st);
}

// Function select: 0 input, 1 output; ten pins a register, three bits a pin.
void selectFunction(GpioPort* p, int pin, bool output) {
    volatile uint32_t& reg = p->regs[GPFSEL0 + pin / 10];
    int shift = 3 * (pin % 10);
    reg = reg & ~(7u << shift);
    if (output)
        reg = reg | (1u << shift);
}

bool keyPressedRaw(uint32_t levels, int key) {
    return !((levels >> (PIN_KEY1 + key - 1)) & 1);
}

// Stores a reply in the slot the command's low three bits name; slots 4, 6 and 7 have none.
void storeReply(Works* w, uint8_t command, uint8_t reply) {
    switch (command & 7) {
    case 0:
        w->tinyVersion = reply;
        break;
    case 1:
        w->tinyV12 = reply;
        break;
    case 2:
        w->tinyV15 = reply;
        break;
    case 3:
        w->tinyVamp = reply;
        break;
    case 5:
        w->tinyState = reply;
        break;
    default:
        break;
    }
}

// Takes the next command when the link is free and the countdown has run out. True when the
// command came from the mailbox, which is then to be cleared once it has been sent.
bool scheduleTinyCommand(Works* w) {
    if (w->tinyCmd.load() != TINY_CMD_NONE)
        return false;
    int32_t left = w->tinyPollCountdown.load();
    if (left != 0) {
        w->tinyPollCountdown = left - 1;
        return false;
    }
    w->tinyPollCountdown = kPollPeriod;
    if (uint8_t once = tempflag_processextREMLOCOFF.exchange(0)) {
        platErr("CMD TINY PRIORITY %0x\n", once);
        w->tinyCmd = once;
        // The mailbox keeps its own command for the next period: clearing it here would drop
        // a command its writer then takes as sent.
        return false;
    }
    if (uint8_t slot = w->tinyPriorityCmd.load()) {
        w->tinyCmd = slot;
        return true;
    }
    static const uint8_t periodic[] = {0xD1, 0xD2, 0xD3, 0xD0, 0xD5};
    uint8_t idx = w->tinyPollIdx.load();
    if (idx >= sizeof periodic) {
        w->tinyPollIdx = 0;
        return false;
    }
    w->tinyCmd = periodic[idx];
    w->tinyPollIdx = uint8_t(idx + 1);
    return false;
}

// Start-up window: no key events, only the two combinations, from the raw levels.
void startupCombinations(Works* w, KeyThreadState* st, uint32_t levels) {
    auto held = [levels](int key) { return keyPressedRaw(levels, key); };
    std::atomic<uint8_t>* flag = nullptr;
    if (held(4) && held(5) && held(6))
        flag = &w->enableDebug;
    else if (held(3) && held(4))
        flag = &w->menuUnlock;
    if (!flag) {
        st->comboCount = 0;
        return;
    }
    if (st->comboCount < kComboPasses)
        ++st->comboCount;
    else
        *flag = 1;
}

// A key pressed in the start-up window belongs to a combination (or was held through the
// start): it gives no event until it has been let go for as long as debouncing takes, so the
// keys of a combination never act as ordinary keys. A key already down in its debounced level
// gets its long-press bit, so that its release stays silent too. True while the key is left out.
bool heldSinceStart(KeyThreadState* st, int k, bool pressed) {
    const uint8_t b = uint8_t(1u << k);
    if (!(st->heldAtStart & b))
        return false;
    if (pressed) {
        st->changeCount[k] = 0;
    } else if (st->changeCount[k] < kDebouncePasses) {
        ++st->changeCount[k];
    } else {
        st->heldAtStart &= uint8_t(~b);
        st->changeCount[k] = 0;
    }
    return true;
}

// A key takes a new level on its sixth differing pass, and only while every other key is
// released: the keys never form chords.
void debounce(KeyThreadState* st, int k, int level) {
    if (level == st->stableLevel[k])
        return;
    if (st->changeCount[k] < kDebouncePasses) {
        ++st->changeCount[k];
        return;
    }
    for (int o = 0; o < KEY_COUNT; ++o)
        if (o != k && st->stableLevel[o] != 1)
            return;
    st->stableLevel[k] = level;
    st->changeCount[k] = 0;
}

void pressTiming(Works* w, GpioPort* p, KeyThreadState* st, int k) {
    uint8_t b = uint8_t(1u << k);
    bool pressed = st->stableLevel[k] == 0;
    if (st->timedKeys == 0 && pressed) {
        st->pressStartUs = nowUs(p);
        st->timedKeys = b;
    }
    if ((st->timedKeys & b) && pressed && !(st->longMask & b)) {
        int64_t now = nowUs(p);
        double elapsed = double(now - st->pressStartUs) / double(kUsPerS);
        double threshold = st->repeatCount == 0                  ? TIME_LONG_PRESS.load()
                           : st->repeatCount <= kRepeatSlowSteps ? kRepeatFirstS
                                                                 : kRepeatFastS;
        if (elapsed > threshold - kSecondFunctionLeadS)
            w->uiFlags.fetch_or(1);
        if (elapsed > threshold) {
            if (p->keyEvent(w, k + 1, st->longMask | b)) {
                ++st->repeatCount;
                st->pressStartUs = now;
            } else {
                st->longMask |= b;
            }
        }
    }
    if (st->stableLevel[k] != st->previousLevel[k]) {
        bool released = st->stableLevel[k] == 1;
        if (released && !(st->longMask & b) && st->previousLevel[k] != -1)
            p->keyEvent(w, k + 1, 0);
        st->previousLevel[k] = st->stableLevel[k];
        if (released) {
            st->timedKeys &= uint8_t(~b);
            st->longMask &= uint8_t(~b);
            st->repeatCount = 0;
        }
    }
}

// Power-off: once key 1 is let go after the long press, "Shut Down..." follows and then the
// power-off command, again and again until the power goes.
void shutdownSequence(Works* w, GpioPort* p, KeyThreadState* st) {
    uint8_t state = w->shutdownState.load();
    if (state == 0) {
        st->shutdownStamped = false;
        return;
    }
    int64_t now = nowUs(p);
    if (st->stableLevel[0] == 1) {
        if (state == 1) {
            st->shutdownStampUs = now;
            st->shutdownStamped = true;
            w->shutdownState = state = 2;
        } else if (state == 2 && now - st->shutdownStampUs > kReleaseToShutdownUs) {
            st->shutdownStampUs = now;
            w->shutdownState = state = 3;
        }
    }
    if (state != 3)
        return;
    // Set to 3 directly (the factory reset): the wait starts when this thread first sees it.
    if (!st->shutdownStamped) {
        st->shutdownStampUs = now;
        st->shutdownStamped = true;
    }
    if (now - st->shutdownStampUs > kPowerOffEveryUs) {
        platErr("SHUT DOWN> SEND TINY CMD\n");
        tempflag_processextREMLOCOFF = TINY_CMD_POWER_OFF;
        st->shutdownStampUs = now;
    }
}

int64_t platformNow(void*) {
    return platMonotonicUs();
}

void platformDelay(void*, int us) {
    platDelayUs(us);
}

KeyHandlers keyHandlers{};
std::mutex keyHandlersMutex;

int platformKeyEvent(Works* w, int key, int mask) {
    KeyHandlers h;
    {
        std::lock_guard<std::mutex> lk(keyHandlersMutex);
        h = keyHandlers;
    }
    return h.keyEvent ? h.keyEvent(w, key, mask) : 0;
}

} // namespace

void SetKeyHandlers(const KeyHandlers& handlers) {
    std::lock_guard<std::mutex> lk(keyHandlersMutex);
    keyHandlers = handlers;
}

GpioPort gpioPlatformPort(volatile uint32_t* regs) {
    GpioPort p;
    p.regs = regs;
    p.nowUs = platformNow;
    p.delayUs = platformDelay;
    p.keyEvent = platformKeyEvent;
    return p;
}

void gpioInitState(KeyThreadState* st) {
    *st = KeyThreadState{};
    for (int k = 0; k < KEY_COUNT; ++k) {
        st->stableLevel[k] = 1;
        st->previousLevel[k] = -1;
        st->changeCount[k] = 0;
    }
    st->setMask = 1u << PIN_UPDATE;
    st->clearMask = 0;
}

void gpioSetup(GpioPort* p, KeyThreadState* st) {
    selectFunction(p, PIN_TINY_DATA, true);
    selectFunction(p, PIN_TINY_CLOCK, true);
    selectFunction(p, PIN_ALIVE, true);
    writeOutputs(p, st);
    selectFunction(p, PIN_UPDATE, true);
    for (int k = 0; k < KEY_COUNT; ++k)
        selectFunction(p, PIN_KEY1 + k, false);
    // The pull control must settle for 150 processor cycles before and after the clock pulse,
    // or the pull-ups are not latched; a microsecond covers it at any clock rate.
    p->regs[GPPUD] = 2;
    pause(p, 1);
    p->regs[GPPUDCLK0] = kKeyPullMask;
    pause(p, 1);
    p->regs[GPPUD] = 0;
    p->regs[GPPUDCLK0] = 0;
}

uint8_t tinyTransaction(GpioPort* p, KeyThreadState* st, uint8_t command) {
    for (int i = 7; i >= 0; --i) {
        drive(p, st, PIN_TINY_CLOCK, true);
        pause(p, kBitUs);
        drive(p, st, PIN_TINY_DATA, (command >> i) & 1);
        pause(p, kBitUs);
        drive(p, st, PIN_TINY_CLOCK, false);
        pause(p, kBitUs);
    }
    selectFunction(p, PIN_TINY_DATA, false);
    drive(p, st, PIN_TINY_CLOCK, true);
    pause(p, kTurnAroundUs);
    uint32_t samples = 0;
    for (int i = 0; i < kReplyPulses; ++i) {
        drive(p, st, PIN_TINY_CLOCK, false);
        pause(p, kBitUs);
        samples = (samples << 1) | ((p->regs[GPLEV0] >> PIN_TINY_DATA) & 1);
        drive(p, st, PIN_TINY_CLOCK, true);
        pause(p, kBitUs);
    }
    selectFunction(p, PIN_TINY_DATA, true);
    drive(p, st, PIN_TINY_CLOCK, true);
    drive(p, st, PIN_TINY_DATA, true);
    return uint8_t(samples & 0xFF);
}

void gpioPass(Works* w, GpioPort* p, KeyThreadState* st) {
    drive(p, st, PIN_ALIVE, true);
    drive(p, st, PIN_UPDATE, !(w->serviceFlags.load() & 1));

    bool clearSlot = scheduleTinyCommand(w);
    uint8_t cmd = w->tinyCmd.load();
    if (cmd != TINY_CMD_NONE) {
        storeReply(w, cmd, tinyTransaction(p, st, cmd));
        w->tinyCmd = TINY_CMD_NONE;
        if (clearSlot)
            w->tinyPriorityCmd = 0;
    }

    uint32_t levels = p->regs[GPLEV0];
    if (__atomic_load_n(&startInitThread, __ATOMIC_SEQ_CST)) {
        startupCombinations(w, st, levels);
        for (int k = 0; k < KEY_COUNT; ++k) {
            if (keyPressedRaw(levels, k + 1)) {
                st->heldAtStart |= uint8_t(1u << k);
                if (st->stableLevel[k] == 0)
                    st->longMask |= uint8_t(1u << k);
                st->changeCount[k] = 0;
            }
        }
        return;
    }
    for (int k = 0; k < KEY_COUNT; ++k) {
        const bool pressed = keyPressedRaw(levels, k + 1);
        if (!heldSinceStart(st, k, pressed)) {
            debounce(st, k, pressed ? 0 : 1);
            pressTiming(w, p, st, k);
        }
        if (k == 0)
            shutdownSequence(w, p, st);
    }
}

namespace {

// Nothing to follow pass by pass: every key released and settled, no start-up window, no
// command for the power controller waiting.
bool atRest(Works* w, const KeyThreadState* st) {
    if (__atomic_load_n(&startInitThread, __ATOMIC_SEQ_CST) || st->timedKeys || st->heldAtStart ||
        w->tinyCmd.load() != TINY_CMD_NONE || w->tinyPriorityCmd.load() != 0 ||
        tempflag_processextREMLOCOFF.load() != 0)
        return false;
    for (int k = 0; k < KEY_COUNT; ++k)
        if (st->stableLevel[k] != 1 || st->changeCount[k] != 0)
            return false;
    return true;
}

} // namespace

void* GPIO(void* arg) {
    Works* w = static_cast<Works*>(arg);
    platLog(PLAT_LOG_INFO, "GPIO operations start\n");
    bool openFailed = false;
    volatile uint32_t* regs = platGpioMap(&openFailed);
    if (!regs) {
        if (openFailed) {
            platLog(PLAT_LOG_ERR, "can't open /dev/mem");
            exit(8);
        }
        platLog(PLAT_LOG_ERR, "mmap error %d\n", int(intptr_t(MAP_FAILED)));
        exit(-1);
    }
    GpioPort port = gpioPlatformPort(regs);
    KeyThreadState st;
    gpioInitState(&st);
    gpioSetup(&port, &st);
    platLog(PLAT_LOG_INFO, "GPIO loop start\n");
    tinyMailboxServed = true;
    while (w->runFlag.load()) {
        gpioPass(w, &port, &st);
        if (!atRest(w, &st)) {
            platSleepMs(kPassSleepMs);
            continue;
        }
        platSleepMs(kRestSleepMs);
        // The power controller is polled every so many passes: a long pause counts as the passes
        // it stands for, so the poll keeps its period in time.
        const int32_t left = w->tinyPollCountdown.load() - (kRestSleepMs / kPassSleepMs - 1);
        w->tinyPollCountdown = left > 0 ? left : 0;
    }
    tinyMailboxServed = false;
    platLog(PLAT_LOG_INFO, "GPIO operations end\n");
    // The mapping stays: nothing of the process is released before it ends.
    return w;
}
