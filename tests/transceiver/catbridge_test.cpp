#include "transceiver/catbridge.h"

#include "core/records.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/host/usbsim.h"
#include "remote/wsocket.h"
#include "settings/setup.h"
#include "transceiver/pty_peer.h"
#include "transceiver/serialio.h"
#include "transceiver/usbids.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CatAnswers, SplitAtTheSemicolonAndOverlongOnesDropped) {
    CatAnswerBuf b;
    auto feed = [&](const std::string& s) {
        std::vector<std::string> out;
        for (char c : s)
            if (int n = catAnswerTake(&b, c))
                out.emplace_back(b.data, size_t(n));
        return out;
    };
    EXPECT_EQ(feed("FA00014070000;IF0;"), (std::vector<std::string>{"FA00014070000;", "IF0;"}));
    EXPECT_EQ(feed("FA0001"), std::vector<std::string>{});
    EXPECT_EQ(feed("4070000;"), std::vector<std::string>{"FA00014070000;"});
    const std::string fits = std::string(198, 'x') + ";";
    EXPECT_EQ(feed(fits), std::vector<std::string>{fits});
    EXPECT_EQ(feed(std::string(199, 'x') + ";"), std::vector<std::string>{});
    // 200 bytes without an end are dropped; what follows starts afresh.
    EXPECT_EQ(feed(std::string(200, 'y') + "AB;"), std::vector<std::string>{"AB;"});
}

TEST(Cw, TimingFollowsTheClientAfterOneLatency) {
    // T at client 0 s, "+" at 0.1 s, "-" at 0.2 s, all received at 5.00 s, latency 0.3 s.
    CwEvent t{0, 0, 5, 0, 'T', {}}, on{0, 100000, 5, 0, '+', {}}, off{0, 200000, 5, 0, '-', {}};
    int64_t d = 0;
    EXPECT_EQ(cwDueUs(t, &d, 300000), 5300000);
    EXPECT_EQ(cwDueUs(on, &d, 300000), 5400000);
    EXPECT_EQ(cwDueUs(off, &d, 300000), 5500000);
    // A later T takes a new offset; the events after it keep it.
    CwEvent t2{10, 0, 20, 500000, 'T', {}}, r{10, 50000, 99, 0, 'R', {}};
    EXPECT_EQ(cwDueUs(t2, &d, 300000), 20800000);
    EXPECT_EQ(cwDueUs(r, &d, 300000), 20850000);

    auto w = std::make_unique<Works>();
    w->bufferChunks = 3;
    w->captureChunkFrames = 480;
    EXPECT_EQ(cwLatencyUs(w.get()), 30000);
}

TEST(UsbIds, DefaultsAndOverrides) {
    UsbIds d;
    UsbIds p = ParseUsbIds("UsbVendor 1a2b\nUsbProductVE\t0x00ff\r\nUsbProductVA zz\nUsbProductBIX 10000\n"
                           "UsbProductBIXX 5\n");
    EXPECT_EQ(p.vendor, 0x1A2B);
    EXPECT_EQ(p.productVe, 0x00FF);
    EXPECT_EQ(p.productVa, d.productVa);
    EXPECT_EQ(p.productBix, d.productBix);
    TempRoot root;
    EXPECT_EQ(ReadUsbIds().vendor, d.vendor);
    root.write("/opt/set/usbids.txt", "UsbProductBIX 4321\n");
    EXPECT_EQ(ReadUsbIds().productBix, 0x4321);
}

TEST(SerialLine, SettingTheLineDropsWhatWasThereButTheReadTimesKeepAnAnswer) {
    TempRoot root;
    PtyPeer peer(root, "/dev/ttyUSB0");
    const int fd = open(root.at("/dev/ttyUSB0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto pending = [fd] {
        char buf[16];
        const ssize_t n = read(fd, buf, sizeof buf);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    peer.send("stale;");
    platSleepMs(20);
    ASSERT_TRUE(setSerialLine(fd, B115200, 0, 1, 0));
    EXPECT_EQ(pending(), "") << "what came before the port was set up";
    // The answer to a command comes before the program sets the time-out it reads it with.
    peer.send("DT001;");
    platSleepMs(20);
    ASSERT_TRUE(setReadTimes(fd, 0, 10));
    EXPECT_EQ(pending(), "DT001;");
    close(fd);
}

// The transceiver's side of a USB serial port: answers "DT;" with the text given.
struct CatPeer {
    PtyPeer pty;
    std::string answer;
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::thread thread;

    CatPeer(const TempRoot& root, const std::string& path, std::string reply)
        : pty(root, path), answer(std::move(reply)) {
        thread = std::thread([this] {
            std::string got;
            while (!stop) {
                got += pty.drain(20);
                size_t at = got.find("DT;");
                if (at != std::string::npos) {
                    got.erase(0, at + 3);
                    ++asked;
                    if (!answer.empty())
                        pty.send(answer);
                }
            }
        });
    }
    void quiet() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    ~CatPeer() { quiet(); }
};

struct BridgeTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    ThreadRunner runner;

    void SetUp() override {
        snprintf(setup.CatPort, sizeof setup.CatPort, "%s", "/dev/TARQCAT");
        setup.EnableCAT = '1';
        w->setup = &setup;
        w->runFlag = 1;
        InitErrorTable(w.get());
    }
    void TearDown() override {
        runner.stop(w.get());
        if (w->catFD.load() >= 0)
            close(w->catFD.load());
    }
    // Lines of the log that name a port, in order.
    std::vector<std::string> tried() {
        std::vector<std::string> out;
        for (auto& l : root.logLines())
            if (l.find("Opened  /dev/") != std::string::npos)
                out.push_back(l.substr(l.find("/dev/")));
        return out;
    }
};

TEST_F(BridgeTest, SearchTriesTheLastPortFirstAndTakesTheOneThatAnswers) {
    CatPeer first(root, "/dev/ttyUSB0", "DT001;");
    CatPeer second(root, "/dev/ttyUSB1", "");
    ASSERT_EQ(VerifyCAT(w.get()), 0);
    EXPECT_EQ(tried(), (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0"}));
    EXPECT_EQ(second.asked.load(), 1);
    EXPECT_TRUE(logHas(root, "Cannot connect BIX using /dev/ttyUSB1"));
    ASSERT_GT(w->catFD.load(), 0);
    // The descriptor taken is the answering port's.
    first.quiet();
    write(w->catFD.load(), "FA;", 3);
    EXPECT_EQ(first.pty.take(3), "FA;");
}

TEST_F(BridgeTest, AnIncompleteAnswerIsNoTransceiver) {
    CatPeer only(root, "/dev/ttyUSB0", "DT0");
    int64_t t0 = platMonotonicMs();
    EXPECT_EQ(VerifyCAT(w.get()), -1);
    EXPECT_LT(platMonotonicMs() - t0, 4000);
    EXPECT_EQ(w->catFD.load(), -1);
    EXPECT_TRUE(logHas(root, "Received \"DT0\" /dev/ttyUSB0"));
    EXPECT_TRUE(logHas(root, "CAT: Unable to open device /dev/TARQCAT"));
}

TEST_F(BridgeTest, NoPortAtAll) {
    EXPECT_EQ(VerifyCAT(w.get()), -1);
    EXPECT_TRUE(logHas(root, "No CAT serial port found"));
}

TEST_F(BridgeTest, BridgeEndsThroughExitWhenSwitchedOff) {
    CatPeer peer(root, "/dev/ttyUSB0", "DT001;");
    runner.start(Cat, w.get());
    ASSERT_TRUE(eventually([&] { return w->catFD.load() > 0; }, 6000));
    peer.pty.send("FA00014070000;");
    setSetupFlag(setup.EnableCAT, '0');
    EXPECT_TRUE(runner.joinWithin(2000));
    // Closed is "no port" (-1) for every user of the descriptor; 0 would be standard input.
    EXPECT_EQ(w->catFD.load(), -1);
    EXPECT_EQ(w->remoteRestart.load(), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_REMOTE_CAT), 1);
    EXPECT_TRUE(logHas(root, "CAT: EXIT!!"));
}

TEST_F(BridgeTest, AnUnpluggedTransceiverIsBridgedAgainWhenItIsBack) {
    auto peer = std::make_unique<CatPeer>(root, "/dev/ttyUSB0", "DT001;");
    runner.start(Cat, w.get());
    ASSERT_TRUE(eventually([&] { return w->catFD.load() >= 0; }, 6000));
    peer->quiet();
    peer->pty.unplug();
    // Seen at once, not taken for a port that has nothing to say.
    ASSERT_TRUE(eventually([&] { return ExistError(w.get(), ERR_REMOTE_CAT) == 1; }, 500));
    EXPECT_EQ(w->catFD.load(), -1);
    EXPECT_EQ(setupFlag(setup.EnableCAT), '1');
    platSleepMs(300);
    const int64_t back = platMonotonicMs();
    peer = std::make_unique<CatPeer>(root, "/dev/ttyUSB0", "DT001;");
    // The port is taken before its warning is dropped: both are awaited.
    ASSERT_TRUE(eventually([&] { return w->catFD.load() >= 0 && ExistError(w.get(), ERR_REMOTE_CAT) == 0; }, 3000));
    EXPECT_LT(platMonotonicMs() - back, 3000);
    EXPECT_TRUE(logHas(root, "CAT: lost port, searching again"));
    EXPECT_TRUE(logHas(root, "CAT: port open again"));
    // The new port is the one bridged.
    peer->quiet();
    write(w->catFD.load(), "FA;", 3);
    EXPECT_EQ(peer->pty.take(3), "FA;");
    // Ended before the peer goes, which the bridge would take for another unplugging.
    runner.stop(w.get());
}

TEST_F(BridgeTest, BridgeWithoutTransceiverListsTheWarning) {
    runner.start(Cat, w.get());
    EXPECT_TRUE(runner.joinWithin(6000));
    EXPECT_EQ(ExistError(w.get(), ERR_REMOTE_CAT), 1);
    EXPECT_EQ(setupFlag(setup.EnableCAT), '0');
}

TEST_F(BridgeTest, AudioCount) {
    root.command("/usr/bin/lsusb", "#!/bin/sh\necho 'Bus 001 Device 004: ID 0d8c:01af audio'\n"
                                   "echo 'Bus 001 Device 005: ID 0d8c:0014 other'\n");
    EXPECT_EQ(VerifyAudioBIX(w.get()), 1);
    root.command("/usr/bin/lsusb", "#!/bin/sh\n");
    EXPECT_EQ(VerifyAudioBIX(w.get()), 0);
}

TEST_F(BridgeTest, ReadinessWithoutTheTransceiverOnUsb) {
    // No device of the family on this computer's buses.
    EXPECT_EQ(Find_Remote_Settings(w.get()), 1);
}

TEST_F(BridgeTest, ReadinessLooksWhereTheSpectrumReaderWill) {
    // The simulated transceiver the host profile's reader would open: its device descriptor, with
    // the family's default ids, waits as the answer to the list's descriptor request.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const UsbIds ids;
    const uint8_t answer[4 + 18] = {18, 0, 0, 0, 18, 1, 0, 2, 0, 0, 0, 64,
                                    uint8_t(ids.vendor), uint8_t(ids.vendor >> 8), uint8_t(ids.productBix),
                                    uint8_t(ids.productBix >> 8), 0, 1, 1, 2, 3, 1};
    ASSERT_EQ(write(sv[1], answer, sizeof answer), ssize_t(sizeof answer));
    usbSimAttach(sv[0]);
    // Found on USB, so it is the missing CAT port that the check reports.
    EXPECT_EQ(Find_Remote_Settings(w.get()), 2);
    close(sv[1]);
}

int64_t wallUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

TEST_F(BridgeTest, CwKeysThePortInOrderAndBoundsAWaitIntoTheFuture) {
    PtyPeer peer(root, "/dev/ttyUSB0");
    int fd = platOpen("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GT(fd, 0);
    w->catFD = fd;
    std::vector<CwEvent> ring(kCwRingSize);
    w->cwRing = ring.data();
    w->bufferChunks = 1;
    w->captureChunkFrames = 480; // 10 ms
    const int64_t now = wallUs();
    auto ev = [&](int64_t clientUs, char key) {
        return CwEvent{int32_t(clientUs / 1000000),
                       int32_t(clientUs % 1000000),
                       int32_t(now / 1000000),
                       int32_t(now % 1000000),
                       key,
                       {}};
    };
    // Client clock 1000 s behind ours; the key-up comes 100 s "later" on the client's clock.
    const int64_t c0 = now - 1000000000LL;
    ring[0] = ev(c0, 'T');
    ring[1] = ev(c0 + 100000000LL, 'R');
    int64_t t0 = platMonotonicMs();
    runner.start(CW, w.get());
    // The thread plays what arrives after its start.
    ASSERT_TRUE(eventually([&] { return w->cwThreadStarts.load() > 0; }));
    platSleepMs(20);
    w->cwWrite = 2;
    EXPECT_EQ(peer.take(4, 2000), "CI2;");
    EXPECT_EQ(peer.take(4, 6000), "CI0;");
    const int64_t dt = platMonotonicMs() - t0;
    EXPECT_GE(dt, 2500);
    EXPECT_LT(dt, 6000);
    runner.stop(w.get());
    close(fd);
    w->catFD = -1;
}

// The CW thread of a remote session with the bridge port on a peer: 100 ms of audio latency.
struct CwTest : BridgeTest {
    std::unique_ptr<PtyPeer> peer;
    std::vector<CwEvent> ring = std::vector<CwEvent>(kCwRingSize);

    void SetUp() override {
        BridgeTest::SetUp();
        peer = std::make_unique<PtyPeer>(root, "/dev/ttyUSB0");
        w->catFD = platOpen("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GT(w->catFD.load(), 0);
        w->cwRing = ring.data();
        w->cwWrite = 0;
        w->bufferChunks = 10;
        w->captureChunkFrames = 480;
    }
    // A key event the server received just now, sent by the client now.
    void receive(char key) {
        const int64_t now = wallUs();
        const int i = w->cwWrite.load();
        ring[size_t(i)] = CwEvent{int32_t(now / 1000000),
                                  int32_t(now % 1000000),
                                  int32_t(now / 1000000),
                                  int32_t(now % 1000000),
                                  key,
                                  {}};
        w->cwWrite = (i + 1) % kCwRingSize;
    }
    void startCw(ThreadRunner& r) {
        const uint32_t before = w->cwThreadStarts.load();
        r.start(CW, w.get());
        ASSERT_TRUE(eventually([&] { return w->cwThreadStarts.load() > before; }));
        platSleepMs(20);
    }
};

TEST_F(CwTest, AKeyDownOfASessionThatEndedIsNotReplayedAfterItsRx) {
    startCw(runner);
    // The operator keys down and the connection drops before the key-down is due.
    receive('T');
    ASSERT_EQ(wsConnectionEnd(w.get()), 0);
    EXPECT_EQ(peer->drain(600), "RX;") << "the transmitter was keyed after the session ended";
    // The next operator's keying is played.
    receive('T');
    EXPECT_EQ(peer->take(4, 1000), "CI2;");
    receive('R');
    EXPECT_EQ(peer->take(4, 1000), "CI0;");
}

TEST_F(CwTest, ARestartedThreadReplaysNothingOfTheRingAndTheOldOneEnds) {
    // Keying of a session long gone, already played by an earlier thread.
    receive('T');
    receive('R');
    startCw(runner);
    EXPECT_EQ(peer->drain(400), "");
    ThreadRunner second;
    startCw(second);
    EXPECT_TRUE(runner.joinWithin(1000)) << "two CW threads would play every event twice";
    receive('T');
    EXPECT_EQ(peer->drain(500), "CI2;");
    second.stop(w.get());
}

} // namespace
