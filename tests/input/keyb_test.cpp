/*
 * Drives the keyboard code at three levels: single key events, a byte stream cut at awkward
 * places, and the whole reader thread on a FIFO. Results are read from shared state, namely the
 * run flag, the modem lines of a port, the saved settings file and the log. An F12 press is the
 * stop signal at each level: the handler clears the run flag and returns false, the stream feeder
 * passes that false on, and the thread ends.
 */
#include "input/keyb.h"

#include "core/works.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <pty.h>
#include <thread>

namespace {

struct KeybTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    SetupRecord rec{};
    void SetUp() override {
        // The record is attached before initSetup runs, which receives only the Works and so has
        // no other way to reach it.
        w->setup = &rec;
        initSetup(w.get());
    }
};

// The default value 1 is a press; in Linux input events 0 is a release and 2 an auto-repeat.
input_event key(int code, int value = 1) {
    input_event ev{};
    ev.type = EV_KEY;
    ev.code = uint16_t(code);
    ev.value = value;
    return ev;
}

TEST_F(KeybTest, OnlyPressesActAndF12EndsTheProgram) {
    w->runFlag = 1;
    EXPECT_TRUE(HandleKeybEvent(w.get(), key(KEY_F12, 2))); // auto-repeat
    EXPECT_TRUE(HandleKeybEvent(w.get(), key(KEY_F12, 0))); // release
    EXPECT_EQ(w->runFlag.load(), 1);
    EXPECT_FALSE(HandleKeybEvent(w.get(), key(KEY_F12)));
    EXPECT_EQ(w->runFlag.load(), 0);
}

TEST_F(KeybTest, ModemLinesOfTheCatPort) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    w->catFD = slave;
    auto bits = [&] {
        int b = 0;
        ioctl(slave, TIOCMGET, &b);
        return b;
    };
    // F2 and F4 go first so that DTR and RTS are up before F1 is expected to drop DTR alone.
    HandleKeybEvent(w.get(), key(KEY_F2));
    HandleKeybEvent(w.get(), key(KEY_F4));
    // A pseudo-terminal may not keep modem lines; only check where it does.
    if (bits() & TIOCM_DTR) {
        HandleKeybEvent(w.get(), key(KEY_F1));
        EXPECT_FALSE(bits() & TIOCM_DTR);
        EXPECT_TRUE(bits() & TIOCM_RTS); // RTS unaffected
    }
    close(master);
    close(slave);
}

TEST_F(KeybTest, RecordsSplitAcrossReadsAreJoined) {
    w->runFlag = 1;
    input_event evs[3] = {key(KEY_A), key(KEY_F12, 0), key(KEY_F12)};
    const auto* bytes = reinterpret_cast<const unsigned char*>(evs);
    KeybStream s;
    auto handle = [this](const input_event& ev) { return HandleKeybEvent(w.get(), ev); };
    // Five bytes are less than one record, so nothing can be handled yet and the feeder must keep
    // them in the stream state.
    EXPECT_TRUE(FeedKeybBytes(&s, bytes, 5, handle));
    // This chunk completes the A press and the F12 release but leaves the F12 press three bytes
    // short, so the run flag must still be 1 afterwards.
    EXPECT_TRUE(FeedKeybBytes(&s, bytes + 5, sizeof evs - 5 - 3, handle));
    EXPECT_EQ(w->runFlag.load(), 1);
    EXPECT_FALSE(FeedKeybBytes(&s, bytes + sizeof evs - 3, 3, handle));
    EXPECT_EQ(w->runFlag.load(), 0);
}

// The bench feeds the keyboard through a FIFO of native input records at the by-id path.
TEST_F(KeybTest, ThreadReadsAFifoKeyboardAndF11SavesTheSettings) {
    const std::string dir = root.at("/dev/input/by-id");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    const std::string fifo = dir + "/usb-bench-event-kbd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, opening a FIFO for both reading and writing does not wait for a partner, and the
    // descriptor held here keeps the reader from seeing end of file.
    int wfd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(wfd, 0);
    w->runFlag = 1;
    std::thread t(keyb, w.get());
    input_event evs[2] = {key(KEY_F11), key(KEY_F12)};
    // The order matters: F11 has to be handled before F12 stops the reading.
    ASSERT_EQ(write(wfd, evs, sizeof evs), ssize_t(sizeof evs));
    t.join(); // F12 ends the thread
    close(wfd);
    EXPECT_EQ(w->runFlag.load(), 0);
    EXPECT_TRUE(root.exists("/opt/set/setup.txt"));
    bool saved = false, grabFailed = false;
    for (auto& l : root.logLines()) {
        saved = saved || l.find("Save setup") != std::string::npos;
        grabFailed = grabFailed || l.find("can't grab") != std::string::npos;
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(grabFailed); // a FIFO cannot be grabbed: logged, and reading went on
}

} // namespace
