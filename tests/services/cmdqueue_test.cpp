#include "services/cmdqueue.h"

#include "amplifier/amp_peer.h"
#include "core/works.h"
#include "errors/errors.h"
#include "services/ampsetup.h"
#include "services/thresholds.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The record as the link thread finds it at start.
struct CmdQueueTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();

    void SetUp() override { prepareLinkRecord(w.get(), &setup); }
    bool logHas(const std::string& needle) { return root.logHas(needle); }
    std::vector<int> drain() { return drainCommands(w.get()); }
};

// ---------------------------------------------------------------- the command ring

TEST_F(CmdQueueTest, RingKeepsOrderAcrossTheWrap) {
    w->cmdQueueIn = kCmdRingSize - 3;
    w->cmdQueueOut = kCmdRingSize - 3;
    for (int c : {LIN_FREQ, LIN_ANTENNA, LIN_FAN, LIN_ATT, LIN_TUNER})
        EXPECT_EQ(IncPNTIn_CMDLinear(w.get(), c), c);
    EXPECT_EQ(w->cmdQueueIn.load(), 2);
    EXPECT_EQ(drain(), (std::vector<int>{LIN_FREQ, LIN_ANTENNA, LIN_FAN, LIN_ATT, LIN_TUNER}));
    EXPECT_EQ(w->cmdQueueOut.load(), 2);
    for (int i = 0; i < kCmdRingSize; i++)
        EXPECT_EQ(w->cmdQueue[i].load(), 0) << i;
}

// Two commands that set the attenuator one after the other: each must go out, in its turn.
int alternating(int i) {
    return i % 2 ? LIN_ATT_MAX : LIN_ATT;
}

TEST_F(CmdQueueTest, BusyRingRefusesRequestsFirstAndProtectionLast) {
    w->cmdQueueIn = 5;
    w->cmdQueueOut = 5;
    for (int i = 0; i < kCmdRequestRoom; i++)
        ASSERT_EQ(IncPNTIn_CMDLinear(w.get(), alternating(i)), alternating(i));
    EXPECT_FALSE(RoomForCmdRequest(w.get(), "test request"));
    EXPECT_TRUE(logHas("amplifier busy, test request refused"));
    EXPECT_EQ(ExistError(w.get(), ERR_CMD_NOT_AVAILABLE), 1) << "the refusal is reported";
    for (int i = kCmdRequestRoom; i < kCmdOrdinaryRoom; i++)
        ASSERT_EQ(IncPNTIn_CMDLinear(w.get(), alternating(i)), alternating(i)) << "automation " << i;
    EXPECT_EQ(IncPNTIn_CMDLinear(w.get(), LIN_FAN), -1);
    EXPECT_TRUE(logHas("amplifier command ring full, command 23 not queued"));
    // Protection finds room beyond what the others may fill, up to the ring's last slot.
    for (int i = kCmdOrdinaryRoom; i < kCmdRingSize - 1; i++)
        ASSERT_EQ(IncPNTIn_CMDLinearProtect(w.get(), alternating(i)), alternating(i)) << i;
    EXPECT_EQ(IncPNTIn_CMDLinearProtect(w.get(), LIN_FAN), -1) << "a full ring overwrites nothing";
    std::vector<int> got = drain();
    ASSERT_EQ(got.size(), size_t(kCmdRingSize - 1));
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], alternating(int(i))) << i;
    EXPECT_TRUE(RoomForCmdRequest(w.get(), "test request"));
    EXPECT_EQ(IncPNTIn_CMDLinear(w.get(), LIN_FAN), LIN_FAN);
}

// A waiting protective command takes its values when it goes out: asked for again it adds nothing,
// unless a command waiting after it changes the same thing, when it must go out again after that
// one. Other commands keep every request.
TEST_F(CmdQueueTest, WaitingProtectiveCommandIsNotQueuedTwice) {
    struct Case {
        const char* legend;
        std::vector<int> asked, queued;
    } cases[] = {
        {"the same command twice", {LIN_ATT, LIN_ANTENNA, LIN_ATT}, {LIN_ATT, LIN_ANTENNA}},
        {"a maximum attenuation in between",
         {LIN_ATT, LIN_ATT_MAX, LIN_ATT},
         {LIN_ATT, LIN_ATT_MAX, LIN_ATT}},
        {"protection on and off in turn",
         {LIN_PROT_ON, LIN_CLEAR_PROT, LIN_PROT_OFF, LIN_PROT_ON, LIN_PROT_ON},
         {LIN_PROT_ON, LIN_CLEAR_PROT, LIN_PROT_OFF, LIN_PROT_ON}},
        {"two different reads of the same kind do not keep a read twice",
         {LIN_EEPROM0, LIN_EEPROM1, LIN_EEPROM0},
         {LIN_EEPROM0, LIN_EEPROM1}},
        {"a read after a change of what it reads goes out after it",
         {LIN_TUNER_READ, LIN_TUNER, LIN_TUNER_READ},
         {LIN_TUNER_READ, LIN_TUNER, LIN_TUNER_READ}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        for (int cmd : c.asked)
            EXPECT_EQ(IncPNTIn_CMDLinearProtect(w.get(), cmd), cmd);
        EXPECT_EQ(drain(), c.queued);
        for (int cmd : c.asked)
            IncPNTIn_CMDLinear(w.get(), cmd);
        EXPECT_EQ(drain(), c.asked) << "ordinary requests each keep their place";
    }
    // Once sent, the command is no longer waiting: a new request queues it again.
    IncPNTIn_CMDLinearProtect(w.get(), LIN_ATT);
    ASSERT_EQ(PopCmdLinear(w.get()), LIN_ATT);
    IncPNTIn_CMDLinearProtect(w.get(), LIN_ATT);
    EXPECT_EQ(drain(), std::vector<int>{LIN_ATT});
}

TEST_F(CmdQueueTest, RingRefusesNumbersThatAreNoCommand) {
    for (int bad : {-1, 2, 3, 4, 25, 29, 31, 45})
        EXPECT_EQ(IncPNTIn_CMDLinear(w.get(), bad), -1) << bad;
    EXPECT_TRUE(drain().empty());
}

TEST_F(CmdQueueTest, ConcurrentProducersLoseNothing) {
    // Each producer alternates two commands that change the same thing, so none of its requests
    // is taken for one already waiting, whatever the others do in between.
    const int pairs[3][2] = {{LIN_ATT, LIN_ATT_MAX}, {LIN_PROT_ON, LIN_PROT_OFF}, {LIN_BYPASS_ON, LIN_BYPASS_OFF}};
    for (int round = 0; round < 300; round++) {
        std::vector<std::thread> producers;
        for (int t = 0; t < 3; t++)
            producers.emplace_back([this, &pairs, t] {
                for (int i = 0; i < 9; i++)
                    IncPNTIn_CMDLinear(w.get(), pairs[t][i % 2]);
            });
        for (auto& p : producers)
            p.join();
        ASSERT_EQ(drain().size(), 27u) << "round " << round;
    }
}

TEST_F(CmdQueueTest, NextCmdPriorityNormalAndUrgent) {
    IncPNTIn_CMDLinear(w.get(), LIN_ANTENNA);
    w->retryCount = 3;
    NextCmdPriority(w.get(), LIN_STATUS);
    EXPECT_EQ(linearProcessStatus.load(), LIN_STATUS); // normal: the status poll, ring untouched
    EXPECT_EQ(w->retryCount.load(), 0);

    w->cmdQueueUrgent = 1;
    w->errorResend = 1;
    NextCmdPriority(w.get(), LIN_STATUS);
    EXPECT_EQ(linearProcessStatus.load(), LIN_ANTENNA);
    EXPECT_EQ(w->cmdQueueUrgent.load(), 1);
    EXPECT_TRUE(logHas("cmd ext: 7"));
    NextCmdPriority(w.get(), LIN_STATUS);
    EXPECT_EQ(linearProcessStatus.load(), LIN_STATUS);
    EXPECT_EQ(w->cmdQueueUrgent.load(), 0);
    EXPECT_EQ(w->errorResend.load(), 2);
    EXPECT_TRUE(logHas(">>> ERRORI: Send All CMD for Error"));
}

TEST_F(CmdQueueTest, SetUpSequenceIsQueuedInOrder) {
    w->ampInitDone = 1;
    w->fanPercentPrev = -1;
    InitMicroCmd(w.get());
    EXPECT_EQ(drain(),
              (std::vector<int>{0, 36, 37, 38, 43, 17, 22, 23, 21, 7, 12, 11, 24, 33, 34, 13, 32, 9, 42}));
    EXPECT_EQ(w->ampInitDone.load(), 0);
    // No calibration table is loaded yet at start: the built-in thresholds go out.
    EXPECT_EQ(w->thrRow.load(), kThrRowDefaults);
    EXPECT_EQ(w->thrPwinAdc.load(), 4095);
    EXPECT_EQ(w->thrCurrentAdc.load(), 3700);
    EXPECT_EQ(w->fanPercent.load(), 100);
    EXPECT_EQ(w->fanPercentPrev.load(), 100);
    EXPECT_EQ(w->freqHz.load(), 1800000);
}

TEST_F(CmdQueueTest, ProtectionOnAndOff) {
    AttivaDisattivaProtezione(w.get(), 1);
    EXPECT_EQ(drain(), (std::vector<int>{LIN_PROT_ON, LIN_ATT_MAX}));
    AttivaDisattivaProtezione(w.get(), 0);
    EXPECT_EQ(drain(), (std::vector<int>{LIN_PROT_OFF}));
    EXPECT_TRUE(logHas("PROTEZIONE ON -------------"));
    EXPECT_TRUE(logHas("PROTEZIONE OFF -------------"));
}

// ---------------------------------------------------------------- retries

TEST_F(CmdQueueTest, RetriesThreeTimesThenGivesUpWithACommError) {
    LastCmdSent(w.get(), 'F', 'S', LIN_FREQ_SENSE);
    for (int i = 1; i <= 3; i++) {
        GestRetrayCMD(w.get());
        EXPECT_EQ(linearProcessStatus.load(), LIN_FREQ_SENSE);
        EXPECT_EQ(w->retryCount.load(), i);
    }
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 0);
    GestRetrayCMD(w.get());
    EXPECT_EQ(linearProcessStatus.load(), LIN_STATUS);
    EXPECT_EQ(w->retryCount.load(), 0);
    EXPECT_EQ(w->retryTotal.load(), 4);
    EXPECT_EQ(w->retryGiveUps.load(), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 1);
    EXPECT_EQ(w->commErrorHoldMs.load(), 2000);
    EXPECT_STREQ(w->errorTable[ERR_COMM].line2, "Err FS");
    EXPECT_TRUE(logHas("--------------------------------------- ERROR LINEAR: RETRAY FS (3 , 3)"));
    EXPECT_TRUE(
        logHas("---------------------------------------STOP RETRAY!! FS (4, 3) Restart da ST (Timer: 2000)"));

    // During the hold-off a new give-up lists nothing, but the caption follows the command.
    DeleteErrore(w.get(), ERR_COMM);
    LastCmdSent(w.get(), 'S', 'A', LIN_ANTENNA);
    for (int i = 0; i < 4; i++)
        GestRetrayCMD(w.get());
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 0);
    EXPECT_EQ(w->retryGiveUps.load(), 2);
    EXPECT_STREQ(w->errorTable[ERR_COMM].line2, "Err SA");
}

} // namespace
