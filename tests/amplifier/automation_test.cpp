/*
 * Checks how band, antenna and attenuator changes turn into amplifier commands. Each test sets
 * fields of a fresh record, calls one of the automation routines and compares the fields and the
 * drained command queue with what is expected. The queue is compared in order, so a command too
 * many or out of place fails as well. Files and the log are looked up under a temporary root.
 */
#include "amplifier/automation.h"

#include "core/works.h"
#include "errors/errors.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/tunemem.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct AutomationTest : ::testing::Test {
    // Declared before the record, so it is destroyed after it.
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();

    void SetUp() override {
        InitGlobalVar(w.get());
        InitErrorTable(w.get());
        InitTabAntenna(w.get(), 0);
        // Mode and mute come after the initialisers, so that none of them can overwrite the values
        // the tests rely on.
        w->ModeWorkIdx = MODE_GENERIC;
        w->errorMute = 0;
    }

    // Empties the queue as well as returning it, so each check sees just the commands queued since
    // the one before.
    std::vector<int> drain() { return drainCommands(w.get()); }
    bool logHas(const std::string& needle) { return root.logHas(needle); }
};

// --- band configuration -------------------------------------------------------------------------

TEST_F(AutomationTest, DefaultBankBypassesTheTunerAndStandsBy) {
    w->freqHz = 14070000;
    // Out of standby at the start, so that going to standby needs the LIN_BYPASS_ON expected
    // below.
    w->ampBypass = 0;
    GestioneAntennaAutomatica(w.get());
    EXPECT_EQ(w->forceBandUpdate.load(), 5);
    EXPECT_EQ(drain(), (std::vector<int>{LIN_TUNER_BYPASS0, LIN_BYPASS_ON}));
    EXPECT_STREQ(w->tuneMessage, "Antenna Tuner Bypassed");
    // Outside every band nothing changes.
    w->freqHz = 12000000;
    GestioneAntennaAutomatica(w.get());
    // 100 stands for no band, where the call before left 5, the table row of 14070000.
    EXPECT_EQ(w->forceBandUpdate.load(), 100);
    EXPECT_TRUE(drain().empty());
}

TEST_F(AutomationTest, OperatingBandSelectsAntennaAttenuatorAndTuneMemory) {
    BandRow& r = w->bandTable[3]; // 40 m
    r.operate = 1;
    // The table counts antennas from 1 and antennaIdx from 0, so 2 here becomes index 1 below.
    r.antenna = 2;
    r.tunerBypass = 0;
    r.attenuator = 2;
    w->freqHz = 7100000;
    w->ampBypass = 1;
    w->attenuator = 0;
    GestioneAntennaAutomatica(w.get());
    EXPECT_EQ(w->antennaIdx.load(), 1);
    EXPECT_EQ(w->attenuator.load(), 2);
    EXPECT_EQ(w->attenuatorReq.load(), 2);
    // antenna, no tune data (default word), out of standby, the attenuator step
    EXPECT_EQ(drain(), (std::vector<int>{LIN_ANTENNA, LIN_TUNER_DEFAULT, LIN_BYPASS_OFF, LIN_ATT}));
    EXPECT_STREQ(w->tuneMessage, "No Tune Data Available (L0,C0)");

    // Stored data of antenna 2 in the segment: recalled; antenna and step unchanged send nothing.
    SaveTuneValsuTabRam(TuneMemRec{1, 1, 5, 6}, AtuIdxSearch(7150000, nullptr, nullptr, nullptr, nullptr), 1,
                        w.get());
    // Already out of standby, so the recall is expected without another LIN_BYPASS_OFF.
    w->ampBypass = 0;
    w->freqHz = 7105000;
    GestioneAntennaAutomatica(w.get());
    EXPECT_EQ(drain(), std::vector<int>{LIN_TUNER_MEM});
    EXPECT_TRUE(logHas("CAMBIO FREQ: LOAD MEM TUNE!!"));
    // Not while an autotune runs.
    w->tuneRunning = 1;
    GestioneLoadTuneVal(w.get(), 0);
    EXPECT_TRUE(drain().empty());
}

TEST_F(AutomationTest, DriveValueGoesOnlyToTheExtIoTransceiver) {
    struct Case {
        float power;
        int mode;
        int value;
        uint8_t flags;
    } cases[] = {{2.57f, MODE_BIX, 2500, 0x01},
                 {1.0f, MODE_BIX, 1000, 0x01},
                 {0.05f, MODE_BIX, 0, 0x00},
                 {1.0f, MODE_GENERIC, 1000, 0x00}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.power);
        // Cleared for each case, or a flag raised by an earlier one would make the cases that
        // expect 0x00 fail.
        w->tqFlags = 0;
        w->tqValue = 0;
        w->ModeWorkIdx = c.mode;
        w->bandTable[5].tqPower = c.power;
        w->freqHz = 14100000;
        GestioneAntennaAutomatica(w.get());
        EXPECT_EQ(w->tqValue.load(), c.value);
        EXPECT_EQ(w->tqFlags.load(), c.flags);
        drain();
    }
}

// --- keys ---------------------------------------------------------------------------------------

TEST_F(AutomationTest, AttenuatorRequests) {
    w->freqHz = 7100000;
    w->bankIdx = 0;
    struct Case {
        const char* legend;
        bool tx;
        uint8_t bypass, req, reqAfter, att;
        std::vector<int> cmds;
        bool written;
    } cases[] = {
        {"step 2 in standby also leaves standby", false, 1, 2, 2, 2, {LIN_ATT, LIN_BYPASS_OFF}, true},
        {"standby while operating", false, 0, 4, 4, 2, {LIN_BYPASS_ON}, true},
        {"standby while in standby: only the file", false, 1, 4, 4, 2, {}, true},
        {"above 4 wraps to 0", false, 0, 5, 0, 0, {LIN_ATT}, true},
        {"transmitting: standby wraps to 0", true, 0, 4, 0, 0, {LIN_ATT}, true},
        {"transmitting in standby: refused", true, 1, 1, 1, 0, {}, false},
    };
    // The cases share one record and their order matters: attenuator is not reset, so the 2 set by
    // the first case is what the two standby cases must leave alone, and the 0 of the fourth is
    // what the last one must keep.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Emptied first, so that any content found afterwards was written by this case.
        root.write("/opt/set/antenna.txt", "");
        w->ampStatus1 = c.tx ? 0x01 : 0x00;
        w->ampBypass = c.bypass;
        w->attenuatorReq = c.req;
        SetAtt(w.get());
        EXPECT_EQ(w->attenuatorReq.load(), c.reqAfter);
        EXPECT_EQ(w->attenuator.load(), c.att);
        EXPECT_EQ(drain(), c.cmds);
        EXPECT_EQ(root.read("/opt/set/antenna.txt").empty(), !c.written);
    }
    // Looked up once after the loop, when the refused request of the last case has been made.
    EXPECT_EQ(ExistError(w.get(), ERR_CMD_NOT_AVAILABLE), 1);
}

TEST_F(AutomationTest, AntennaChangeRecallsTheNewAntennasMemory) {
    w->freqHz = 14070000;
    w->antennaIdx = 2;
    w->tuneBypass = 0;
    // The recall below works only if 3117 is the memory index that 14070000 falls on; the last 2
    // is the antenna index set above.
    SaveTuneValsuTabRam(TuneMemRec{1, 2, 1, 1}, 3117, 2, w.get());
    SetAnt(w.get());
    EXPECT_EQ(drain(), (std::vector<int>{LIN_ANTENNA, LIN_TUNER_MEM}));
    // The choice is also kept in the band's row, counted from 1: index 2 is stored as 3.
    EXPECT_EQ(w->bandTable[5].antenna, 3);
    w->tuneBypass = 1;
    SetAnt(w.get());
    EXPECT_EQ(drain(), std::vector<int>{LIN_ANTENNA}) << "a bypassed tuner recalls nothing";
}

TEST_F(AutomationTest, DebugTableAndItsCommands) {
    InitTabAntenna(w.get(), 0);
    // Differs from the 2 passed below, so the rows show that the argument is stored and not the
    // present step.
    w->attenuator = 1;
    w->antennaIdx = 2;
    SaveToBankDebug(w.get(), 5, 2);
    for (const BandRow& r : w->bandTable) {
        // ASSERT ends the test at the first wrong row instead of reporting the same mistake for
        // every band.
        ASSERT_EQ(r.attenuator, 2);
        ASSERT_EQ(r.operate, 1);
    }
    EXPECT_EQ(drain(), (std::vector<int>{LIN_ATT, LIN_ANTENNA, LIN_TUNER_BYPASS}));
    EXPECT_TRUE(root.exists("/opt/set/antenna_b5.txt"));
    // With 4, the standby request of the attenuator test, the row checked is no longer operating,
    // and neither step nor antenna is sent.
    SaveToBankDebug(w.get(), 5, 4);
    EXPECT_EQ(w->bandTable[0].operate, 0);
    EXPECT_EQ(drain(), std::vector<int>{LIN_TUNER_BYPASS});
}

} // namespace
