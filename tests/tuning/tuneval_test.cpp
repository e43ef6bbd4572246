/*
 * Checks how a tune is started, refused and stopped, judged by the commands left in the linear's
 * queue and by the flags in Works. The tests start no link thread, so queued commands stay put
 * until drain() takes them out. Each test gets a fresh Works, initialised before the setup record
 * is attached and errorMute cleared.
 */
#include "tuning/tuneval.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/cmdqueue.h"
#include "settings/setup.h"
#include "support/testsupport.h"
#include "tuning/autotune.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct TuneValTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override {
        InitGlobalVar(w.get());
        w->setup = &setup;
        InitErrorTable(w.get());
        w->errorMute = 0;
    }
    // Pops until a negative value reports an empty queue, so a later call returns only what was
    // queued since.
    std::vector<int> drain() {
        std::vector<int> out;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            out.push_back(c);
        return out;
    }
};

TEST_F(TuneValTest, StartQueuesTheTuneSettingsInOrder) {
    struct Case {
        uint8_t status0, fine;
        std::vector<int> cmds;
        int step;
    } cases[] = {
        {0, 0, {LIN_PROT_ON, LIN_ATT_TUNE, LIN_THRESHOLDS, LIN_CLEAR_PROT, LIN_PROT_OFF}, 400},
        {1, 1, {LIN_PROT_ON, LIN_ANT_IN, LIN_ATT_TUNE, LIN_THRESHOLDS, LIN_CLEAR_PROT, LIN_PROT_OFF}, 200},
    };
    for (auto& k : cases) {
        // The first pass leaves tuneRunning at 1 and thrPwinAdc at 4095; without this reset the
        // second pass could succeed on leftovers.
        w->tuneRunning = 0;
        w->antennaIn = 2;
        w->thrPwinAdc = 1234;
        w->ampStatus0 = k.status0;
        w->fineTuneOk = k.fine;
        StartAutotune(w.get());
        EXPECT_EQ(drain(), k.cmds);
        EXPECT_EQ(w->tuneStep.load(), k.step);
        EXPECT_EQ(w->tuneRunning.load(), 1);
        EXPECT_EQ(w->cmdQueueUrgent.load(), 1);
        EXPECT_EQ(w->thrPwinAdc.load(), 4095);
        EXPECT_EQ(w->antennaIn.load(), k.status0 ? 0 : 2);
    }
}

TEST_F(TuneValTest, NoTuneWhileTheTunerIsBypassed) {
    w->tuneBypass = 1;
    StartAutotune(w.get());
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(w->tuneRunning.load(), 0);
    EXPECT_EQ(w->tuneTxFlags.load() & 0x08, 0x08);
}

TEST_F(TuneValTest, TuneKey) {
    w->autoTuneMode = 0; // automatic tuning off
    GoTune(w.get());
    EXPECT_EQ(w->tuneRunning.load(), 0);
    EXPECT_EQ(w->uiFlags.load() & 0x20, 0x20);

    w->tuneEnabled = 0x80; // no tuner installed: not even the message
    w->uiFlags = 0;
    w->autoTuneMode = 1;
    GoTune(w.get());
    EXPECT_EQ(w->uiFlags.load(), 0);
    EXPECT_EQ(w->tuneRunning.load(), 0);

    w->tuneEnabled = 0;
    w->ModeWorkIdx = 1;
    // Preset so that the exact comparison also proves this bit is dropped: keeping it would give
    // 0x50, not 0x10.
    w->tuneTxFlags = 0x40;
    GoTune(w.get());
    EXPECT_EQ(w->tuneRunning.load(), 1);
    EXPECT_EQ(w->tuneTxFlags.load(), 0x10); // carrier request for the EXT IO link
    // Discards the start commands, so the check after the second press sees only those of the
    // stop.
    drain();

    // a second press stops the search and does not start another
    tunePause = [](int) {};
    GoTune(w.get());
    EXPECT_EQ(w->tuneRunning.load(), 0);
    EXPECT_EQ(drain(), (std::vector<int>{LIN_ATT, LIN_THRESHOLDS}));
    // The pause hook outlives the fixture, so the real sleep must be restored for later tests.
    tunePause = platSleepMs;
}

} // namespace
