#include "remote/dispstat.h"

#include "app/hooks.h"
#include "errors/errors.h"
#include "remote/remote_fixture.h"
#include "services/cmdqueue.h"

#include <gtest/gtest.h>

namespace {

struct DispStatTest : ::testing::Test, RemoteFixture {
    void run(const char* cmd) {
        snprintf(w->remoteCmd, sizeof w->remoteCmd, "%s", cmd);
        dispStat(w.get());
    }
    std::vector<int> queued() {
        std::vector<int> out;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            out.push_back(c);
        return out;
    }
};

TEST_F(DispStatTest, SpectrumSourceAndDecimation) {
    w->divide = 1;
    run("TARQFT01");
    EXPECT_EQ(setup.FFTsource, '1');
    EXPECT_EQ(setup.Enable1600, '0');
    EXPECT_EQ(w->divide.load(), 2);
    run("TARQFD1");
    EXPECT_EQ(w->divide.load(), 1);
    run("TARQFT02");
    EXPECT_EQ(setup.Enable1600, '1');
    EXPECT_EQ(w->divide.load(), 2);
    w->divide = 5;
    run("TARQFT01");
    EXPECT_EQ(w->divide.load(), 5) << "a decimation above 1 stays";
    run("TARQFT00");
    EXPECT_EQ(setup.FFTsource, '0');
    // Non-digits read as 0, which is no decimation: the file's and the menu's bounds hold.
    run("TARQFDx");
    EXPECT_EQ(w->divide.load(), 1);
    run("TARQFD250");
    EXPECT_EQ(w->divide.load(), 99);
}

TEST_F(DispStatTest, AntennaAttenuatorAndTunerBypass) {
    struct Case {
        const char* cmd;
        int antenna, attReq, bypass;
        std::vector<int> queue;
    } cases[] = {
        // A new antenna goes out with its tuner setting (the default one: nothing is stored).
        {"TARQAN2", 1, 0, 0, {LIN_ANTENNA, LIN_TUNER_DEFAULT}},
        {"TARQAN0", 1, 0, 0, {}}, // 0 changes nothing
        {"TARQAN9", 1, 0, 0, {}}, // no ninth antenna
        {"TARQAN3", 2, 0, 0, {LIN_ANTENNA, LIN_TUNER_DEFAULT}},
        // The amplifier is in stand-by here, so a step also takes it out of it.
        {"TARQAT2", 2, 2, 0, {LIN_ATT, LIN_BYPASS_OFF}},
        {"TARQAT7", 2, 0, 0, {LIN_ATT, LIN_BYPASS_OFF}}, // past stand-by: back to step 0
        {"TARQTU0", 2, 0, 1, {LIN_TUNER_BYPASS}},
        {"TARQTU1", 2, 0, 0, {LIN_TUNER_DEFAULT}},
        {"TARQPA1", 2, 0, 0, {}},
        {"NOTACOMMAND", 2, 0, 0, {}},
        {"TARQBANKxyz", 2, 0, 0, {LIN_SETTINGS}}, // the next bank, whose interface mode goes out
    };
    w->antennaIdx = 0;
    w->attenuatorReq = 0;
    w->tuneBypass = 0;
    queued();
    for (const Case& c : cases) {
        run(c.cmd);
        EXPECT_EQ(w->antennaIdx.load(), c.antenna) << c.cmd;
        EXPECT_EQ(w->attenuatorReq.load(), c.attReq) << c.cmd;
        EXPECT_EQ(w->tuneBypass.load(), c.bypass) << c.cmd;
        EXPECT_EQ(queued(), c.queue) << c.cmd;
    }
}

TEST_F(DispStatTest, ErrorResetIsTheErrorKey) {
    InitErrorTable(w.get());
    w->errorMute = 0;
    run("TARQRE");
    EXPECT_EQ(w->errorCount.load(), 0) << "nothing to reset, nothing changes";
    EXPECT_EQ(w->errorFlags.load(), 0);
    AddErrore(w.get(), ERR_TUNE_TIMEOUT);
    ASSERT_EQ(ExistError(w.get(), ERR_TUNE_TIMEOUT), 1);
    run("TARQRE");
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_TIMEOUT), 0) << "a temporary warning is cleared by the reset";
}

TEST_F(DispStatTest, ErrorResetWithoutTheRecoveryLeavesTheList) {
    InitErrorTable(w.get());
    w->errorMute = 0;
    SetErrorRecovery({});
    AddErrore(w.get(), ERR_TUNE_TIMEOUT);
    run("TARQRE");
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_TIMEOUT), 1);
    EXPECT_EQ(w->errorFlags.load(), ERRSTATE_TEMPORARY_PENDING);
    RegisterLayerHooks();
}

TEST_F(DispStatTest, RebootWaitsForTheMailboxOnlyAWhile) {
    root.command("/sbin/reboot",
                 "#!/bin/sh\necho rebooted >> \"$(dirname \"$0\")/../var/log/reboot.calls\"\n");
    root.command("/bin/reboot",
                 "#!/bin/sh\necho rebooted >> \"$(dirname \"$0\")/../var/log/reboot.calls\"\n");
    w->tinyPriorityCmd = 0;
    run("TARQRB");
    EXPECT_EQ(w->tinyPriorityCmd.load(), 197);
    EXPECT_EQ(root.read("/var/log/reboot.calls"), "rebooted\n");

    // The key thread never empties the mailbox: the reboot still happens, after a bounded wait.
    run("TARQRB");
    EXPECT_EQ(logCount("mailbox busy"), 1);
    EXPECT_EQ(root.read("/var/log/reboot.calls"), "rebooted\nrebooted\n");
}

TEST_F(DispStatTest, AutotuneTypeIsKeptInTheSettingsFile) {
    setup.AutoTuneTipo = '0';
    run("TARQTT1");
    EXPECT_EQ(setup.AutoTuneTipo, '1');
    EXPECT_NE(root.read("/opt/set/setup.txt").find("AutoTuneTipo: 1\n"), std::string::npos);
    for (const char* bad : {"TARQTT2", "TARQTT", "TARQTTx"}) {
        run(bad);
        EXPECT_EQ(setup.AutoTuneTipo, '1') << bad;
    }
    run("TARQTT0");
    EXPECT_EQ(setup.AutoTuneTipo, '0');
}

} // namespace
