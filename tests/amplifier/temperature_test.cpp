/*
 * Checks how temperatures turn into queued fan, attenuator, bypass and protection commands, with
 * no link thread running. Each step sets its input, calls searchPercentVentola or
 * GestTemperatureFunction, and drains the queue to see what was asked for. The steps build on each
 * other: the fan logic compares with the last percentage in fanPercentPrev and waits while
 * fanCmdPending is set, so a test calls sent() where the link would have sent the command.
 */
#include "amplifier/temperature.h"

#include "core/works.h"
#include "errors/errors.h"
#include "services/cmdqueue.h"
#include "settings/calibration.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct TemperatureTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    FanRow curve[3] = {{45.0f, 70}, {50.0f, 80}, {55.0f, 100}};

    void SetUp() override {
        InitGlobalVar(w.get());
        InitErrorTable(w.get());
        w->fanTable = curve;
        w->fanRows = 3;
        w->FANmode = 0;
        w->initDone = 1;
        w->errorMute = 0;
        // isteresi1 is the band of the protection alarm: raised above 70, it ends below 67.
        // isteresi2 is that of both fans: 80 % starts at 50 and is held down to 49.
        w->isteresi1 = 3;
        w->isteresi2 = 1;
        w->fanPercentPrev = 100; // after the set-up sequence
        w->cpuTemp = 40;
        w->gpuTemp = 40;
    }
    // The table belongs to the fixture and is destroyed before Works, so the pointer is cleared
    // first.
    void TearDown() override { w->fanTable = nullptr; }

    std::vector<int> drain() { return drainCommands(w.get()); }
    // The link sends the pending fan command.
    void sent() { w->fanCmdPending = 0; }
    void at(float t) {
        w->tempBoard = t;
        // The heatsink stays 5 degrees cooler, so the expected rows follow the board temperature.
        w->tempHeatsink = t - 5;
        searchPercentVentola(w.get());
    }
};

TEST_F(TemperatureTest, FanCurveWithHysteresisDownwards) {
    struct Step {
        float t;
        int requested; // -1: no command
    } steps[] = {
        {30, 70},   // below the first row: its percentage (a lower speed after cooling far enough)
        {47, -1},   // same speed
        {52, 80},   // higher: at once
        {49.5, -1}, // 80 % began at 50 C: not yet cooled by 1 C
        {48.9, 70}, // now
        {60, 100},  // above the last row
        {54.5, -1}, {53.9, 80},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.t);
        at(s.t);
        EXPECT_EQ(drain(), s.requested < 0 ? std::vector<int>{} : std::vector<int>{LIN_FAN});
        if (s.requested >= 0) {
            EXPECT_EQ(w->fanPercentPrev.load(), s.requested);
            EXPECT_EQ(w->fanCmdPending.load(), 1);
        }
        sent();
    }
    EXPECT_FLOAT_EQ(SearchTemperatureFromVentola(80, curve, 3), 50.0f);
    EXPECT_FLOAT_EQ(SearchTemperatureFromVentola(42, curve, 3), 0.0f);
}

TEST_F(TemperatureTest, OneFanCommandAtATimeAndNoneBeforeTheCountdownEnds) {
    w->initDone = 0;
    at(60);
    EXPECT_TRUE(drain().empty());
    w->initDone = 1;
    w->fanPercentPrev = 70;
    at(60);
    EXPECT_EQ(drain(), std::vector<int>{LIN_FAN});
    at(30); // still pending
    EXPECT_TRUE(drain().empty());
    // A full queue takes no command, and the request is not left pending for ever.
    sent();
    // A negative result means that the queue is full, which ends the loop.
    for (int i = 0; IncPNTIn_CMDLinear(w.get(), i % 2 ? LIN_ATT : LIN_ATT_MAX) >= 0; ++i) {
    }
    w->fanPercentPrev = 70;
    at(60);
    EXPECT_EQ(w->fanCmdPending.load(), 0);
    // The refused request must leave the old percentage in place. With 100 stored, the same
    // temperature would look already served and the fan would never be asked to speed up.
    EXPECT_EQ(w->fanPercentPrev.load(), 70);
    drain();
    at(60);
    EXPECT_EQ(drain(), std::vector<int>{LIN_FAN});
}

TEST_F(TemperatureTest, CpuFanOnlyWhileTheAmplifierFanRests) {
    // At 30 degrees this curve gives 0 %, which lets the CPU logic run; at 65 it gives 100 %.
    FanRow quiet[2] = {{20.0f, 0}, {60.0f, 100}};
    w->fanTable = quiet;
    w->fanRows = 2;
    w->cpuTempVentola = 75;
    w->cpuPercVentola = 70;
    w->fanPercentPrev = 0;
    w->cpuTemp = 80;
    at(30);
    EXPECT_EQ(drain(), std::vector<int>{LIN_FAN_CPU});
    EXPECT_EQ(w->cpuFanPercent.load(), 70);
    at(30);
    EXPECT_TRUE(drain().empty());
    // The fan stops below 74, the set point of 75 less 1: 74.5 keeps it running and 73.5 ends it.
    w->cpuTemp = 74.5f; // below the set point, not below it by the hysteresis
    at(30);
    EXPECT_TRUE(drain().empty());
    w->cpuTemp = 73.5f;
    at(30);
    EXPECT_EQ(drain(), std::vector<int>{LIN_FAN_CPU});
    EXPECT_EQ(w->cpuFanPercent.load(), 0);
    // While the amplifier fan runs, the CPU logic does nothing.
    w->cpuTemp = 90;
    at(65);
    EXPECT_EQ(drain(), std::vector<int>{LIN_FAN});
    sent();
    at(65);
    EXPECT_TRUE(drain().empty());
    // The table is local to this test, so the pointer must not outlive it.
    w->fanTable = nullptr;
}

TEST_F(TemperatureTest, ProtectionStatesAndTheirCommands) {
    auto step = [&](float t) {
        GestTemperatureFunction(w.get(), ERR_TEMP1_HIGH, ERR_TEMP1_WAS_HIGH, ERR_TEMP1_WARN, t, 70);
        return drain();
    };
    auto listed = [&](int code) { return ExistError(w.get(), code) == 1; };
    EXPECT_TRUE(step(60).empty());
    EXPECT_FALSE(listed(ERR_TEMP1_WARN));
    EXPECT_TRUE(step(69).empty());
    EXPECT_TRUE(listed(ERR_TEMP1_WARN));
    EXPECT_TRUE(step(70).empty()) << "at the set point itself: still the warning";
    EXPECT_EQ(step(70.1f), (std::vector<int>{LIN_PROT_ON, LIN_ATT_MAX, LIN_BYPASS_ON}));
    EXPECT_TRUE(listed(ERR_TEMP1_HIGH));
    EXPECT_FALSE(listed(ERR_TEMP1_WARN));
    EXPECT_TRUE(step(75).empty()) << "the alarm is raised once";
    EXPECT_TRUE(step(68).empty()) << "inside the band the alarm stays";
    EXPECT_TRUE(listed(ERR_TEMP1_HIGH));
    EXPECT_EQ(step(66.9f), std::vector<int>{LIN_BYPASS_OFF});
    EXPECT_FALSE(listed(ERR_TEMP1_HIGH));
    EXPECT_TRUE(listed(ERR_TEMP1_WAS_HIGH));
    // A new alarm takes the was-high error away.
    step(71);
    EXPECT_FALSE(listed(ERR_TEMP1_WAS_HIGH));
}

TEST_F(TemperatureTest, NoTemperatureErrorBeforeTheFirstClearAnswer) {
    // While this is set, even 99 degrees against a limit of 80 neither lists an error nor queues a
    // command.
    w->errorMute = 1;
    GestTemperatureFunction(w.get(), ERR_TEMP2_HIGH, ERR_TEMP2_WAS_HIGH, ERR_TEMP2_WARN, 99, 80);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(ExistError(w.get(), ERR_TEMP2_HIGH), 0);
}

} // namespace
