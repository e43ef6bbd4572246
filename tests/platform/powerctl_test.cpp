// The host profile's power controller: the bench's reply file, the command log the bench
// watches, and the model answering the key thread's real transaction on the mapped GPIO file.
#include "input/gpio.h"
#include "platform/host/powerctl.h"
#include "platform/platform.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

TEST(PowerCtlFile, WholeFileIsCheckedBeforeAReplyChanges) {
    struct Case {
        const char* legend;
        const char* text;
        bool taken;
        PowerCtlReplies want;
    } cases[] = {
        {"a space inside a value", "version 9\nv12 140\nv15 0x b1\nvamp 1\nstate 1\n", false, {}},
        {"decimal and hex, CRLF, blank lines",
         "version 0x09\r\n\nv12 140\nv15 0xb1\nvamp 1\nstate 1",
         true,
         {9, 140, 0xB1, 1, 1}},
        {"some readings only", "state 3\n", true, {0x0C, 141, 177, 163, 3}},
        {"empty file", "", true, {}},
        {"value above a byte", "version 9\nv12 256\n", false, {}},
        {"negative value", "v12 -1\n", false, {}},
        {"unknown name", "version 9\nvolts 12\n", false, {}},
        {"no value", "version\n", false, {}},
        {"trailing text", "vamp 12V\n", false, {}},
        {"leading zeros are decimal, not octal", "v12 010\nvamp 0x0A\nstate 09\n", true, {0x0C, 10, 177, 10, 9}},
        {"a blank before the name", " version 9\n", false, {}},
        {"a blank after the value", "version 9 \n", false, {}},
        {"two blanks between", "version  9\n", false, {}},
        {"0x without digits", "state 0x\n", false, {}},
        {"a sign", "state +1\n", false, {}},
    };
    for (const Case& c : cases) {
        PowerCtlReplies r;
        EXPECT_EQ(powerCtlParse(c.text, strlen(c.text), &r), c.taken) << c.legend;
        PowerCtlReplies want = c.taken ? c.want : PowerCtlReplies{};
        EXPECT_EQ(r.version, want.version) << c.legend;
        EXPECT_EQ(r.v12, want.v12) << c.legend;
        EXPECT_EQ(r.v15, want.v15) << c.legend;
        EXPECT_EQ(r.vamp, want.vamp) << c.legend;
        EXPECT_EQ(r.state, want.state) << c.legend;
    }
    // A NUL inside the text is not a line end.
    const char withNul[] = "state 1\0\nstate 2\n";
    PowerCtlReplies r;
    EXPECT_FALSE(powerCtlParse(withNul, sizeof withNul - 1, &r));
    EXPECT_EQ(r.state, 0);
}

TEST(PowerCtlHost, AnswersTheKeyThreadsTransactionFromTheBenchFileAndLogsOneShotCommands) {
    TempRoot root;
    volatile uint32_t* regs = platGpioMap();
    ASSERT_NE(regs, nullptr);
    regs[GPLEV0] = 0x0FC00000u;
    GpioPort port = gpioPlatformPort(regs);
    KeyThreadState st;
    gpioInitState(&st);
    gpioSetup(&port, &st);

    root.write("/run/powerctl.txt", "version 0x0b\nv12 150\nv15 180\nvamp 170\nstate 0\n");
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD0), 0x0B);
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD1), 150);
    EXPECT_EQ(tinyTransaction(&port, &st, 0x95), 0x01) << "remote mode on";
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD5), 0x01);
    root.write("/run/powerctl.txt", "version 0x0b\nv12 99\nv15 180\nvamp 170\nstate 0x40\n");
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD1), 99) << "a changed file is read again";
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD5), 0x40) << "the bench's state byte replaces the mode bit";
    root.write("/run/powerctl.txt", "v12 twelve\n");
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD1), 99) << "a bad file leaves the replies";
    EXPECT_EQ(tinyTransaction(&port, &st, 0x85), 0x40);
    EXPECT_EQ(regs[GPLEV0] & 0x0FC00000u, 0x0FC00000u) << "the model never touches the key bits";

    std::vector<std::string> log = splitLines(root.read("/var/log/powerctl.log"));
    ASSERT_EQ(log.size(), 2u) << "periodic reads are not logged";
    EXPECT_NE(log[0].find(" cmd 95 reply 01"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find(" cmd 85 reply 40"), std::string::npos) << log[1];
    bool refused = false;
    for (const std::string& l : root.logLines())
        refused |= l.find("run/powerctl.txt not taken") != std::string::npos;
    EXPECT_TRUE(refused);
}

TEST(PowerCtlHost, ANonRegularReplyFileIsRefusedWithoutHoldingTheKeyThread) {
    TempRoot root;
    volatile uint32_t* regs = platGpioMap();
    ASSERT_NE(regs, nullptr);
    regs[GPLEV0] = 0x0FC00000u;
    GpioPort port = gpioPlatformPort(regs);
    KeyThreadState st;
    gpioInitState(&st);
    gpioSetup(&port, &st);
    root.write("/run/powerctl.txt", "v12 150\n");
    EXPECT_EQ(tinyTransaction(&port, &st, 0xD1), 150);

    const std::string path = root.at("/run/powerctl.txt");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    std::atomic<int> reply{-1};
    std::thread keys([&] { reply = tinyTransaction(&port, &st, 0xD1); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reply.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool held = reply.load() < 0;
    if (held) {
        // Lets a reader stuck in opening the FIFO go, so the failure is reported, not a hang.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    keys.join();
    EXPECT_FALSE(held) << "a FIFO at the reply file held the key thread";
    EXPECT_EQ(reply.load(), 150) << "the replies stay as they were";
    EXPECT_TRUE(root.logHas("run/powerctl.txt not taken"));
}
