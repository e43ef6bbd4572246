// The key thread pass by pass on a scripted register block with an injected clock: register
// set-up and outputs, the two-wire link against the power controller's model bit by bit, the
// link's scheduler, debouncing without chords, long press and auto-repeat, the start-up key
// combinations and the power-off sequence.
#include "core/works.h"
#include "input/gpio.h"
#include "platform/host/powerctl.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bits 22 to 27, one for each of the six key pins. The keys pull their pin low, so a set bit is a
// key that is up; `key()` clears one to press it.
constexpr uint32_t kKeysReleased = 0x0FC00000u;
// `pass()` adds this to the clock itself, after `gpioPass` returns. Pauses made inside a pass go
// through `port.delayUs` and are added there, so a pass that carries a link transaction takes 2000
// + 10200 us.
constexpr int64_t kPassUs = 2000; // the thread's pause between passes

// A call of the key handler as the bench saw it. A short press carries mask 0, a long press or a
// repeat carries 1 << (key - 1), so key 4 held long gives mask 8.
struct KeyEvent {
    int key;
    int mask;
    int64_t atUs;
};

struct WireSample {
    int64_t atUs;
    bool clock, data, dataOutput;
};

struct KeyThreadBench;
// `keyEvent` is handed the `Works` record and no bench pointer, and a lambda turned into a plain
// function pointer cannot capture, so the handlers find the running bench here. It is null between
// tests.
KeyThreadBench* current = nullptr;

struct KeyThreadBench : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    SetupRecord setup{};
    uint32_t block[1024]{};
    KeyThreadState st{};
    GpioPort port;
    int64_t clockUs = 5'000'000;
    PowerCtlModel model;
    // When false the pauses no longer step the model, so nothing but the test itself moves the
    // input levels in `block`.
    bool modelConnected = true;
    std::vector<uint8_t> received; // commands the model took, in order
    std::vector<int64_t> receivedAt;
    std::vector<KeyEvent> events;
    // Bit k - 1 stands for key k: 0x20 lets key 6 repeat.
    uint8_t repeatingKeys = 0; // keys whose action the dispatcher lets repeat
    bool longKey1StartsPowerOff = false;
    std::vector<WireSample> wire; // the lines at every pause, when recording
    bool recordWire = false;

    // The order matters. `gpioSetup` already pauses through the port, so the model, the register
    // pointer and the port's callbacks must be in place before it runs, and the key levels must
    // read released before the first pass. The two globals are cleared because they outlive a
    // test.
    void SetUp() override {
        current = this;
        works->setup = &setup;
        InitGlobalVar(works.get());
        initSetup(works.get());
        __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);
        tempflag_processextREMLOCOFF = 0;
        // `block` starts as zeros, which on these active-low pins would read as all six keys held
        // down.
        block[GPLEV0] = kKeysReleased;
        model.ctx = this;
        model.onCommand = [](PowerCtlModel*, uint8_t c, void* ctx) {
            auto* self = static_cast<KeyThreadBench*>(ctx);
            self->received.push_back(c);
            self->receivedAt.push_back(self->clockUs);
        };
        port.regs = block;
        port.ctx = this;
        port.nowUs = [](void* ctx) { return static_cast<KeyThreadBench*>(ctx)->clockUs; };
        // Every wait of the code under test ends up here, which makes it the one place where
        // simulated time moves inside a pass. The model reacts first, then the lines are sampled,
        // then the clock advances, so a sample carries the time its pause began and the levels
        // that held through it.
        port.delayUs = [](void* ctx, int us) {
            auto* self = static_cast<KeyThreadBench*>(ctx);
            if (self->modelConnected)
                powerCtlStep(&self->model, self->block);
            // Function select gives each pin three bits, so a shift by 12 reaches pin 4, and the
            // value 1 means output. The line levels are read back from the set register, which is
            // plain memory here and keeps what the driver last left in it.
            if (self->recordWire)
                self->wire.push_back({self->clockUs, bool(self->block[GPSET0] >> PIN_TINY_CLOCK & 1),
                                      bool(self->block[GPSET0] >> PIN_TINY_DATA & 1),
                                      (self->block[GPFSEL0] >> 12 & 7) == 1});
            self->clockUs += us;
        };
        port.keyEvent = [](Works* w, int key, int mask) {
            current->events.push_back({key, mask, current->clockUs});
            if (key == 1 && mask && current->longKey1StartsPowerOff)
                w->shutdownState = 1; // what the dispatcher does on the utility page
            // The result tells the key code whether the action repeats while the key stays down.
            // With `repeatingKeys` 0x20, key 6 and mask 0x20 give 1, while a short press, mask 0,
            // always gives 0.
            return int(mask != 0 && (current->repeatingKeys >> (key - 1) & 1));
        };
        gpioInitState(&st);
        gpioSetup(&port, &st);
    }
    // Puts the globals back for the next test and drops the pointer to this bench, which is about
    // to be destroyed.
    void TearDown() override {
        __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);
        tempflag_processextREMLOCOFF = 0;
        current = nullptr;
    }

    void clearReceived() {
        received.clear();
        receivedAt.clear();
    }
    // The clock moves after the work, so whatever the last pass did happened at `clockUs -
    // kPassUs` if that pass had no pauses of its own. The timing tests subtract it for that
    // reason.
    void pass() {
        gpioPass(works.get(), &port, &st);
        clockUs += kPassUs;
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i)
            pass();
    }
    // Stops at the first pass boundary at or after the end, so it can overrun by a pass, and by a
    // transaction as well if one falls in the last pass.
    void runForUs(int64_t us) {
        int64_t end = clockUs + us;
        while (clockUs < end)
            pass();
    }
    // Active low: pressing clears the level bit, releasing sets it. The code under test notices
    // nothing until the next pass reads the register.
    void key(int k, bool down) {
        uint32_t bit = 1u << (PIN_KEY1 + k - 1);
        block[GPLEV0] = down ? (block[GPLEV0] & ~bit) : (block[GPLEV0] | bit);
    }
    std::vector<KeyEvent> eventsOf(int k) const {
        std::vector<KeyEvent> out;
        for (const KeyEvent& e : events)
            if (e.key == k)
                out.push_back(e);
        return out;
    }
    // The link does its first transaction and then waits for its countdown, so that key tests
    // start on a quiet link like the thread a moment after start.
    void settleLink() { pass(); }
};

// Ten pins share a register, three bits each. Pin 22 is in the third register at shift 6.
int fsel(const uint32_t* block, int pin) {
    return int(block[GPFSEL0 + pin / 10] >> (3 * (pin % 10)) & 7);
}

} // namespace

// --- set-up and outputs -------------------------------------------------------------------------

TEST_F(KeyThreadBench, SetUpMakesTheLinkAndOutputsOutputsAndTheKeysPulledUpInputsLeavingOtherPins) {
    // A block of its own, since the fixture's was already set up. Starting from all ones shows
    // whether a field is cleared before it is written: OR-ing 1 into a field holding 7 would leave
    // 7.
    uint32_t fresh[1024];
    std::fill(std::begin(fresh), std::end(fresh), 0xFFFFFFFFu); // every field set: "alternate 3"
    // The pull control and clock as they stand at each pause of the set-up.
    struct PullLog {
        uint32_t* regs;
        std::vector<std::pair<uint32_t, uint32_t>> seen;
    } pulls{fresh, {}};
    port.regs = fresh;
    // `port.nowUs` still casts the context to the bench, so from here on this port may serve only
    // calls that do not ask for the time.
    port.ctx = &pulls;
    port.delayUs = [](void* ctx, int) {
        auto* p = static_cast<PullLog*>(ctx);
        p->seen.emplace_back(p->regs[GPPUD], p->regs[GPPUDCLK0]);
    };
    KeyThreadState s;
    gpioInitState(&s);
    gpioSetup(&port, &s);

    for (int pin : {PIN_TINY_DATA, PIN_TINY_CLOCK, PIN_UPDATE, PIN_ALIVE})
        EXPECT_EQ(fsel(fresh, pin), 1) << "GPIO" << pin << " must be an output";
    for (int pin = PIN_KEY1; pin < PIN_KEY1 + KEY_COUNT; ++pin)
        EXPECT_EQ(fsel(fresh, pin), 0) << "GPIO" << pin << " must be an input";
    // Neighbours from all three registers touched by the set-up, among them 20, 21, 28 and 29 on
    // either side of the key pins, where a mask one field too wide would show.
    for (int pin : {0, 5, 7, 9, 10, 15, 20, 21, 28, 29})
        EXPECT_EQ(fsel(fresh, pin), 7) << "GPIO" << pin << " is not ours and must keep its function";
    // Equality, not a bit test: the block began as all ones, so the set and clear registers must
    // have been written whole rather than OR-ed into.
    EXPECT_EQ(fresh[GPSET0], 1u << PIN_UPDATE);
    EXPECT_EQ(fresh[GPCLR0], 0u);
    // Pull-up on the six key pins: control 2, clock the pins, then both back to 0.
    ASSERT_EQ(pulls.seen.size(), 2u);
    EXPECT_EQ(pulls.seen[0].first, 2u);
    EXPECT_EQ(pulls.seen[1], std::make_pair(2u, 0x0FC00000u));
    EXPECT_EQ(fresh[GPPUD], 0u);
    EXPECT_EQ(fresh[GPPUDCLK0], 0u);
}

TEST_F(KeyThreadBench, EveryPassDrivesTheAliveLineHighAndTheUpdateLineLowOnlyWhileAnUpdateIsArmed) {
    // In plain memory a set bit and a clear bit can both stay standing. A line counts as high or
    // low only when one is there and the other is gone, so the driver has to keep both registers
    // in step.
    auto high = [&](int pin) { return (block[GPSET0] >> pin & 1) && !(block[GPCLR0] >> pin & 1); };
    auto low = [&](int pin) { return !(block[GPSET0] >> pin & 1) && (block[GPCLR0] >> pin & 1); };
    pass();
    EXPECT_TRUE(high(PIN_ALIVE));
    EXPECT_TRUE(high(PIN_UPDATE));
    works->serviceFlags.fetch_or(1);
    pass();
    EXPECT_TRUE(low(PIN_UPDATE));
    EXPECT_TRUE(high(PIN_ALIVE));
    works->serviceFlags.fetch_and(uint8_t(~1u));
    pass();
    EXPECT_TRUE(high(PIN_UPDATE));
    // The link's lines end every transaction high, the idle level.
    EXPECT_TRUE(high(PIN_TINY_CLOCK));
    EXPECT_TRUE(high(PIN_TINY_DATA));
}

// --- the two-wire link --------------------------------------------------------------------------

TEST_F(KeyThreadBench, TransactionClocksTheCommandOutAndTheModelsReplyInBitByBit) {
    // In slot order 0, 1, 2, 3 and 5: version, 12 V, 15 V, amplifier supply, state. The low three
    // bits of a command choose the slot, so 0xD3 reads 0xA3 and 0xD5 reads 0x40.
    model.replies = {0x0B, 0x8D, 0xB1, 0xA3, 0x40};
    struct Case {
        const char* legend;
        uint8_t command, reply;
    } cases[] = {
        {"version read", 0xD0, 0x0B},
        {"12 V rail", 0xD1, 0x8D},
        {"15 V rail", 0xD2, 0xB1},
        {"amplifier supply", 0xD3, 0xA3},
        {"state", 0xD5, 0x40},
        {"remote on sets state bit 0", 0x95, 0x41},
        {"local clears it", 0xA5, 0x40},
        {"power off answers the state", 0x85, 0x40},
        {"no reading in slot 6: idle level", 0xD6, 0xFF},
    };
    // The cases share one model and depend on their order. 0x95, 0xA5 and 0x85 all end in binary
    // 101 and answer from the state slot: 0x95 raises it from 0x40 to 0x41, and 0xA5 must bring it
    // back before 0x85 can answer 0x40.
    for (const Case& c : cases) {
        clearReceived();
        EXPECT_EQ(tinyTransaction(&port, &st, c.command), c.reply) << c.legend;
        EXPECT_EQ(received, std::vector<uint8_t>{c.command}) << c.legend;
    }
}

TEST_F(KeyThreadBench, TransactionKeepsTheBitTimingAndChangesDataOnlyWhileTheClockIsHigh) {
    pass(); // the first transaction after start (0xB0)
    wire.clear();
    recordWire = true;
    int64_t start = clockUs;
    EXPECT_EQ(tinyTransaction(&port, &st, 0xA6), 0xFF);
    recordWire = false;
    // 8 bits of three 200 us phases, 600 us turn-around, 12 pulses of two 200 us phases.
    EXPECT_EQ(clockUs - start, 8 * 600 + 600 + 12 * 400);
    // 24 samples for the command, one for the turn-around and 24 for the pulses, 49 in all. Bit b
    // is at 3b to 3b + 2, the turn-around at 24, and pulse p at 25 + 2p (low) and 26 + 2p (high).
    ASSERT_EQ(wire.size(), 8u * 3 + 1 + 12 * 2);
    uint8_t sent = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const WireSample& hi = wire[3 * bit];
        const WireSample& data = wire[3 * bit + 1];
        const WireSample& lo = wire[3 * bit + 2];
        EXPECT_TRUE(hi.clock && data.clock && !lo.clock) << "bit " << bit;
        EXPECT_EQ(lo.data, data.data) << "data must not change with the clock low, bit " << bit;
        EXPECT_TRUE(hi.dataOutput && data.dataOutput && lo.dataOutput);
        // Rebuilds the byte as a receiver would, first bit highest. For 0xA6 the value runs 1, 2,
        // 5, 10, 20, 41, 83, 166.
        sent = uint8_t(sent << 1 | data.data);
    }
    EXPECT_EQ(sent, 0xA6) << "most significant bit first";
    EXPECT_TRUE(wire[24].clock && !wire[24].dataOutput) << "turn-around: data an input, clock high";
    // Samples are stamped at the start of their pause, so the distance to the next one is the
    // length of the turn-around itself.
    EXPECT_EQ(wire[25].atUs - wire[24].atUs, 600);
    for (int p = 0; p < 12; ++p) {
        EXPECT_FALSE(wire[25 + 2 * p].clock) << "pulse " << p;
        EXPECT_TRUE(wire[26 + 2 * p].clock) << "pulse " << p;
        EXPECT_FALSE(wire[25 + 2 * p].dataOutput);
    }
    EXPECT_EQ(fsel(block, PIN_TINY_DATA), 1) << "data is an output again after the reply";
}

TEST_F(KeyThreadBench, WithNoControllerOnTheLinkEveryReplyReadsTheIdleLevel) {
    modelConnected = false;
    // With the model off nobody drives this level, so it stays high for every bit read and the
    // reply comes out as eight ones.
    block[GPLEV0] |= 1u << PIN_TINY_DATA; // the pull-up
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD0), 0xFF);
}

TEST_F(KeyThreadBench, RepliesLandInTheSlotOfTheCommandsLowThreeBits) {
    model.replies = {0x0B, 0x8D, 0xB1, 0xA3, 0x40};
    works->tinyVersion = 0;
    pass(); // first pass: the initial command 0xB0, a version read
    EXPECT_EQ(received, std::vector<uint8_t>{0xB0});
    EXPECT_EQ(works->tinyVersion.load(), 0x0B);
    // The slots 4, 6 and 7 keep nothing: a reply there must not land in another slot.
    for (uint8_t c : {0xD4, 0xD6, 0xD7}) {
        // Unlike the mailbox `tinyPriorityCmd`, a command put here goes out on the very next pass
        // without waiting for the period; the count of four at the end relies on that.
        works->tinyCmd = c;
        pass();
    }
    EXPECT_EQ(works->tinyVersion.load(), 0x0B);
    EXPECT_EQ(works->tinyV12.load(), 0);
    EXPECT_EQ(works->tinyState.load(), 0);
    EXPECT_EQ(received.size(), 4u);
}

TEST_F(KeyThreadBench, PeriodicReadsComeEvery201PassesAndEachValueOnceInSixPeriods) {
    model.replies = {0x0B, 0x8D, 0xB1, 0xA3, 0x40};
    pass(); // 0xB0
    clearReceived();
    std::vector<int> passOf;
    // Counting from the pass after 0xB0, the reads fall on passes 1, 202, 403, 604, 805 and 1207,
    // with pass 1006 idle. The loop stops at 1407, one pass before the next read is due.
    for (int i = 1; i <= 201 * 7; ++i) {
        size_t before = received.size();
        pass();
        if (received.size() != before)
            passOf.push_back(i);
    }
    EXPECT_EQ(received, (std::vector<uint8_t>{0xD1, 0xD2, 0xD3, 0xD0, 0xD5, 0xD1}));
    ASSERT_EQ(passOf.size(), 6u);
    EXPECT_EQ(passOf[0], 1);
    for (int i : {1, 2, 3, 4})
        EXPECT_EQ(passOf[i] - passOf[i - 1], 201);
    EXPECT_EQ(passOf[5] - passOf[4], 402) << "one period without a read";
    EXPECT_EQ(works->tinyV12.load(), 0x8D);
    EXPECT_EQ(works->tinyV15.load(), 0xB1);
    EXPECT_EQ(works->tinyVamp.load(), 0xA3);
    EXPECT_EQ(works->tinyState.load(), 0x40);
}

TEST_F(KeyThreadBench, MailboxCommandGoesOutAtTheNextPeriodAndTheSlotClearsOnlyAfterItsReply) {
    model.replies.state = 0x20;
    pass();
    pass(); // a periodic read, the countdown reloaded
    clearReceived();
    works->tinyPriorityCmd = 0xC5;
    int waited = 0;
    while (works->tinyPriorityCmd.load() != 0 && waited < 300) {
        pass();
        ++waited;
        // Sending and clearing must be seen in the same pass. A command already taken while the
        // slot is still occupied would mean the slot does not report completion as its users
        // expect.
        if (works->tinyPriorityCmd.load() != 0) {
            EXPECT_TRUE(received.empty()) << "sent but the slot not cleared, pass " << waited;
        }
    }
    EXPECT_LE(waited, 201);
    EXPECT_EQ(received, std::vector<uint8_t>{0xC5});
    // 0xC5 has 5 in its low three bits, so its reply goes to the state slot.
    EXPECT_EQ(works->tinyState.load(), 0x20) << "the reply is stored before the slot clears";
}

TEST_F(KeyThreadBench, PowerOffFlagGoesBeforeTheMailboxWhichIsSentInTheNextPeriodInstead) {
    pass();
    pass();
    clearReceived();
    works->tinyPriorityCmd = 0x95;
    tempflag_processextREMLOCOFF = 0x85;
    // Room for two periods: 0x85 takes the first and the mailbox keeps 0x95 for the second. The
    // reply to 0x95 then brings the raised bit 0 into `tinyState`.
    passes(201 * 2);
    EXPECT_EQ(received, (std::vector<uint8_t>{0x85, 0x95}));
    EXPECT_EQ(tempflag_processextREMLOCOFF.load(), 0);
    EXPECT_EQ(works->tinyPriorityCmd.load(), 0);
    EXPECT_EQ(works->tinyState.load() & 1, 1) << "the remote command reached the controller";
}

// --- keys ---------------------------------------------------------------------------------------

TEST_F(KeyThreadBench, DebounceTakesALevelOnTheSixthDifferingPassEvenWhenTheyAreScattered) {
    settleLink();
    struct Case {
        const char* legend;
        // In {2, -1, 2, -3, 2} the pressed passes add up to 2 + 2 + 2 = 6 although released passes
        // lie between them, so the press is taken. With a last run of 1 the sum is 5 and it is
        // not.
        std::vector<int> pattern; // passes pressed (positive) or released (negative), in turn
        size_t shortPresses;
    } cases[] = {
        {"five passes pressed: nothing", {5, -20}, 0},
        {"six passes pressed: one press at release", {6, -20}, 1},
        {"bounces adding up to six: a press", {2, -1, 2, -3, 2, -20}, 1},
        {"bounces adding up to five: nothing", {2, -1, 2, -3, 1, -20}, 0},
        {"a release needs six passes too", {8, -3, 4, -20}, 1},
    };
    for (const Case& c : cases) {
        events.clear();
        for (int n : c.pattern) {
            key(3, n > 0);
            passes(n > 0 ? n : -n);
        }
        EXPECT_EQ(eventsOf(3).size(), c.shortPresses) << c.legend;
        for (const KeyEvent& e : eventsOf(3))
            EXPECT_EQ(e.mask, 0) << c.legend;
        // The next case starts from a settled, released key.
        passes(40);
        events.clear();
    }
}

TEST_F(KeyThreadBench, WhileOneKeyIsHeldNoOtherKeyChangesState) {
    settleLink();
    key(2, true);
    passes(10);
    key(5, true);
    passes(40);
    key(5, false);
    passes(20);
    EXPECT_TRUE(eventsOf(5).empty()) << "key 5 pressed and released while key 2 was held";

    // Key 5 stays down while key 2 is let go. A short press is reported at release, so key 5 has
    // no event yet even once its press counts.
    key(5, true);
    passes(10);
    key(2, false);
    passes(10);
    ASSERT_EQ(eventsOf(2).size(), 1u);
    EXPECT_TRUE(eventsOf(5).empty());
    key(5, false);
    passes(10);
    ASSERT_EQ(eventsOf(5).size(), 1u) << "key 5 counts as pressed once key 2 is up";
    EXPECT_EQ(eventsOf(5)[0].mask, 0);
}

// The thread's own port hands key events to whatever start-up registered, and with nothing
// registered a key does nothing: no call, no repeat, no crash.
TEST_F(KeyThreadBench, ThePlatformPortDeliversKeysToTheRegisteredHandler) {
    settleLink();
    // Only the key delivery comes from the real port. The clock and the pauses stay the bench's,
    // otherwise the passes would no longer run on injected time.
    port.keyEvent = gpioPlatformPort(block).keyEvent;
    auto pressAndRelease = [&](int k) {
        key(k, true);
        passes(10);
        key(k, false);
        passes(10);
    };
    SetKeyHandlers({});
    pressAndRelease(4);
    EXPECT_TRUE(events.empty());

    SetKeyHandlers({[](Works* w, int k, int mask) {
        current->events.push_back({k, mask, current->clockUs});
        w->lastActivity = 4242; // the handler gets the thread's context record
        return 0;
    }});
    pressAndRelease(4);
    // The handler registration is global and the lambda above uses `current`, which `TearDown`
    // makes null, so it must not stay registered beyond this test.
    SetKeyHandlers({});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].key, 4);
    EXPECT_EQ(events[0].mask, 0);
    EXPECT_EQ(works->lastActivity.load(), 4242);

    pressAndRelease(4);
    EXPECT_EQ(events.size(), 1u) << "a handler taken back again delivers nothing";
}

TEST_F(KeyThreadBench, LongPressGivesOneCallAndNoShortPressAndWarnsAtThreshold) {
    settleLink();
    struct Case {
        double longPress;
        int key;
    } cases[] = {{0.5, 4}, {1.2, 1}, {0.3, 6}};
    for (const Case& c : cases) {
        TIME_LONG_PRESS = c.longPress;
        events.clear();
        works->uiFlags = 0;
        key(c.key, true);
        passes(6); // the press is taken on this pass
        // The sixth pass takes the press, and its time is one pause before the present clock.
        // Every limit below counts from here, not from when the pin went low.
        int64_t pressedAt = clockUs - kPassUs;
        // The warning comes 0.15 s ahead of the long press: at 350 ms for 0.5 s, 1050 ms for 1.2 s
        // and 150 ms for 0.3 s. The loop stops three passes short of that to check the flag is
        // still clear.
        int64_t warnAfter = int64_t((c.longPress - 0.15) * 1e6);
        while (clockUs - pressedAt < warnAfter - 3 * kPassUs)
            pass();
        EXPECT_EQ(works->uiFlags.load() & 1, 0) << "warning too early at " << c.longPress;
        runForUs(10 * kPassUs);
        EXPECT_EQ(works->uiFlags.load() & 1, 1) << "no warning before the long press of " << c.longPress;
        // Held well past the threshold, so a second call would show up if a key that does not
        // repeat were reported again.
        runForUs(int64_t(c.longPress * 1e6) + 500000);
        key(c.key, false);
        passes(10);
        ASSERT_EQ(events.size(), 1u) << c.longPress;
        EXPECT_EQ(events[0].key, c.key);
        EXPECT_EQ(events[0].mask, 1 << (c.key - 1));
        double at = double(events[0].atUs - pressedAt) / 1e6;
        EXPECT_GT(at, c.longPress);
        EXPECT_LT(at, c.longPress + 0.015) << "one pass (and one link transaction) late at most";
    }
}

TEST_F(KeyThreadBench, RepeatingKeyStepsAtPoint1ThenPoint02SecondsAndGivesAShortPressAtRelease) {
    settleLink();
    TIME_LONG_PRESS = 0.5;
    repeatingKeys = 1 << (6 - 1);
    key(6, true);
    passes(6);
    int64_t pressedAt = clockUs - kPassUs;
    runForUs(2'000'000);
    key(6, false);
    passes(10);
    std::vector<KeyEvent> ev = eventsOf(6);
    // 0.5 s, then 14 steps of 0.1 s leave about 70 ms of the two seconds for the fast steps.
    ASSERT_GE(ev.size(), 1u + 14 + 3);
    ASSERT_EQ(ev.back().mask, 0) << "the release gives a short press";
    // The closing short press is not a step. Left in, it would add a gap that depends on when the
    // key was let go.
    ev.pop_back();
    std::vector<double> gaps;
    int64_t prev = pressedAt;
    for (const KeyEvent& e : ev) {
        EXPECT_EQ(e.mask, 1 << 5);
        gaps.push_back(double(e.atUs - prev) / 1e6);
        prev = e.atUs;
    }
    // A step is noticed at a pass, so it can be late but never early. 15 ms of slack covers a 10.2
    // ms link transaction falling in between plus a few passes.
    auto near = [](double gap, double want) { return gap > want && gap < want + 0.015; };
    EXPECT_TRUE(near(gaps[0], 0.5)) << gaps[0];
    for (int i = 1; i <= 14; ++i)
        EXPECT_TRUE(near(gaps[i], 0.1)) << "step " << i << ": " << gaps[i];
    // Gap 0 is the long press itself and 1 to 14 are the slow steps, so the fast ones start at
    // index 15.
    for (size_t i = 15; i < gaps.size(); ++i)
        EXPECT_TRUE(near(gaps[i], 0.02)) << "step " << i << ": " << gaps[i];
}

TEST_F(KeyThreadBench, StartUpWindowGivesNoEventsAndTurnsOnDebugOrTheHiddenEntryAfterSevenPasses) {
    struct Case {
        const char* legend;
        std::vector<int> keys;
        int passes;
        uint8_t debug, unlock;
    } cases[] = {
        {"4, 5 and 6 for seven passes", {4, 5, 6}, 7, 1, 0},
        {"4, 5 and 6 for six passes", {4, 5, 6}, 6, 0, 0},
        {"3 and 4 for seven passes", {3, 4}, 7, 0, 1},
        {"3, 4, 5 and 6 count as the first", {3, 4, 5, 6}, 20, 1, 0},
        {"4 and 5 alone do nothing", {4, 5}, 20, 0, 0},
    };
    for (const Case& c : cases) {
        works->enableDebug = 0;
        works->menuUnlock = 0;
        events.clear();
        // Non-zero means the start-up window is open. It stays open from case to case here, and
        // `TearDown` closes it.
        __atomic_store_n(&startInitThread, 1, __ATOMIC_SEQ_CST);
        for (int k : c.keys)
            key(k, true);
        passes(c.passes);
        for (int k : c.keys)
            key(k, false);
        passes(2);
        EXPECT_EQ(works->enableDebug.load(), c.debug) << c.legend;
        EXPECT_EQ(works->menuUnlock.load(), c.unlock) << c.legend;
        EXPECT_TRUE(events.empty()) << c.legend;
    }
    // A combination let go in between starts counting again.
    works->enableDebug = 0;
    for (int k : {4, 5, 6})
        key(k, true);
    // 4 passes before the gap and 6 after it would make 10 if the count carried over, enough to
    // pass the threshold of seven. Nothing may happen until the seventh pass in a row.
    passes(4);
    key(6, false);
    pass();
    key(6, true);
    passes(6);
    EXPECT_EQ(works->enableDebug.load(), 0);
    pass();
    EXPECT_EQ(works->enableDebug.load(), 1);
}

TEST_F(KeyThreadBench, KeysHeldThroughTheStartUpWindowGiveNoEventsUntilLetGoAndThenWorkAgain) {
    settleLink();
    struct Case {
        const char* legend;
        std::vector<int> keys;     // held through the window
        std::vector<int> letGoAt;  // ms after the window ends, one for each key
    } cases[] = {
        {"3 and 4 let go together", {3, 4}, {300, 300}},
        {"3 let go first, 4 a second later", {3, 4}, {100, 1100}},
        {"4, 5 and 6 one by one, 6 after its long-press time", {4, 5, 6}, {50, 400, 2000}},
    };
    for (const Case& c : cases) {
        events.clear();
        __atomic_store_n(&startInitThread, 1, __ATOMIC_SEQ_CST);
        for (int k : c.keys)
            key(k, true);
        // Longer than the seven passes a combination needs, so the keys are still down after it
        // has been recognised.
        passes(10);
        __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);
        const int64_t end = clockUs;
        // `t` counts pauses, not clock time: 1250 passes, which last a little over 2.5 s with the
        // transactions. The latest release, at 2000 ms, therefore still has about half a second in
        // which a stray event would be caught.
        for (int64_t t = 0; t < 2500'000; t += kPassUs) {
            for (size_t i = 0; i < c.keys.size(); ++i)
                if (clockUs - end >= int64_t(c.letGoAt[i]) * 1000)
                    key(c.keys[i], false);
            pass();
        }
        EXPECT_TRUE(events.empty()) << c.legend << ": " << events.size() << " events, the first of key "
                                    << (events.empty() ? 0 : events[0].key);
        // Once let go, each key of the combination is an ordinary key again.
        for (int k : c.keys) {
            events.clear();
            key(k, true);
            runForUs(100'000);
            key(k, false);
            runForUs(100'000);
            ASSERT_EQ(eventsOf(k).size(), 1u) << c.legend << ", key " << k;
            EXPECT_EQ(eventsOf(k)[0].mask, 0) << c.legend << ", key " << k;
        }
    }
}

// --- power off ----------------------------------------------------------------------------------

TEST_F(KeyThreadBench, PowerOffFollowsTheReleaseOfKey1AndRepeatsTheCommandEvery1Point5Seconds) {
    settleLink();
    longKey1StartsPowerOff = true;
    key(1, true);
    // The hold has to outlast `TIME_LONG_PRESS`, or the handler never sets state 1. The state must
    // then stay at 1 for as long as the key is down.
    runForUs(1'500'000);
    EXPECT_EQ(works->shutdownState.load(), 1) << "still held: waiting for the release";
    clearReceived();
    key(1, false);
    int64_t releasedAt = clockUs;
    // Six passes are the debounce of the release, and state 2 begins on the last of them.
    passes(6);
    EXPECT_EQ(works->shutdownState.load(), 2);
    int64_t twoAt = clockUs - kPassUs;
    // The time limit ends the loop if state 3 never comes, so the test fails instead of hanging.
    while (works->shutdownState.load() == 2 && clockUs - releasedAt < 2'000'000)
        pass();
    EXPECT_EQ(works->shutdownState.load(), 3);
    double toThree = double(clockUs - kPassUs - twoAt) / 1e6;
    EXPECT_GT(toThree, 0.3);
    EXPECT_LT(toThree, 0.32);
    EXPECT_TRUE(eventsOf(1).size() == 1 && eventsOf(1)[0].mask == 1) << "one long press, no short";

    int64_t threeAt = clockUs - kPassUs;
    runForUs(5'000'000);
    std::vector<int64_t> offAt;
    // `received` also holds the periodic reads, so the power-off commands are picked out together
    // with their times.
    for (size_t i = 0; i < received.size(); ++i)
        if (received[i] == 0x85)
            offAt.push_back(receivedAt[i]);
    ASSERT_GE(offAt.size(), 3u);
    // Each command waits up to one link period (201 passes) for its turn.
    EXPECT_GT(offAt[0] - threeAt, 1'500'000);
    // 2100 us a pass is the 2000 us pause plus room for the transaction: 10200 us spread over 201
    // passes is about 51 us each. The first command may thus come up to 1,942,100 us after state
    // 3.
    EXPECT_LT(offAt[0] - threeAt, 1'500'000 + 201 * 2100 + 20000);
    // Either command may have waited for its turn, so the distance can be off in both directions.
    EXPECT_NEAR(double(offAt[1] - offAt[0]), 1.5e6, 201 * 2100 + 20000);
    size_t lines = 0;
    for (const std::string& l : root.logLines())
        lines += l.find("SHUT DOWN> SEND TINY CMD") != std::string::npos;
    EXPECT_EQ(lines, offAt.size());
}

TEST_F(KeyThreadBench, ShutdownStateSetDirectlyWaits1Point5SecondsFromWhenTheThreadSeesIt) {
    settleLink();
    // Lets time go by before the state is set, so a delay counted from an earlier moment would end
    // too soon and be caught.
    runForUs(300'000);
    clearReceived();
    works->shutdownState = 3;
    int64_t setAt = clockUs;
    runForUs(1'400'000);
    // Both checks are needed: a flag of 0 could also mean that the command was queued and has
    // already gone out.
    EXPECT_EQ(tempflag_processextREMLOCOFF.load(), 0);
    EXPECT_TRUE(std::find(received.begin(), received.end(), 0x85) == received.end());
    // 2.4 s in total, beyond the 1.5 s delay plus a full link period of about 0.41 s, so the
    // command must have reached the model by now.
    runForUs(1'000'000);
    ASSERT_TRUE(std::find(received.begin(), received.end(), 0x85) != received.end());
    size_t i = size_t(std::find(received.begin(), received.end(), 0x85) - received.begin());
    EXPECT_GT(receivedAt[i] - setAt, 1'500'000);
}
