// Start-up helpers: the remote-mode start and stop, the local or remote start, the USB audio
// count, the power-controller mailbox handshake and the start-up countdown.
#include "app/startup.h"
#include "core/works.h"
#include "errors/errors.h"
#include "screens/edit.h"
#include "settings/banks.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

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
        works->runFlag = 0;
        __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);
        JoinAllThreads();
    }
    // Standard-error lines of the log that hold text.
    std::vector<std::string> stderrWith(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& l : root.logLines())
            if (l.find(" stderr: ") != std::string::npos && l.find(text) != std::string::npos)
                out.push_back(l.substr(l.find(" stderr: ") + 9));
        return out;
    }
    bool waitLog(const std::string& text, size_t count, int seconds) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (stderrWith(text).size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// Stands in for the key thread: takes every command from the mailbox and notes it.
struct FakeKeyThread {
    Works* works;
    std::mutex mu;
    std::vector<int> taken;
    std::atomic<bool> stop{false};
    std::thread th;
    explicit FakeKeyThread(Works* w) : works(w) {
        tinyMailboxServed = true;
        th = std::thread([this] {
            while (!stop) {
                if (uint8_t c = works->tinyPriorityCmd.load()) {
                    {
                        std::lock_guard<std::mutex> lk(mu);
                        taken.push_back(c);
                    }
                    works->tinyPriorityCmd = 0;
                }
                std::this_thread::yield();
            }
        });
    }
    ~FakeKeyThread() {
        stop = true;
        th.join();
        tinyMailboxServed = false;
    }
    std::vector<int> commands() {
        std::lock_guard<std::mutex> lk(mu);
        return taken;
    }
};

// The process's address space in KiB, as the kernel counts it.
long vmSizeKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

} // namespace

TEST_F(StartupFixture, BankLoadsThatRestartTheExtIoLinkLeaveTheAddressSpaceFlat) {
    // Bank 0 works through the EXT IO link, bank 1 without it: each load of bank 0 starts the link
    // anew, and the one before has ended (there is no serial port here, so each ends at once).
    EditStarters st{};
    st.startExtIo = StartThreadBIX;
    SetEditStarters(st);
    works->maxBank = 2;
    works->ModeWorkIdx = MODE_BIX;
    ASSERT_EQ(SaveTabConfig(works.get(), 0), 0);
    works->ModeWorkIdx = MODE_GENERIC;
    ASSERT_EQ(SaveTabConfig(works.get(), 1), 0);
    works->bankIdx = 1;
    setSetupFlag(setup.EnableBix, '0');
    auto loads = [&](int n) {
        for (int i = 0; i < n; ++i)
            ChangeBanco(works.get());
    };
    loads(40); // the stacks the C library keeps for reuse are part of the start
    // Flat allows a few of the C library's malloc arenas (64 MiB of address space each, reserved
    // when threads allocate at once), far below one leaked stack per start.
    constexpr long kFlatKiB = 4 * 64 * 1024;
    const long before = vmSizeKiB();
    loads(1000);
    // On a busy machine the last links may still be ending; a replaced thread is joined at the
    // next start, so a few more loads take those that have ended by then. Without the joins the
    // growth only rises with them.
    long after = vmSizeKiB();
    for (int i = 0; i < 50 && after - before >= kFlatKiB; ++i) {
        platSleepMs(20);
        loads(2);
        after = vmSizeKiB();
    }
    SetEditStarters({});
    EXPECT_TRUE(threadStarted(thrSer));
    ASSERT_GT(before, 0);
    // 500 link starts would map 4 GiB of stacks if ended threads were never joined.
    EXPECT_LT(after - before, kFlatKiB) << before << " -> " << after << " KiB";
}

TEST_F(StartupFixture, RemoteStartStartsOnlyTheThreadsNotAlreadyRunningAndSavesTheirState) {
    setup.EnableWrite = '0';
    setup.EnableRead = '1'; // taken as running already
    setup.EnableCAT = '0';
    setup.EnableFFT = '0';
    works->remoteRestart = 1;
    // The thread bodies return at once: without a transceiver they would end through their exits
    // (which set remoteRestart again) before the reset could be seen; only their start counts here.
    works->runFlag = 0;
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
    setup.EnableWrite = setup.EnableRead = setup.EnableCAT = setup.EnableFFT = '0';
    StartThreadCommRemote(works.get());
    works->errorMute = 0;
    AddErrore(works.get(), ERR_AUDIO_READ);
    AddErrore(works.get(), ERR_REMOTE_CAT);
    AddErrore(works.get(), ERR_COMM);
    ExitThreadRemote(works.get());
    // The remote threads clear their own flags and are not joined: read as they write.
    EXPECT_EQ(setupFlag(setup.EnableWrite), '0');
    EXPECT_EQ(setupFlag(setup.EnableFFT), '0');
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
         "echo 'Bus 001 Device 004: ID 0d8c:0014 audio'\necho 'Bus 001 Device 002: ID 1a86:7523 serial'\n",
         1},
        {"two audio interfaces", "echo 'ID 0d8c:0014'\necho 'ID 0d8c:0012'\n", 2},
    };
    for (const Case& c : cases) {
        root.command("/usr/bin/lsusb", std::string("#!/bin/sh\n") + c.lsusb);
        EXPECT_EQ(Get_AudioBIX(works.get()), c.want) << c.legend;
    }
}

TEST_F(StartupFixture, MailboxHandshakeWritesTheCodeTwiceAndWaitsForTheKeyThread) {
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    tinyMailboxServed = true;
    // Stands in for the key thread: takes each command and stores an answer.
    std::thread keyThread([&] {
        while (!stop) {
            if (uint8_t c = works->tinyPriorityCmd.load()) {
                EXPECT_EQ(c, 197);
                works->tinyState = 0x21;
                ++taken;
                works->tinyPriorityCmd = 0;
            }
            std::this_thread::yield();
        }
    });
    CmandoTinyconAttesaStato(works.get(), 197);
    stop = true;
    keyThread.join();
    tinyMailboxServed = false;
    EXPECT_EQ(taken.load(), 2);
    EXPECT_EQ(works->tinyPriorityCmd.load(), 0);
}

TEST_F(StartupFixture, MailboxIsSkippedWhenNoKeyThreadServesIt) {
    tinyMailboxServed = false;
    CmandoTinyconAttesaStato(works.get(), 165);
    EXPECT_EQ(works->tinyPriorityCmd.load(), 0);
}

TEST_F(StartupFixture, ForceCommandOnlyWhenTheControllerIsNotInTheWantedMode) {
    // Each command is written to the mailbox twice.
    struct Case {
        const char* legend;
        uint8_t localRemote, version, state;
        std::vector<int> want;
    } cases[] = {
        {"local, new controller in remote mode", 0, 8, 0x01, {165, 165}},
        {"local, new controller already local", 0, 8, 0x00, {}},
        {"local, old controller always", 0, 7, 0x00, {165, 165}},
        {"remote, new controller already remote", 1, 9, 0x01, {}},
        {"remote, old controller always", 1, 7, 0x01, {149, 149}},
    };
    root.command("/usr/bin/lsusb", "#!/bin/sh\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        works->localRemote = c.localRemote;
        works->tinyVersion = c.version;
        works->tinyState = c.state;
        FakeKeyThread key(works.get());
        StartLocalOrRemote(works.get());
        EXPECT_EQ(key.commands(), c.want);
    }
}

TEST_F(StartupFixture, RemoteStartWithoutUsbAudioStillStartsTheRemoteThreads) {
    root.command("/usr/bin/lsusb", "#!/bin/sh\n"); // no audio interface
    setup.EnableWrite = setup.EnableRead = setup.EnableCAT = setup.EnableFFT = '1';
    works->localRemote = 1;
    StartLocalOrRemote(works.get());
    EXPECT_TRUE(stderrWith("Remote GO!").empty());
    // The stop before the start clears the four characters, so every remote thread is started.
    EXPECT_EQ(stderrWith(">>>>>>>>>>>>>>>>>>>>>>>>> REMOTE STOP ").size(), 1u);
    for (const pthread_t* h : {&thrScrivi, &thrLeggi, &thrCat, &thrFFT, &thrCW})
        EXPECT_TRUE(threadStarted(*h));
    std::string file = root.read("/opt/set/setup.txt");
    for (const char* line : {"EnableRead: 1\n", "EnableWrite: 1\n", "EnableCAT: 1\n", "EnableFFT: 1\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
}

TEST_F(StartupFixture, CountdownSendsTheWakeCommandOnceAtFiveAndIsJoinedAtClose) {
    FakeKeyThread key(works.get());
    waitBIX = 6;
    works->initDone = 0;
    __atomic_store_n(&startInitThread, 1, __ATOMIC_SEQ_CST);
    StartLoadThread(works.get());
    ASSERT_TRUE(waitLog("Time Loading ...", 3, 10));
    __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(threadStarted(thInit));
    JoinAllThreads();
    EXPECT_FALSE(threadStarted(thInit));
    EXPECT_EQ(works->initDone.load(), 1);
    std::vector<std::string> lines = stderrWith("Time Loading ...");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Time Loading ... 6..");
    EXPECT_EQ(lines[1], "Time Loading ... 5..");
    EXPECT_EQ(lines[2], "Time Loading ... 4..");
    EXPECT_EQ(key.commands(), (std::vector<int>{181, 181}));
}

TEST_F(StartupFixture, CountdownStopsAtZeroWhenStartUpRunsLate) {
    waitBIX = 1;
    __atomic_store_n(&startInitThread, 1, __ATOMIC_SEQ_CST);
    StartLoadThread(works.get());
    ASSERT_TRUE(waitLog("Time Loading ...", 3, 10));
    __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);
    JoinAllThreads();
    std::vector<std::string> lines = stderrWith("Time Loading ...");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Time Loading ... 1..");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "Time Loading ... 0..") << i;
}
