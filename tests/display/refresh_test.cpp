#include "display/refresh.h"

#include "app/startup.h"
#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/framebuffer.h"
#include "display/spectrum.h"
#include "display/text.h"
#include "errors/errors.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "screens/dispatcher.h"
#include "screens/pictures.h"
#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/lan.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

const Rgb kRed{255, 0, 0};
const Rgb kBlack{0, 0, 0};
constexpr uint8_t kBackground = 0x80; // a grey face, so red and black needles both show


class RefreshTest : public ::testing::Test {
  protected:
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    MemFb mem;
    ExtIoParams live{};
    pthread_mutex_t serMut = PTHREAD_MUTEX_INITIALIZER;
    TimerState st{};
    int64_t nowMs = 0;

    // A refresh pass may start the LAN status thread; it is joined before the next test.
    void TearDown() override { JoinLANinfo(); }
    void SetUp() override {
        InitGlobalVar(w.get());
        InitErrorTable(w.get());
        w->fb = &mem.fb;
        w->params = &live;
        w->serMut = &serMut;
        mem.fill(kBackground);
        divX = 16;
        divY = 10;
        xRangeStart = 0;
        xRangeEnd = 854;
        InitGrid(w.get());
        timerStateInit(&st);
        // What start-up leaves behind: the set-up commands sent, the default bank loaded (as a
        // bank in generic mode), the work picture shown.
        InitMicroCmd(w.get());
        LoadAllBankTable(w.get(), 0);
        w->lastActivity = 0;
        w->lanReadTime = 0;
        w->saveScreenIdx = 4;
        w->ModeWorkIdx = 0;
        w->freqAmpHz = 14070000;
        w->maxPower = '0';
        w->imageReload = 0;
        drainQueue();
    }

    // The first pass makes the band choice for the measured frequency; tests of other things
    // start after it, with its commands taken from the queue.
    void settleBand() {
        pass();
        drainQueue();
    }

    // One pass at monotonic time ms, then the clock moves on by stepMs.
    void passAt(int64_t ms) {
        nowMs = ms;
        timerPass(w.get(), &st, ms);
    }
    void pass(int64_t stepMs = 40) {
        passAt(nowMs);
        nowMs += stepMs;
    }

    std::vector<int> drainQueue() {
        std::vector<int> out;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            out.push_back(c);
        return out;
    }

    Rgb screenAt(int x, int y) const { return pixelOf(mem.fb, mem.fb.screen, x, y); }
    Rgb needleEndColour(int cx, int cy, float angle) const {
        NeedleEnd e = MeterNeedleEnd(cx, cy, angle);
        return screenAt(e.x, e.y);
    }
};

// --- meters -----------------------------------------------------------------------------------

struct NeedleCase {
    const char* legend;
    float value;
    int fullScale;
    int cx;
    int x, y;
};

TEST(MeterGeometry, NeedleEndPoints) {
    const NeedleCase cases[] = {
        {"forward 0 W", 0, 60, kFwdMeterX, 62, 125},
        {"forward 15 W", 15, 60, kFwdMeterX, 130, 87},
        {"forward half scale: upright", 30, 60, kFwdMeterX, 209, 74},
        {"forward 45 W", 45, 60, kFwdMeterX, 289, 87},
        {"forward full scale", 60, 60, kFwdMeterX, 357, 125},
        {"120 W meter at 60 W: upright", 60, 120, kFwdMeterX, 209, 74},
        {"120 W meter full scale", 120, 120, kFwdMeterX, 357, 125},
        {"second meter 0", 0, 60, kAuxMeterX, 442, 125},
        {"SWR 1.5: position 11", 11, 60, kAuxMeterX, 491, 95},
        {"SWR 1.75: position 15.5", 15.5f, 60, kAuxMeterX, 513, 87},
        {"second meter 25", 25, 60, kAuxMeterX, 563, 76},
        {"second meter full scale", 60, 60, kAuxMeterX, 737, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        NeedleEnd e = MeterNeedleEnd(c.cx, 260, MeterAngle(c.value, c.fullScale));
        EXPECT_EQ(e.x, c.x);
        EXPECT_EQ(e.y, c.y);
    }
    // The dial's constant is 3.141692653, not pi: 0 points 0.754006 rad left of upright.
    EXPECT_NEAR(MeterAngle(0, 60), 0.24 * 3.141692653, 1e-6);
    EXPECT_NEAR(MeterAngle(60, 60), -0.24 * 3.141692653, 1e-6);
}

TEST(MeterReadings, PowerTexts) {
    struct {
        float watts;
        int units;
        const char* text;
    } cases[] = {
        {75, 0, "75.0W"},  {0.5f, 0, "0.5W"},     {0, 0, "0.0W"},         {0, 1, "---dBm"},
        {1, 1, "30.0dBm"}, {0.001f, 1, "0.0dBm"}, {0.0005f, 1, "---dBm"}, {100, 1, "50.0dBm"},
    };
    for (const auto& c : cases) {
        char out[32];
        FormatPower(out, sizeof out, c.watts, c.units);
        EXPECT_STREQ(out, c.text) << c.watts << " W, units " << c.units;
    }
    EXPECT_FLOAT_EQ(ConvertW_to_dBm(1), 30);
    EXPECT_FLOAT_EQ(ConvertW_to_dBm(0.01f), 10);
}

struct MeterPassCase {
    const char* legend;
    int view;
    char maxPower;
    int fwdScale;
    float fwd, refl, swr, pwrIn;
    NeedleEnd fwdEnd, auxEnd;
};

TEST_F(RefreshTest, NeedlesFollowTheReadings) {
    const MeterPassCase cases[] = {
        {"75 W on the 60 W model: full scale", 1, '0', 60, 75, 15, 0, 0, {357, 125}, {510, 87}},
        {"SWR 1.75", 2, '0', 60, 15, 0, 1.75f, 0, {130, 87}, {513, 87}},
        {"SWR 150 is limited to 100", 2, '0', 60, 0, 0, 150, 0, {62, 125}, {737, 125}},
        {"SWR 0 without transmission", 2, '0', 60, 0, 0, 0, 0, {62, 125}, {442, 125}},
        {"input power", 3, '0', 60, 0, 0, 0, 45, {62, 125}, {669, 87}},
        {"120 W model at 90 W", 1, '1', 120, 90, 0, 0, 0, {289, 87}, {442, 125}},
        {"120 W model over full scale", 1, '1', 120, 150, 70, 0, 0, {357, 125}, {737, 125}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        mem.fill(kBackground);
        w->viewType = c.view;
        w->maxPower = c.maxPower;
        number_ofStep_meter_FWD = c.fwdScale;
        w->fwdPower = c.fwd;
        w->reflPower = c.refl;
        w->swr = c.swr;
        w->pwrIn = c.pwrIn;
        pass();
        NeedleEnd f = MeterNeedleEnd(kFwdMeterX, kFwdMeterY, w->fwdNeedleAngle.load());
        NeedleEnd a = MeterNeedleEnd(kAuxMeterX, kAuxMeterY, w->auxNeedleAngle.load());
        EXPECT_EQ(f.x, c.fwdEnd.x);
        EXPECT_EQ(f.y, c.fwdEnd.y);
        EXPECT_EQ(a.x, c.auxEnd.x);
        EXPECT_EQ(a.y, c.auxEnd.y);
        // drawn and shown: the end points and the pivots are red on the screen
        EXPECT_EQ(screenAt(c.fwdEnd.x, c.fwdEnd.y), kRed);
        EXPECT_EQ(screenAt(c.auxEnd.x, c.auxEnd.y), kRed);
        EXPECT_EQ(screenAt(kFwdMeterX - 1, kFwdMeterY), kRed);
        EXPECT_EQ(screenAt(kAuxMeterX + 1, kAuxMeterY), kRed);
    }
}

TEST_F(RefreshTest, ScreenZeroKeepsTheSecondNeedleWhereItWas) {
    w->viewType = 0;
    w->reflPower = 50;
    w->auxNeedleAngle = MeterAngle(20, 60);
    pass();
    EXPECT_FLOAT_EQ(w->auxNeedleAngle.load(), MeterAngle(20, 60));
    EXPECT_EQ(needleEndColour(kAuxMeterX, kAuxMeterY, MeterAngle(20, 60)), kRed);
}

TEST_F(RefreshTest, PeakFallsByStepsWhileHeldThenSinksTowardsTheReading) {
    w->enablePwrPeak = 1;
    w->viewType = 1;
    auto feed = [&](float v) {
        w->fwdPeakPower = v;
        w->reflPower = v;
        pass(40);
    };
    feed(10); // the first pass takes the reading as it is
    EXPECT_FLOAT_EQ(w->fwdPeak.load(), 10);
    std::vector<float> fwd, aux;
    feed(50);
    for (int i = 0; i < 6; ++i) {
        fwd.push_back(w->fwdPeak.load());
        aux.push_back(w->auxPeak.load());
        feed(10);
    }
    const std::vector<float> expected = {50, 50, 49, 49, 48, 48};
    EXPECT_EQ(fwd, expected);
    EXPECT_EQ(aux, expected);
    // the peak needle is black at the held value
    EXPECT_EQ(needleEndColour(kFwdMeterX, kFwdMeterY, MeterAngle(w->fwdPeak.load(), 60)), kBlack);
    EXPECT_EQ(needleEndColour(kAuxMeterX, kAuxMeterY, MeterAngle(w->auxPeak.load(), 60)), kBlack);

    while (w->fwdPeakHoldMs.load() > 0)
        feed(10);
    // once the hold is over: weighted mean (2 x peak + reading) / 3 on every pass
    for (int i = 0; i < 3; ++i) {
        float before = w->fwdPeak.load();
        feed(10);
        EXPECT_FLOAT_EQ(w->fwdPeak.load(), (2 * before + 10) / 3);
    }
}

TEST_F(RefreshTest, PeakNeverPointsPastFullScale) {
    w->enablePwrPeak = 1;
    w->fwdPower = 75;
    w->fwdPeakPower = 75;
    pass();
    pass();
    EXPECT_FLOAT_EQ(w->fwdPeak.load(), 60);
    EXPECT_FLOAT_EQ(w->fwdPeakAngle.load(), MeterAngle(60, 60));
}

class PeakHoldTest : public RefreshTest, public ::testing::WithParamInterface<int> {};

// The hold counts wall-clock time: 3 s, whether the passes come every 40 ms or every second.
TEST_P(PeakHoldTest, HoldLastsThreeSecondsWhateverThePassRate) {
    const int period = GetParam();
    PeakDecrement = 0; // keep the held value flat to see where the hold ends
    w->enablePwrPeak = 1;
    w->viewType = 3;
    w->fwdPeakPower = 10;
    w->pwrIn = 10;
    pass(period);
    w->fwdPeakPower = 50;
    w->pwrIn = 50;
    const int64_t peakAt = nowMs;
    pass(period);
    w->fwdPeakPower = 10;
    w->pwrIn = 10;
    while (nowMs - peakAt < 3000) {
        pass(period);
        ASSERT_FLOAT_EQ(w->fwdPeak.load(), 50) << "held at " << nowMs - period - peakAt << " ms";
        ASSERT_FLOAT_EQ(w->auxPeak.load(), 50);
    }
    pass(period); // the first pass at or after 3 s
    EXPECT_LT(w->fwdPeak.load(), 50);
    EXPECT_LT(w->auxPeak.load(), 50);
}

INSTANTIATE_TEST_SUITE_P(PassPeriods, PeakHoldTest, ::testing::Values(40, 125, 400, 1000));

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

// --- status line --------------------------------------------------------------------------------

class RefreshTextTest : public RefreshTest {
  protected:
    void SetUp() override {
        RefreshTest::SetUp();
        linkFonts(root);
        LoadFonts();
    }
    // Rows 0 .. 24 hold the status line and the device name and nothing else.
    void expectTopRows(const MemFb& ref) {
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 800; ++x) {
                const uint8_t* a = mem.fb.screen + size_t(y) * mem.fb.lineLength + size_t(x) * 4;
                const uint8_t* b = ref.fb.back + size_t(y) * ref.fb.lineLength + size_t(x) * 4;
                ASSERT_TRUE(a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) << "at " << x << "," << y;
            }
    }
};

TEST_F(RefreshTextTest, StatusLineEndsAt780) {
    snprintf(w->deviceName, sizeof w->deviceName, "%s", "IZ0ABC shack");
    struct {
        const char* legend;
        const char* lan;
        uint8_t swUpdate;
        uint8_t statusFlags;
        const char* text; // %s is the clock text the pass read; nullptr: no status line
    } cases[] = {
        {"address and clock", "192.168.1.20", 0, 0, "192.168.1.20 %s"},
        {"update available", "192.168.1.20", 1, 0, "SW UPDATE   192.168.1.20 %s"},
        {"no network: N...", "No LAN", 0, 0, "No LAN"},
        {"no network: .o...", "Connecting", 0, 0, "Connecting"},
        {"status page", "192.168.1.20", 0, 1, nullptr},
        {"other page flags keep the line", "192.168.1.20", 0, 2, "192.168.1.20 %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        snprintf(w->lanText, sizeof w->lanText, "%s", c.lan);
        w->swUpdateAvailable = c.swUpdate;
        w->statusFlags = c.statusFlags;
        pass();
        // The pass reads the clock itself: it must be a whole "YYYY-MM-DD hh:mm:ss" text.
        ASSERT_EQ(strlen(w->dateTimeText), 19u) << w->dateTimeText;
        MemFb ref;
        ref.fill(kBackground);
        if (c.text) {
            char expected[128];
            snprintf(expected, sizeof expected, c.text, w->dateTimeText);
            putString(6, 780 - getStringSpace(6, expected), 17, expected, 255, 255, 255, &ref.fb);
        }
        putString(6, 25, 17, "IZ0ABC shack", 255, 255, 255, &ref.fb);
        expectTopRows(ref);
    }
}

// Labels and readings of the meter screens: the readings show the unlimited values while the
// needles stop at full scale (all needles point right here, clear of the texts).
TEST_F(RefreshTextTest, MeterLabelsAndUnlimitedReadings) {
    struct Text {
        int x, y;
        const char* text;
    };
    struct {
        const char* legend;
        int view;
        int units;
        Text label, reading;
    } cases[] = {
        {"reflected", 1, 0, {535, 160, "REFLECTED"}, {565, 180, "75.0W"}},
        {"SWR limited to 100", 2, 0, {570, 160, "SWR"}, {580, 180, "100.0"}},
        {"input power", 3, 0, {560, 160, "PWR IN"}, {570, 180, "75.0W"}},
        {"input power in dBm", 3, 1, {560, 160, "PWR IN"}, {570, 180, "48.8dBm"}},
    };
    w->fwdPower = 75; // 60 W model: the needle at full scale, the reading 75.0W
    w->reflPower = 75;
    w->pwrIn = 75;
    w->swr = 150;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        w->viewType = c.view;
        w->powerUnits = c.units;
        pass();
        MemFb ref;
        ref.fill(kBackground);
        putString(8, 155, 160, "FORWARD", 0, 0, 0, &ref.fb);
        putString(8, 180, 180, c.units ? "48.8dBm" : "75.0W", 0, 0, 0, &ref.fb);
        putString(8, c.label.x, c.label.y, c.label.text, 0, 0, 0, &ref.fb);
        putString(8, c.reading.x, c.reading.y, c.reading.text, 0, 0, 0, &ref.fb);
        for (int y = 135; y < 195; ++y)
            for (int x : {140, 520}) // the forward and the second meter's text blocks
                for (int dx = 0; dx < 140; ++dx)
                    ASSERT_EQ(screenAt(x + dx, y), pixelOf(ref.fb, ref.fb.back, x + dx, y))
                        << "at " << x + dx << "," << y;
    }
}

} // namespace
