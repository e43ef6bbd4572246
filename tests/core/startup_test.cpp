// Start-up helpers: the remote-mode start and stop, the USB audio count and the power-controller
// mailbox handshake.
#include "core/startup.h"
#include "core/works.h"
#include "errors/errors.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Runs each test on fresh state. The root is declared first, so it is destroyed last, after the
// state that the tests save into it.
struct StartupFixture : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    SetupRecord setup{};
    void SetUp() override {
        works->setup = &setup;
        InitGlobalVar(works.get());
        initSetup(works.get());
    }
    void TearDown() override {
        // Cleared before the join so that threads still running can end. The join must finish
        // before works and setup are destroyed, because the threads use them.
        works->runFlag = 0;
        JoinAllThreads();
    }
};

} // namespace

TEST_F(StartupFixture, RemoteStartStartsOnlyTheThreadsNotAlreadyRunningAndSavesTheirState) {
    setup.EnableWrite = '0';
    // A '1' makes the start skip this thread, so thrLeggi stays unstarted while the other flags
    // change from '0' to '1'.
    setup.EnableRead = '1'; // taken as running already
    setup.EnableCAT = '0';
    setup.EnableFFT = '0';
    works->remoteRestart = 1;
    StartThreadCommRemote(works.get());
    EXPECT_EQ(works->remoteRestart.load(), 0);
    EXPECT_TRUE(threadStarted(thrScrivi));
    EXPECT_FALSE(threadStarted(thrLeggi));
    EXPECT_TRUE(threadStarted(thrCat));
    EXPECT_TRUE(threadStarted(thrFFT));
    EXPECT_TRUE(threadStarted(thrCW));
    std::string file = root.read("/opt/set/setup.txt");
    for (const char* line : {"EnableRead: 1\n", "EnableWrite: 1\n", "EnableCAT: 1\n", "EnableFFT: 1\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
}

TEST_F(StartupFixture, RemoteStopClearsRunFlagsRemovesRemoteErrorsAndSaves) {
    // With all four at '0' the start launches every remote thread, so the stop has flags to clear.
    setup.EnableWrite = setup.EnableRead = setup.EnableCAT = setup.EnableFFT = '0';
    StartThreadCommRemote(works.get());
    // Unmuted so that the errors below are listed; otherwise the checks for their absence would
    // prove nothing.
    works->errorMute = 0;
    AddErrore(works.get(), ERR_AUDIO_READ);
    AddErrore(works.get(), ERR_REMOTE_CAT);
    // Not a remote error, so it must survive the stop that removes the other two.
    AddErrore(works.get(), ERR_COMM);
    ExitThreadRemote(works.get());
    EXPECT_EQ(setup.EnableWrite, '0');
    EXPECT_EQ(setup.EnableFFT, '0');
    EXPECT_FALSE(ExistError(works.get(), ERR_AUDIO_READ));
    EXPECT_FALSE(ExistError(works.get(), ERR_REMOTE_CAT));
    EXPECT_TRUE(ExistError(works.get(), ERR_COMM));
    EXPECT_NE(root.read("/opt/set/setup.txt").find("EnableCAT: 0\n"), std::string::npos);
}

TEST_F(StartupFixture, UsbAudioInterfacesAreCountedFromLsusb) {
    struct Case {
        const char* legend;
        const char* lsusb;
        int want;
    } cases[] = {
        {"no device", "", 0},
        {"one audio interface among others",
         "echo 'Bus 001 Device 004: ID 0d8c:0014 audio'\necho 'Bus 001 Device 002: ID 1a86:7523 serial'\n", 1},
        {"two audio interfaces", "echo 'ID 0d8c:0014'\necho 'ID 0d8c:0012'\n", 2},
    };
    for (const Case& c : cases) {
        // The script replaces lsusb and prints fixed text. Both 0d8c:0014 and 0d8c:0012 count,
        // 1a86:7523 does not, and a script without echo lines gives 0.
        root.command("/usr/bin/lsusb", std::string("#!/bin/sh\n") + c.lsusb);
        EXPECT_EQ(Get_AudioBIX(works.get()), c.want) << c.legend;
    }
}

TEST_F(StartupFixture, MailboxHandshakeWritesTheCodeTwiceAndWaitsForTheKeyThread) {
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    // Set before the call, which otherwise skips the mailbox.
    tinyMailboxServed = true;
    // Stands in for the key thread: takes each command and stores an answer.
    std::thread keyThread([&] {
        while (!stop) {
            if (uint8_t c = works->tinyPriorityCmd.load()) {
                EXPECT_EQ(c, 197);
                works->tinyState = 0x21;
                ++taken;
                // Zero marks the mailbox as free, so it is written last: the sender then finds the
                // answer already stored.
                works->tinyPriorityCmd = 0;
            }
            std::this_thread::yield();
        }
    });
    CmandoTinyconAttesaStato(works.get(), 197);
    // Stopping right after the call tests the wait: had it returned before the second take, the
    // count could stay at 1 or 197 remain in the mailbox.
    stop = true;
    keyThread.join();
    tinyMailboxServed = false;
    EXPECT_EQ(taken.load(), 2);
    EXPECT_EQ(works->tinyPriorityCmd.load(), 0);
}

// With nobody to clear the code, the call must return without writing 165, so the mailbox still
// reads 0.
TEST_F(StartupFixture, MailboxIsSkippedWhenNoKeyThreadServesIt) {
    tinyMailboxServed = false;
    CmandoTinyconAttesaStato(works.get(), 165);
    EXPECT_EQ(works->tinyPriorityCmd.load(), 0);
}
