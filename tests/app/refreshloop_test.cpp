// The refresh loop's follow-ups on each pass: the timers, the screen saver and the transmit
// screen, the band follow-up and the transceiver's frequency, the tune-on-transmit handshake.
#include "app/refreshloop.h"

#include "app/refreshloop_fixture.h"
#include "core/works.h"
#include "display/display_fixtures.h"
#include "errors/errors.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "screens/pictures.h"
#include "services/cmdqueue.h"
#include "settings/lan.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// --- timers -------------------------------------------------------------------------------------

TEST_F(RefreshTest, CommunicationHoldOffCountsDownInWallClockTime) {
    w->commErrorHoldMs = 2000;
    passAt(1000); // the first pass only starts the count
    EXPECT_EQ(w->commErrorHoldMs.load(), 2000);
    passAt(2500);
    EXPECT_EQ(w->commErrorHoldMs.load(), 500);
    passAt(2540);
    EXPECT_EQ(w->commErrorHoldMs.load(), 460);
    passAt(9000);
    EXPECT_EQ(w->commErrorHoldMs.load(), 0) << "not below 0";
    passAt(9040);
    EXPECT_EQ(w->commErrorHoldMs.load(), 0);
}

TEST_F(RefreshTest, TemperatureLogIntervalIsFiveSeconds) {
    w->enableLogTemp = 1;
    w->tempLogReset = 1; // the log was started at the first transmission
    passAt(0);
    passAt(4999);
    EXPECT_DOUBLE_EQ(w->tempLogMs.load(), 4999);
    passAt(5000);
    EXPECT_DOUBLE_EQ(w->tempLogMs.load(), 0) << "a line is due";

    w->tempLogReset = 0; // not started yet
    passAt(9000);
    EXPECT_DOUBLE_EQ(w->tempLogMs.load(), 0);
    w->tempLogReset = 1;
    w->enableLogTemp = 0;
    passAt(12000);
    EXPECT_DOUBLE_EQ(w->tempLogMs.load(), 0);
}

// --- screen saver and transmit screen -------------------------------------------------------------

TEST_F(RefreshTest, ScreenSaverStartsAfterTheChosenDelay) {
    struct {
        const char* legend;
        int idx;
        time_t idleSec;
        bool on;
    } cases[] = {
        {"60 min: a second short", 4, 3599, false},
        {"60 min", 4, 3600, true},
        {"1 min: a second short", 5, 59, false},
        {"1 min", 5, 60, true},
        {"5 min", 0, 300, true},
        {"30 min: 29 min", 3, 29 * 60 + 59, false},
        {"an index the menu does not offer", 6, 100 * 3600, false},
    };
    w->fwdPower = 45;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        mem.fill(kBackground);
        w->screenSaverOn = 0;
        w->saveScreenIdx = c.idx;
        w->lastActivity = nowMs;
        timerPass(w.get(), &st, nowMs += c.idleSec * 1000);
        EXPECT_EQ(w->screenSaverOn.load(), c.on ? 1 : 0);
        // while the saver is on no live content is drawn
        EXPECT_EQ(screenAt(289, 87) == kRed, !c.on);
    }
    // A started firmware update keeps its instruction on the screen however long it takes.
    w->screenSaverOn = 0;
    w->saveScreenIdx = 5;
    w->serviceFlags = 0x04;
    w->lastActivity = nowMs;
    timerPass(w.get(), &st, nowMs += 3600 * 1000);
    EXPECT_EQ(w->screenSaverOn.load(), 0);
}

// The wall clock set a day back or forward (by hand, by time sync) neither stalls nor fires the
// saver's time-out and the two minutes of the network information; the clock text follows the
// wall clock, with the saver on as well.
TEST_F(RefreshTest, AClockStepOfADayLeavesTheSaverAndTheNetworkInformationOnTime) {
    settleBand();
    timerStateInit(&st); // from here on the passes run on the program's own clock
    auto passNow = [&] { timerPass(w.get(), &st, platMonotonicMs()); };
    auto date = [](time_t t) {
        tm local{};
        localtime_r(&t, &local);
        char text[40];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    w->saveScreenIdx = 5; // one minute
    for (int64_t step : {-86400, 86400}) {
        SCOPED_TRACE(step);
        DisattivoScreenSave(w.get()); // a key press
        StartThreadLANinfo(w.get());  // a read of the network information, as at start-up
        JoinLANinfo();
        const int64_t readAt = w->lanReadTime.load();
        platHostStepWallClock(step);
        passNow();
        EXPECT_EQ(w->screenSaverOn.load(), 0) << "the saver does not start at once";
        platHostPassTime(59000);
        passNow();
        EXPECT_EQ(w->screenSaverOn.load(), 0);
        platHostPassTime(1500);
        const time_t before = platWallClock();
        passNow();
        const time_t after = platWallClock();
        EXPECT_EQ(w->screenSaverOn.load(), 1) << "a minute after the key";
        const std::string shown = w->dateTimeText;
        EXPECT_TRUE(shown == date(before) || shown == date(after)) << shown << " for " << date(before);
        JoinLANinfo();
        EXPECT_EQ(w->lanReadTime.load(), readAt) << "not read again before two minutes";
        platHostPassTime(60000);
        passNow();
        JoinLANinfo();
        EXPECT_GE(w->lanReadTime.load(), readAt + 120000) << "read again after two minutes";
        const int64_t readAgain = w->lanReadTime.load();
        passNow();
        JoinLANinfo();
        EXPECT_EQ(w->lanReadTime.load(), readAgain) << "and then not at once again";
    }
}

TEST_F(RefreshTest, ScreenSaverShowsTheStartPictureOfTheModel) {
    settleBand();
    w->lastActivity = 0; // the wake-up of that pass read the real clock, not the test's
    for (char model : {'0', '1'}) {
        w->screenSaverOn = 0;
        w->maxPower = model;
        w->saveScreenIdx = 5;
        timerPass(w.get(), &st, nowMs = 61000 + 40 * model);
        EXPECT_STREQ(w->imageName, model == '1' ? "start120" : "start");
    }
    // it stays on: the next passes draw no meters either
    w->fwdPower = 45;
    timerPass(w.get(), &st, nowMs = 62000);
    EXPECT_EQ(w->screenSaverOn.load(), 1);
    EXPECT_NE(screenAt(289, 87), kRed);
}

TEST_F(RefreshTest, TransmitScreenIsShownAndRestored) {
    w->viewTX = 4;
    w->viewType = 2;
    pass();
    EXPECT_EQ(w->viewType.load(), 2);

    w->ampStatus1 = 0x01;
    pass();
    EXPECT_EQ(w->viewType.load(), 4);
    EXPECT_EQ(w->savedViewType.load(), 2);
    pass();
    EXPECT_EQ(w->viewType.load(), 4);
    EXPECT_EQ(w->savedViewType.load(), 2);

    w->ampStatus1 = 0x00;
    pass();
    EXPECT_EQ(w->viewType.load(), 2);
    EXPECT_EQ(w->savedViewType.load(), -1);
}

TEST_F(RefreshTest, WithoutATransmitScreenTheViewNeverChanges) {
    w->viewTX = 0;
    w->viewType = 3;
    for (uint8_t s : {0x01, 0x01, 0x00}) {
        w->ampStatus1 = s;
        pass();
        EXPECT_EQ(w->viewType.load(), 3);
        EXPECT_EQ(w->savedViewType.load(), -1);
    }
}

TEST_F(RefreshTest, PortErrorRestartResetsTheMenu) {
    w->portErrorThread = -1;
    w->menuPage = 4;
    pass();
    EXPECT_EQ(w->menuPage.load(), 0);
    EXPECT_EQ(w->portErrorThread.load(), 0);
}

// --- frequency and band follow-up ---------------------------------------------------------------

TEST_F(RefreshTest, BandFollowUpQueuesTheFrequencyOncePerChange) {
    w->ModeWorkIdx = 2;
    w->lastFreqHz = 14070000;
    w->freqCatHz = 7050000;
    w->fineTuneOk = 1;
    pass();
    EXPECT_EQ(w->freqHz.load(), 7050000);
    // The default bank bypasses the tuner on every band; the amplifier already stands by.
    EXPECT_EQ(drainQueue(), (std::vector<int>{LIN_FREQ, LIN_TUNER_BYPASS0}));
    EXPECT_EQ(w->forceBandUpdate.load(), 3) << "40 m";
    EXPECT_EQ(w->lastFreqHz.load(), 7050000);
    EXPECT_EQ(w->fineTuneOk.load(), 0);
    pass();
    EXPECT_TRUE(drainQueue().empty()) << "same frequency";

    // not while the amplifier transmits; on the first pass after it
    w->ampStatus1 = 0x01;
    w->freqCatHz = 3600000;
    pass();
    EXPECT_TRUE(drainQueue().empty());
    EXPECT_EQ(w->lastFreqHz.load(), 7050000);
    w->ampStatus1 = 0x00;
    pass();
    EXPECT_EQ(drainQueue(), (std::vector<int>{LIN_FREQ, LIN_TUNER_BYPASS0}));
    EXPECT_EQ(w->lastFreqHz.load(), 3600000);

    // a bank load asks for the band choice again at the same frequency
    w->forceBandUpdate = -1;
    pass();
    EXPECT_EQ(drainQueue(), (std::vector<int>{LIN_FREQ, LIN_TUNER_BYPASS0}));
    EXPECT_EQ(w->forceBandUpdate.load(), 1) << "settled on 80 m";
    pass();
    EXPECT_TRUE(drainQueue().empty());

    // outside every band only the frequency goes out, and the choice settles too
    w->freqCatHz = 12000000;
    pass();
    EXPECT_EQ(drainQueue(), std::vector<int>{LIN_FREQ});
    EXPECT_EQ(w->forceBandUpdate.load(), 100);
    pass();
    EXPECT_TRUE(drainQueue().empty());
}

TEST_F(RefreshTest, GenericModeTakesTheMeasuredFrequencyWithoutACommand) {
    w->ModeWorkIdx = 0;
    w->freqAmpHz = 21200000;
    w->antennaIn = 2;
    pass();
    EXPECT_EQ(w->freqHz.load(), 21200000);
    EXPECT_EQ(w->lastFreqHz.load(), 21200000);
    EXPECT_EQ(drainQueue(), (std::vector<int>{LIN_ANT_IN, LIN_TUNER_BYPASS0}))
        << "antenna input back to 0, no frequency command";
    EXPECT_EQ(w->antennaIn.load(), 0);
}

TEST_F(RefreshTest, CatModeResetsTheAntennaInput) {
    w->ModeWorkIdx = 2;
    w->freqCatHz = 14070000;
    w->lastFreqHz = 14070000;
    settleBand();
    w->antennaIn = 1;
    pass();
    EXPECT_EQ(drainQueue(), std::vector<int>{LIN_ANT_IN});
    EXPECT_EQ(w->antennaIn.load(), 0);
    pass();
    EXPECT_TRUE(drainQueue().empty());
}

class ExtIoRefreshTest : public RefreshTest {
  protected:
    void SetUp() override {
        RefreshTest::SetUp();
        w->ModeWorkIdx = 1;
        live.curFreqHz = 14070000;
        w->lastFreqHz = 14070000;
    }
};

TEST_F(ExtIoRefreshTest, FrequencyAndAntennaInputComeFromTheTransceiver) {
    live.curFreqHz = 28500000;
    live.antIn = 1;
    pass();
    EXPECT_EQ(w->freqHz.load(), 28500000);
    EXPECT_EQ(drainQueue(), (std::vector<int>{LIN_FREQ, LIN_TUNER_BYPASS0, LIN_ANT_IN}));
    EXPECT_EQ(w->antennaIn.load(), 1);

    // while the amplifier transmits the frequency and antenna input hold
    w->ampStatus1 = 0x01;
    live.curFreqHz = 28600000;
    live.antIn = 0;
    pass();
    EXPECT_EQ(w->freqHz.load(), 28500000);
    EXPECT_TRUE(drainQueue().empty());

    // while the transceiver transmits the antenna input holds too
    w->ampStatus1 = 0x00;
    live.bixTx = 1;
    pass();
    EXPECT_EQ(w->bixTransmitting.load(), 1);
    EXPECT_EQ(w->antennaIn.load(), 1);
    live.bixTx = 0;
    pass();
    EXPECT_EQ(w->bixTransmitting.load(), 0);
    EXPECT_EQ(w->antennaIn.load(), 0);
}

TEST_F(ExtIoRefreshTest, BusyRecordKeepsThePreviousCopy) {
    live.curFreqHz = 7100000;
    pass();
    ASSERT_EQ(w->freqHz.load(), 7100000);
    pthread_mutex_lock(&serMut);
    live.curFreqHz = 10120000;
    pass();
    pthread_mutex_unlock(&serMut);
    EXPECT_EQ(w->freqHz.load(), 7100000);
    pass();
    EXPECT_EQ(w->freqHz.load(), 10120000);
}

TEST_F(ExtIoRefreshTest, PttOutResetIsAskedOnceASecond) {
    live.pttOut = 1;
    w->tunePttOut = 0x01;
    passAt(10000);
    EXPECT_EQ(w->tunePttOut.load(), 0x03);
    w->tunePttOut = 0x01; // the link has sent "PT00;"
    passAt(10400);
    passAt(10960);
    EXPECT_EQ(w->tunePttOut.load(), 0x01) << "same second";
    passAt(11000);
    EXPECT_EQ(w->tunePttOut.load(), 0x03);

    w->tunePttOut = 0x00; // not enabled
    passAt(12000);
    EXPECT_EQ(w->tunePttOut.load(), 0x00);
}

// --- tune-on-transmit handshake ----------------------------------------------------------------

class TuneHandshakeTest : public ExtIoRefreshTest {
  protected:
    void SetUp() override {
        ExtIoRefreshTest::SetUp();
        w->autoTuneMode = 0x01;
        w->errorMute = 0; // errors are listed once the amplifier has answered
    }
    uint8_t flags() const { return w->tuneTxFlags.load(); }
};

TEST_F(TuneHandshakeTest, TransmissionStartsATuneAfterTheHoldOff) {
    live.bixTx = 1;
    w->bixTxHoldoff = 2;
    pass();
    EXPECT_EQ(w->bixTxHoldoff.load(), 1);
    EXPECT_EQ(flags(), 0);
    pass();
    EXPECT_EQ(w->bixTxHoldoff.load(), 0);
    EXPECT_EQ(flags(), 0);
    pass();
    EXPECT_EQ(flags(), 0x02);
}

TEST_F(TuneHandshakeTest, NoTuneWhileATransmitRequestIsPending) {
    live.bixTx = 1;
    w->bixTxRequest = 0x01;
    pass();
    pass();
    EXPECT_EQ(flags(), 0);
}

TEST_F(TuneHandshakeTest, NoHandshakeWithoutAutomaticTuning) {
    w->autoTuneMode = 0;
    live.bixTx = 1;
    pass();
    EXPECT_EQ(flags(), 0);
}

TEST_F(TuneHandshakeTest, ReceiveSentStateIsHeldTwelvePasses) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first tune" : "the counters start again");
        w->tuneTxFlags = 0x02 | 0x08;
        for (int i = 0; i < 12; ++i) {
            pass();
            ASSERT_EQ(flags(), 0x0A) << "pass " << i + 1;
        }
        pass();
        EXPECT_EQ(flags(), 0);
    }
}

TEST_F(TuneHandshakeTest, PanelTuneRequestWaitsForTheQueueThenAsksForACarrier) {
    w->tuneTxFlags = 0x10;
    IncPNTIn_CMDLinear(w.get(), LIN_STATUS);
    pass();
    EXPECT_EQ(flags(), 0x10) << "a command is still queued";
    drainQueue();
    pass();
    EXPECT_EQ(flags(), 0x30);

    // the link has sent the carrier request; the transceiver answers by transmitting
    w->tuneTxFlags = 0x50;
    live.bixTx = 1;
    pass();
    EXPECT_EQ(flags(), 0x50);
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_BIX_ABORT), 0);
}

TEST_F(TuneHandshakeTest, CarrierRequestGivesUpAfterThirtyOnePasses) {
    settleBand();
    w->tuneTxFlags = 0x10;
    pass();
    ASSERT_EQ(flags(), 0x30);
    w->tuneTxFlags = 0x50; // carrier request sent, no transmission follows
    for (int i = 0; i < 31; ++i) {
        pass();
        ASSERT_EQ(flags(), 0x50) << "pass " << i + 1;
    }
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_BIX_ABORT), 0);
    pass();
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_BIX_ABORT), 1);
    // the ended tune asks for RX (0x04) like any other end of a tune
    EXPECT_EQ(flags(), 0x04);
}

} // namespace
