/*
 * Checks the meter and status line drawing of the refresh pass. The geometry and text helpers are
 * tested alone first. The later tests set readings in the shared Works object, run a pass on a
 * simulated clock, then look at the angles and peaks it stored and at the pixels it drew. The text
 * tests draw the expected picture into a second in-memory framebuffer with the same putString
 * calls and compare the pixels. Peak tests depend on the order of passes, since each pass starts
 * from the peak the previous one left.
 */
#include "display/refresh.h"

#include "app/refreshloop_fixture.h"
#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// --- meters -----------------------------------------------------------------------------------

struct NeedleCase {
    const char* legend;
    // Position on the dial's scale, not always the reading itself: SWR 1.5 sits at position 11 and
    // SWR 1.75 at 15.5.
    float value;
    int fullScale;
    int cx;
    // Expected pixel of the needle's tip.
    int x, y;
};

TEST(MeterGeometry, NeedleEndPoints) {
    // The tip moves on an ellipse. On the forward meter the upright tip is 186 rows above the
    // pivot row 260, and the tip at 0 is 135 rows above it and 147 columns to the left. Value and
    // full scale count only as a ratio, so 60 of 120 gives the same tip as 30 of 60.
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
        // 0 asks for watts, 1 for dBm.
        int units;
        const char* text;
    } cases[] = {
        {75, 0, "75.0W"},  {0.5f, 0, "0.5W"},     {0, 0, "0.0W"},         {0, 1, "---dBm"},
        {1, 1, "30.0dBm"}, {0.001f, 1, "0.0dBm"}, {0.0005f, 1, "---dBm"}, {100, 1, "50.0dBm"},
    };
    // dBm is 10 x log10(watts x 1000), so 1 W gives 30 and 0.001 W gives 0.0. Below that the text
    // is dashes: 0.0005 W would be about -3 dBm, and 0 W has no logarithm.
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
    // Chooses what the second meter shows: 1 reflected power, 2 SWR, 3 input power.
    int view;
    // '0' is the 60 W model, '1' the 120 W model.
    char maxPower;
    int fwdScale;
    float fwd, refl, swr, pwrIn;
    NeedleEnd fwdEnd, auxEnd;
};

TEST_F(RefreshTest, NeedlesFollowTheReadings) {
    // The second meter keeps its scale of 60 on the 120 W model too: 70 W reflected ends at full
    // scale there, while 90 W forward stands at three quarters of 120.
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
        // The forward scale lives outside Works, so each case sets it to match maxPower.
        number_ofStep_meter_FWD = c.fwdScale;
        w->fwdPower = c.fwd;
        w->reflPower = c.refl;
        w->swr = c.swr;
        w->pwrIn = c.pwrIn;
        pass();
        // The tips are worked out again from the angles the pass stored; the colour checks below
        // then show that the needles were really drawn there.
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
    // A reading that would move the needle to 50 if the pass used it on this screen.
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
    // Each value is noted before the next feed, so the first entry is the peak right after the 50.
    // At 40 ms a pass the held peak loses 1 on every second pass.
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
        // The starting value depends on how far the peak fell during the hold, so each step is
        // checked against the one before. A peak of 40 would go to 30, then to 23.33.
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
    // The stored peak itself is limited, not just its angle.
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
    // A pass runs at the current nowMs and advances it afterwards, so this is the time of the pass
    // that sees the 50.
    const int64_t peakAt = nowMs;
    pass(period);
    w->fwdPeakPower = 10;
    w->pwrIn = 10;
    // With a period of 400 the passes up to 2800 ms must still hold, and the one after the loop
    // runs at 3200 ms. The other periods divide 3000, so their last pass falls exactly on 3 s and
    // must already let go.
    while (nowMs - peakAt < 3000) {
        pass(period);
        ASSERT_FLOAT_EQ(w->fwdPeak.load(), 50) << "held at " << nowMs - period - peakAt << " ms";
        ASSERT_FLOAT_EQ(w->auxPeak.load(), 50);
    }
    pass(period); // the first pass at or after 3 s
    // The first pass after the hold takes the weighted mean, (2 x 50 + 10) / 3 = 36.7.
    EXPECT_LT(w->fwdPeak.load(), 50);
    EXPECT_LT(w->auxPeak.load(), 50);
}

INSTANTIATE_TEST_SUITE_P(PassPeriods, PeakHoldTest, ::testing::Values(40, 125, 400, 1000));

// --- status line --------------------------------------------------------------------------------

class RefreshTextTest : public RefreshTest {
  protected:
    void SetUp() override {
        RefreshTest::SetUp();
        // The fonts are linked into the test's root before they are loaded.
        linkFonts(root);
        LoadFonts();
    }
    // Rows 0 .. 24 hold the status line and the device name and nothing else.
    void expectTopRows(const MemFb& ref) {
        // The reference is read from its back buffer because it is drawn but never realized; the
        // tested side is read from the screen. Only the three colour bytes count, not the fourth.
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
    // Expected text is built after the pass, since only then is the clock text it used known. The
    // texts without %s leave the clock out.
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
            // Starting at 780 minus the text's width keeps the right end fixed while the length
            // changes.
            putString(6, 780 - getStringSpace(6, expected), 17, expected, 255, 255, 255, &ref.fb);
        }
        // The device name is expected in every case, also where the status line is hidden.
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
    // SWR is the exception among the readings: its text is limited as well, so 150 shows as 100.0.
    // The 75 W values are written in full, in dBm as 10 x log10(75000) = 48.75, rounded to 48.8.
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
        // Compares only columns 140 to 279 and 520 to 659 in rows 135 to 194, because the
        // reference holds no needles.
        for (int y = 135; y < 195; ++y)
            for (int x : {140, 520}) // the forward and the second meter's text blocks
                for (int dx = 0; dx < 140; ++dx)
                    ASSERT_EQ(screenAt(x + dx, y), pixelOf(ref.fb, ref.fb.back, x + dx, y))
                        << "at " << x + dx << "," << y;
    }
}

} // namespace
