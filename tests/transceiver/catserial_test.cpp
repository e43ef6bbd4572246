#include "transceiver/catserial.h"

#include "core/works.h"
#include "settings/setup.h"
#include "transceiver/pty_peer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>

namespace {

const std::string kRequest("\x00\x00\x00\x00\x03", 5);

struct CatSerialTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    ThreadRunner runner;

    void SetUp() override {
        setup.EnableCatSerial = '1';
        snprintf(setup.CatSerialPort, sizeof setup.CatSerialPort, "%s", "/dev/TARQ817");
        w->setup = &setup;
        w->runFlag = 1;
        w->catSerFD = -1;
    }
    void TearDown() override { runner.stop(w.get()); }
};

TEST(CatBcd, ValidityOfEveryNibblePair) {
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(VerifyByteFreq(uint8_t(b)) != 0, (b >> 4) > 9 || (b & 15) > 9) << b;
}

TEST_F(CatSerialTest, AnswersDecodeOrLeaveTheFrequency) {
    struct Case {
        const char* bytes;
        int32_t expectHz; // -1: unchanged
        bool printed;
    } cases[] = {
        {"\x01\x42\x34\x56\x01", 14234560, false}, {"\x00\x70\x00\x00\x0c", 7000000, false},
        {"\x01\x4A\x00\x00\x01", -1, true},        {"\x0A\x00\x00\x00\x00", -1, true},
        {"\x01\x42\x34\x5F\x01", -1, true},
        // Valid BCD, but outside every band the amplifier has: refused.
        {"\x14\x50\x00\x00\x00", -1, false},       {"\x00\x00\x00\x00\x01", -1, false},
        {"\x00\x00\x00\x01\x01", 10, false},
    };
    for (auto& c : cases) {
        w->freqCatHz = 3500000;
        lastCommandSent = 3;
        DecodeCatSerialCmd(w.get(), reinterpret_cast<const uint8_t*>(c.bytes), 5);
        EXPECT_EQ(w->freqCatHz.load(), c.expectHz < 0 ? 3500000 : c.expectHz);
        EXPECT_EQ(w->catModeByte.load(), uint8_t(c.bytes[4]));
        EXPECT_EQ(lastCommandSent.load(), 0);
    }
    EXPECT_TRUE(logHas(root, "CAT FT817 freq not decoded :  01 4a 00 00 01"));
    EXPECT_TRUE(logHas(root, "CAT FT817 freq not decoded :  0a 00 00 00 00"));
}

TEST_F(CatSerialTest, ARunOfUnusableFrequenciesIsLoggedOnce) {
    auto decode = [&](const char* bytes) {
        lastCommandSent = 3;
        DecodeCatSerialCmd(w.get(), reinterpret_cast<const uint8_t*>(bytes), 5);
    };
    auto refusals = [&] {
        int n = 0;
        for (auto& l : root.logLines())
            n += l.find("CAT: frequency 0 Hz is outside every band") != std::string::npos;
        return n;
    };
    decode("\x01\x42\x00\x00\x01");
    for (int i = 0; i < 3; ++i)
        decode("\x00\x00\x00\x00\x01");
    EXPECT_EQ(w->freqCatHz.load(), 14200000);
    EXPECT_EQ(refusals(), 1);
    // A usable answer ends the run; the next refusal is worth a line again (the log's own
    // limit on a line repeated within a second is set aside for this).
    platLogRepeatReset();
    decode("\x00\x70\x00\x00\x01");
    decode("\x00\x00\x00\x00\x01");
    EXPECT_EQ(refusals(), 2);
    EXPECT_EQ(w->freqCatHz.load(), 7000000);
}

TEST_F(CatSerialTest, AnswerWithoutARequestInFlightIsIgnored) {
    w->freqCatHz = 0;
    lastCommandSent = 0;
    DecodeCatSerialCmd(w.get(), reinterpret_cast<const uint8_t*>("\x01\x42\x34\x56\x01"), 5);
    EXPECT_EQ(w->freqCatHz.load(), 0);
}

TEST_F(CatSerialTest, PollsAndFollowsTheTransceiver) {
    PtyPeer peer(root, "/dev/TARQ817");
    runner.start(CatSerial, w.get());
    ASSERT_EQ(peer.take(5), kRequest);
    // An answer split across writes is assembled into one.
    peer.send(std::string("\x01\x42", 2));
    platSleepMs(30);
    peer.send(std::string("\x34\x56\x01", 3));
    ASSERT_EQ(peer.take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 14234560);
    peer.send(std::string("\x00\x70\x00\x00\x00", 5));
    ASSERT_EQ(peer.take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 7000000);
    EXPECT_TRUE(logHas(root, "OK works->catSerFD="));
    // The line is 9600 8N2, raw.
    termios tio{};
    ASSERT_EQ(tcgetattr(peer.slave, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B9600));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(tio.c_cflag & PARENB);
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
}

TEST_F(CatSerialTest, SilenceTimesOutAndAsksAgain) {
    PtyPeer peer(root, "/dev/TARQ817");
    int64_t t0 = platMonotonicMs();
    runner.start(CatSerial, w.get());
    ASSERT_EQ(peer.take(5), kRequest);
    ASSERT_EQ(peer.take(5, 6000), kRequest);
    // 1.5 s of polling and the 1 s pause, with generous room either way.
    int64_t dt = platMonotonicMs() - t0;
    EXPECT_GE(dt, 2000);
    EXPECT_LT(dt, 5000);
    EXPECT_TRUE(logHas(root, "<<<<<<<<<<<<<<<<<<<<TIMEOUT SERIAL CAT!!!!"));
    EXPECT_EQ(w->freqCatHz.load(), 0);

    // A silence is logged once, however many requests go unanswered, and its end once.
    ASSERT_EQ(peer.take(5, 6000), kRequest);
    EXPECT_EQ(logCount(root, "TIMEOUT SERIAL CAT"), 1);
    peer.send(std::string("\x00\x70\x00\x00\x00", 5));
    ASSERT_EQ(peer.take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 7000000);
    EXPECT_TRUE(logHas(root, "CAT FT817: the radio answers again after"));
    EXPECT_EQ(logCount(root, "TIMEOUT SERIAL CAT"), 1);
}

TEST_F(CatSerialTest, EndsWithinAPassWhenTheModeChangesAndClosesThePort) {
    PtyPeer peer(root, "/dev/TARQ817");
    runner.start(CatSerial, w.get());
    ASSERT_EQ(peer.take(5), kRequest);
    ASSERT_TRUE(eventually([&] { return w->catSerFD.load() >= 0; }));
    setSetupFlag(setup.EnableCatSerial, '0'); // read by the running thread
    EXPECT_TRUE(runner.joinWithin(2000));
    EXPECT_EQ(w->catSerFD.load(), -1);
}

TEST_F(CatSerialTest, MissingPortIsShownUntilItAppears) {
    runner.start(CatSerial, w.get());
    ASSERT_TRUE(eventually([&] { return w->portErrorThread.load() == 2; }));
    EXPECT_STREQ(w->portErrorText, "CAT: Unable to open device /dev/TARQ817");
    EXPECT_TRUE(logHas(root, "Unable to open device /dev/TARQ817"));
    // Plugged in later: taken within a few seconds, and the text is cleared from the screen.
    PtyPeer peer(root, "/dev/TARQ817");
    ASSERT_EQ(peer.take(5, 3000), kRequest);
    EXPECT_EQ(w->portErrorThread.load(), -1);
    peer.send(std::string("\x00\x70\x00\x00\x00", 5));
    ASSERT_EQ(peer.take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 7000000);
}

TEST_F(CatSerialTest, AnUnpluggedTransceiverIsFollowedAgainWhenItIsBack) {
    auto peer = std::make_unique<PtyPeer>(root, "/dev/TARQ817");
    runner.start(CatSerial, w.get());
    ASSERT_EQ(peer->take(5), kRequest);
    peer->send(std::string("\x01\x42\x00\x00\x01", 5));
    ASSERT_EQ(peer->take(5), kRequest);
    peer->unplug();
    ASSERT_TRUE(eventually([&] { return w->portErrorThread.load() == 2; }));
    EXPECT_STREQ(w->portErrorText, "CAT: Lost device /dev/TARQ817");
    EXPECT_EQ(w->catSerFD.load(), -1);
    platSleepMs(300);
    const int64_t back = platMonotonicMs();
    peer = std::make_unique<PtyPeer>(root, "/dev/TARQ817");
    ASSERT_EQ(peer->take(5, 3000), kRequest);
    EXPECT_LT(platMonotonicMs() - back, 3000);
    EXPECT_EQ(w->portErrorThread.load(), -1);
    peer->send(std::string("\x00\x70\x00\x00\x01", 5));
    ASSERT_EQ(peer->take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 7000000);
    EXPECT_TRUE(logHas(root, "Lost device /dev/TARQ817"));
    EXPECT_TRUE(logHas(root, "CAT: port /dev/TARQ817 open again"));
}

TEST_F(CatSerialTest, StrayBytesDoNotShiftTheFraming) {
    PtyPeer peer(root, "/dev/TARQ817");
    runner.start(CatSerial, w.get());
    ASSERT_EQ(peer.take(5), kRequest);
    // An answer with one byte too many is not believed ...
    peer.send(std::string("\x01\x42\x00\x00\x01\x55", 6));
    ASSERT_EQ(peer.take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 0);
    EXPECT_TRUE(logHas(root, "CAT FT817 answer followed by more bytes, dropped :  01 42 00 00 01"));
    // ... and the extra byte does not become the first of the next answer.
    peer.send(std::string("\x01\x42\x00\x00\x01", 5));
    ASSERT_EQ(peer.take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 14200000);
    // Noise while no request is out (here in the pause after a silent poll) is dropped before
    // the next request.
    ASSERT_EQ(peer.take(5, 6000), kRequest);
    EXPECT_EQ(peer.drain(500), "");
    peer.send(std::string("\x07", 1));
    ASSERT_EQ(peer.take(5, 6000), kRequest);
    peer.send(std::string("\x00\x70\x00\x00\x01", 5));
    ASSERT_EQ(peer.take(5), kRequest);
    EXPECT_EQ(w->freqCatHz.load(), 7000000);
}

TEST_F(CatSerialTest, APortThatTakesNothingDoesNotSpin) {
    // A pty whose output is stopped (as by a peer's XOFF) accepts no byte at all.
    PtyPeer peer(root, "/dev/TARQ817");
    int fd = platOpen("/dev/TARQ817", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The kernel moves written bytes on to the other side's buffer later: fill until a pause
    // has freed nothing, so that no room can appear during the write below.
    std::string fill(65536, 'x');
    for (int round = 0; round < 100; ++round) {
        bool took = false;
        while (write(fd, fill.data(), fill.size()) > 0)
            took = true;
        if (!took && round > 0)
            break;
        usleep(50 * 1000);
    }
    int64_t t0 = platMonotonicMs();
    EXPECT_EQ(writeSerialCatPort(fd, reinterpret_cast<const uint8_t*>(kRequest.data()), 5, w.get()), -1);
    EXPECT_LT(platMonotonicMs() - t0, 2000);
    close(fd);
    EXPECT_EQ(writeSerialCatPort(-1, reinterpret_cast<const uint8_t*>(kRequest.data()), 5, w.get()), -1);
}

} // namespace
