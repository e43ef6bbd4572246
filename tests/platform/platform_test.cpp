// The host backend of the platform layer: path and command mapping, log file, screen and GPIO files.
#include "platform/host/host.h"
#include "platform/platform.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

// An absolute path gets the root put in front, a relative name stays as it is, and /dev/null is
// the absolute path that is left alone.
TEST(PlatformPaths, AbsolutePathsMapIntoTheRootAndOthersStay) {
    TempRoot root;
    struct Case {
        const char* sys;
        std::string want;
    } cases[] = {
        {"/opt/set/setup.txt", root.path + "/opt/set/setup.txt"},
        {"statusB.png", "statusB.png"},
        {"/dev/null", "/dev/null"},
        {"/dev/ttyAMA0", root.path + "/dev/ttyAMA0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platPath(c.sys), c.want) << c.sys;
}

TEST(PlatformCommands, PathsInsideCommandsAreMappedAndQuotedTextIsNot) {
    TempRoot root;
    std::string cmd = platCommand("mount -o remount defaults,rw /opt/set");
    // Looking for the option's tail, a space and the rooted path together shows that only the path
    // was changed and the words before it stayed in place.
    EXPECT_NE(cmd.find("rw " + root.path + "/opt/set"), std::string::npos) << cmd;
    cmd = platCommand("/bin/echo -e -n '/not/a/path' >/dev/tty0 2>/dev/null");
    EXPECT_NE(cmd.find(root.path + "/bin/echo"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("'/not/a/path'"), std::string::npos) << cmd;
    // The redirection target is mapped although it is joined to the > sign, while the 2>/dev/null
    // after it keeps the real device.
    EXPECT_NE(cmd.find(">" + root.path + "/dev/tty0"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("2>/dev/null"), std::string::npos) << cmd;
}

TEST(PlatformCommands, OnlyTheRootsToolsAreFound) {
    TempRoot root;
    root.command("/bin/hello", "#!/bin/sh\necho hi > \"$1\"\nexit 3\n");
    // The script writes to its first argument, so finding the text under the root shows that the
    // argument was mapped too; 3 is the script's own exit status handed back.
    EXPECT_EQ(platSystem("hello /tmp/out.txt"), 3);
    EXPECT_EQ(root.read("/tmp/out.txt"), "hi\n");
    // A command the root does not provide must not reach the machine's own one.
    EXPECT_EQ(platSystem("reboot"), 127);
    // 127 is the shell's status for a command that was not found.
    EXPECT_EQ(platSystem("ls /"), 127);
}

TEST(PlatformCommands, PopenReadsTheOutput) {
    TempRoot root;
    root.command(
        "/usr/bin/lsusb",
        "#!/bin/sh\necho 'Bus 001 Device 002: ID 0d8c:0012'\necho 'Bus 001 Device 003: ID 1234:5678'\n");
    FILE* f = platPopen("lsusb | grep 0d8c", "r");
    ASSERT_NE(f, nullptr);
    char line[128];
    int n = 0;
    while (fgets(line, sizeof line, f))
        ++n;
    // A pipeline's status is that of its last command, so 0 means that grep found a match; of the
    // two device lines only the first contains 0d8c.
    EXPECT_EQ(platPclose(f), 0);
    EXPECT_EQ(n, 1);
}

TEST(PlatformLog, LinesCarryTheirLevelAndStderrTextIsCopied) {
    TempRoot root;
    platLog(PLAT_LOG_ERR, "can't open %s", "/opt/set/setup.txt");
    platLog(PLAT_LOG_INFO, "Pitch: -%s-", "2500");
    platErr("Init Setup! ");
    auto lines = root.logLines();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" err: can't open /opt/set/setup.txt"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" info: Pitch: -2500-"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" stderr: Init Setup! "), std::string::npos) << lines[2];
}

TEST(PlatformScreen, FramebufferFileIsAn800x480x32Screen) {
    TempRoot root;
    int fd = platFbOpen();
    ASSERT_GE(fd, 0);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    ASSERT_EQ(platFbGetVar(fd, &var), 0);
    ASSERT_EQ(platFbGetFix(fd, &fix), 0);
    EXPECT_EQ(var.xres, 800u);
    EXPECT_EQ(var.yres, 480u);
    EXPECT_EQ(var.bits_per_pixel, 32u);
    // Four bytes a pixel give 1,536,000 bytes; the test writes the last of them, so a file or
    // mapping that is too short would show.
    size_t size = 800 * 480 * 4;
    void* m = platFbMap(fd, size);
    ASSERT_NE(m, MAP_FAILED);
    static_cast<uint8_t*>(m)[size - 1] = 0x5a;
    munmap(m, size);
    close(fd);
    struct stat st {};
    // The mapping has to be shared with the file: the byte stored through memory is looked for by
    // reading the file back.
    ASSERT_EQ(stat(root.at("/dev/fb0").c_str(), &st), 0);
    EXPECT_EQ(size_t(st.st_size), size);
    EXPECT_EQ(uint8_t(root.read("/dev/fb0").back()), 0x5a);
}

TEST(PlatformGpio, RegisterBlockIsASharedFileOf4096Bytes) {
    TempRoot root;
    volatile uint32_t* gpio = platGpioMap();
    ASSERT_NE(gpio, nullptr);
    // Byte offset 0x34 is index 13 of the 32-bit registers. In little-endian order the value is
    // stored as 00 00 C0 0F, so the bytes at offsets 2 and 3 of the word are C0 and 0F.
    gpio[0x34 / 4] = 0x0FC00000u;
    std::string bytes = root.read("/dev/mem");
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(uint8_t(bytes[0x34 + 2]), 0xC0);
    EXPECT_EQ(uint8_t(bytes[0x34 + 3]), 0x0F);
}

// A line counts as a repeat only if both its place and its text match. The three calls held after
// 100000 are reported at 101000, exactly one second later, which already passes. The one held at
// 101001 is reported at 109000, and the count then starts again, so 110000 reports 0.
TEST(PlatformLog, TheSameLineFromTheSamePlaceGoesOutOnceASecondWithItsRepeatCount) {
    const char* const siteA = "ring %s";
    const char* const siteB = "%s"; // another call site with the same text
    struct Step {
        const void* site;
        const char* text;
        int64_t ms;
        bool out;
        int repeats;
    } steps[] = {
        {siteA, "ring full", 100000, true, 0},  {siteA, "ring full", 100010, false, 0},
        {siteA, "ring full", 100500, false, 0}, {siteA, "ring full", 100999, false, 0},
        {siteA, "ring full", 101000, true, 3},  {siteA, "ring full", 101001, false, 0},
        {siteB, "ring full", 101002, true, 0},  {siteA, "ring empty", 101003, true, 0},
        {siteA, "ring full", 109000, true, 1},  {siteA, "ring full", 110000, true, 0},
    };
    for (const Step& s : steps) {
        // Starting at -1 tells a count of 0 that was really stored from one that was never set.
        int repeats = -1;
        EXPECT_EQ(platLogRepeatPass(s.site, s.text, s.ms, &repeats), s.out) << s.text << " at " << s.ms;
        if (s.out) {
            EXPECT_EQ(repeats, s.repeats) << s.text << " at " << s.ms;
        }
    }
}

TEST(PlatformLog, AFloodOfOneLineIsWrittenOnceThenCountedWhenTheNextGetsThrough) {
    TempRoot root;
    // One lambda keeps all the calls at a single place in the code with a single format string, so
    // the filter sees them as the same line.
    auto logOnce = [] { platLog(PLAT_LOG_ERR, "port %s missing", "/dev/ttyAMA0"); };
    for (int i = 0; i < 40; ++i)
        logOnce();
    // A flood of 40 lines takes far less than the second the limit holds each line back for.
    std::vector<std::string> lines = root.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("err: port /dev/ttyAMA0 missing"), std::string::npos) << lines[0];
    platSleepMs(1100);
    logOnce();
    lines = root.logLines();
    // Three lines: the first of the flood, the one let through after the pause, and the note on
    // the 39 held back, which follows the line it speaks of.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[1].find("err: port /dev/ttyAMA0 missing"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("err: the line above stood for 39 repeats: port /dev/ttyAMA0 missing"),
              std::string::npos)
        << lines[2];
}

TEST(PlatformLog, OnePlaceWritesABurstThenTenLinesASecondHoweverItsTextVaries) {
    // Clears what earlier tests left in the filter, so that the budgets counted below start full.
    platLogRepeatReset();
    const char* const site = "wrong message type: %x";
    const char* const other = "Connected by %s";
    int out = 0;
    char text[32];
    // More distinct texts than the filter has entries, all within one second.
    for (int i = 0; i < 300; ++i) {
        snprintf(text, sizeof text, "wrong message type: %x", i);
        int repeats = -1, held = -1;
        // Each text is new, so the repeat rule holds none of them back and only the budget of the
        // place can. All calls carry the same time, so no budget is regained: 100 pass and 200 are
        // held.
        out += platLogRepeatPass(site, text, 200000, &repeats, &held);
    }
    EXPECT_EQ(out, 100) << "the burst";
    int repeats = -1, held = -1;
    EXPECT_TRUE(platLogRepeatPass(other, "Connected by 10.0.0.1", 200300, &repeats, &held))
        << "another place keeps its own budget";
    EXPECT_EQ(held, 0);
    EXPECT_TRUE(platLogRepeatPass(site, "wrong message type: 1000", 201000, &repeats, &held));
    EXPECT_EQ(held, 200) << "the next line that goes out says how many were held back";
    EXPECT_EQ(repeats, 0);
    // After the burst, ten lines a second.
    out = 1;
    for (int i = 0; i < 300; ++i) {
        snprintf(text, sizeof text, "wrong message type: %x", 2000 + i);
        // These calls run from 201001 to 203991 ms. Ten lines a second since the burst at 200000
        // come to just under 40, which includes the line sent at 201000 that the counter starts
        // with; the bounds leave some room around that.
        out += platLogRepeatPass(site, text, 201001 + i * 10, &repeats, &held);
    }
    EXPECT_GE(out, 30);
    EXPECT_LE(out, 41);
}

// Bytes that are not printable become \x and two hex digits, and so does the backslash itself, so
// an escape cannot be confused with text from the peer. Three dots mark a cut, whether by the byte
// limit or by the buffer. With a capacity of 12, two escapes take 8 characters, the dots 3 and the
// terminator 1.
TEST(PlatformLog, ExcerptsOfPeerBytesArePrintableAndShort) {
    struct Case {
        std::string in;
        size_t maxBytes;
        size_t cap;
        std::string out;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", 40, 200, "GET / HTTP/1.1\\x0d\\x0a"},
        {std::string("a\0b\\c\x7f\xff", 7), 40, 200, "a\\x00b\\x5cc\\x7f\\xff"},
        {std::string(1000, 'k'), 8, 200, "kkkkkkkk..."},
        {"\x01\x02\x03\x04", 40, 12, "\\x01\\x02..."}, // the buffer ends first
        {"", 40, 200, ""},
    };
    for (const Case& c : cases) {
        char out[200];
        size_t n = platExcerpt(out, c.cap, c.in.data(), c.in.size(), c.maxBytes);
        EXPECT_EQ(std::string(out), c.out) << c.in;
        // The result is the length written without the terminator, so it stays below the capacity
        // even when the text is cut.
        EXPECT_EQ(n, c.out.size());
        EXPECT_LT(n, c.cap);
    }
}

namespace {
// A real handler is needed: an ignored signal would not interrupt the sleep, and the default
// action of SIGUSR1 would end the process.
void ignoreSignal(int) {}
} // namespace

TEST(PlatformTime, ASleepLastsItsWholeTimeThroughSignals) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: every signal interrupts the sleep's system call
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // Taken before the helper thread starts, so the signals are aimed at the thread that sleeps.
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
        while (!done) {
            pthread_kill(sleeper, SIGUSR1);
            // One signal about every 20 ms interrupts the 400 ms sleep many times over.
            usleep(20 * 1000);
        }
    });
    const int64_t start = platMonotonicMs();
    platSleepMs(400);
    const int64_t slept = platMonotonicMs() - start;
    done = true;
    // The helper must be finished before the old action is restored, or a late SIGUSR1 could meet
    // the default action and kill the test run.
    pest.join();
    sigaction(SIGUSR1, &old, nullptr);
    // Only the lower bound is checked, since a loaded machine may wake the sleeper late.
    EXPECT_GE(slept, 400);
}

TEST(TestRoot, ReplacingALinkedToolWritesTheRootsOwnFileAndLeavesThePcsToolAlone) {
    TempRoot root;
    TempRoot pc; // stands in for the PC's own directories
    pc.write("/bin/tool", "the PC's tool\n");
    // The tool in the root is now a link, and opening it for writing would follow it into the
    // other directory. The link itself has to be replaced by a new file, which the two reads below
    // tell apart.
    ASSERT_EQ(symlink(pc.at("/bin/tool").c_str(), root.at("/bin/tool").c_str()), 0);
    root.command("/bin/tool", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(pc.read("/bin/tool"), "the PC's tool\n");
    EXPECT_EQ(root.read("/bin/tool"), "#!/bin/sh\nexit 0\n");
}
