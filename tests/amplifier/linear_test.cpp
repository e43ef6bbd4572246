/*
 * Checks the amplifier link from both ends: which bytes it puts on the line, and what it leaves in
 * Works after an answer, a refusal, noise or silence. The command table calls SendLinearCmd on a
 * socket pair and reads back the frame. The later tests run Linear on its own thread while an
 * AmpPeer on the test thread reads frames and answers them. The protocol keeps the two threads in
 * step: once the peer has read the next frame, the link is done with the answer before it, and its
 * effects can be checked.
 */
#include "amplifier/amp_peer.h"
#include "amplifier/linear.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/cmdqueue.h"
#include "settings/setup.h"
#include "support/testsupport.h"
#include "support/threadrunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The status answer for tests that don't care about its contents: after it the link sends what is
// queued or, with an empty queue, the frequency poll.
const char* const kStatus = kQuietStatus;

struct LinkFixture : ::testing::Test {
    TempRoot root;
    // The running link reads this record: a later test ends the thread by changing EnableLinear in
    // it, so it has to outlive the thread.
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();

    void SetUp() override { prepareLinkRecord(w.get(), &setup); }
    // Matches a part of a line, anywhere in the whole log of the test. A negative check therefore
    // covers everything logged since the test began, not just the last step.
    bool logHas(const std::string& needle) {
        for (auto& l : root.logLines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

TEST(Crc8, KnownVectors) {
    // The check value of the reflected CRC-8 with polynomial 0x31 and start value 0; another bit
    // order or start value would give a different result here.
    EXPECT_EQ(Sys_Crc8Calculation("123456789", 9), 0xA1);
    EXPECT_EQ(Sys_Crc8Calculation("ST;", 3), 0x4d);
    EXPECT_EQ(Sys_Crc8Calculation("", 0), 0x00);
    // Ties wire() to a literal: CRC 0x4d goes in front as two lower-case hex digits. The
    // expectations built with wire() in the other tests rest on this form.
    EXPECT_EQ(wire("ST;"), "4dST;");
}

// ---------------------------------------------------------------- the command table

struct CmdCase {
    int cmd;
    // Runs on the same Works as the other rows, so a value set by one row is still there for the
    // next ones unless the command changes it. Inserting or moving a row can change what later
    // rows send.
    std::function<void(Works*)> before;
    // The frame without its CRC, which wire() adds when the bytes are compared.
    const char* text;
    const char* letters;
    // Runs after the frame was read, for side effects of the send that the bytes don't show.
    std::function<void(Works*)> check;
};

TEST_F(LinkFixture, EveryCommandTakesItsValuesWhenSent) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // On the wire the antenna counts from 1: index 2 is "SA3;", and the out-of-range index 7 is
    // reset to 0 and sent as "SA1;". A frequency takes eleven digits. An attenuator value goes out
    // as two binary digits, so 2 is "10" and 3 is "11".
    const CmdCase cases[] = {
        {0, nullptr, "VSM;", "VS", nullptr},
        {1, nullptr, "ST;", "ST", nullptr},
        {7, [](Works* w) { w->antennaIdx = 2; }, "SA3;", "SA", nullptr},
        {7, [](Works* w) { w->antennaIdx = 7; }, "SA1;", "SA",
         [](Works* w) { EXPECT_EQ(w->antennaIdx.load(), 0); }},
        {8, nullptr, "FM;", "FM", nullptr},
        {9, [](Works* w) { w->freqHz = 14070000; }, "FA00014070000;", "FA", nullptr},
        {10, nullptr, "MT;", "MT", nullptr},
        {11, [](Works* w) { w->tuneWord = 0x0001ABCD; }, "MT10001ABCD;", "MT",
         [](Works* w) { EXPECT_EQ(w->tuneBypass.load(), 1); }},
        {11,
         [](Works* w) {
             // Bit 23 of the word decides tuneBypass: 0x00800001 has it set and gives 0, while
             // 0x0001ABCD in the row before has it clear and gives 1. The flag starts at 1 here so
             // that the change shows.
             w->tuneWord = 0x00800001;
             w->tuneBypass = 1;
         },
         "MT100800001;", "MT", [](Works* w) { EXPECT_EQ(w->tuneBypass.load(), 0); }},
        {12,
         [](Works* w) {
             // The time is divided by ten and sent as four digits after the input digit: 10
             // becomes "0" and "0001", and 250 in the next row becomes "1" and "0025".
             w->freqSensIn = 0;
             w->freqPeriodTime = 10;
         },
         "FS00001;", "FS", nullptr},
        {12,
         [](Works* w) {
             w->freqSensIn = 1;
             w->freqPeriodTime = 250;
         },
         "FS10025;", "FS", nullptr},
        {13, nullptr, "CPFFFF;", "CP", nullptr},
        {14, [](Works* w) { w->attenuator = 2; }, "AT10;", "AT", nullptr},
        {14, [](Works* w) { w->attenuator = 1; }, "AT01;", "AT", nullptr},
        {15, [](Works* w) { w->attenuatorTune = 3; }, "AT11;", "AT", nullptr},
        {15, [](Works* w) { w->attenuatorTune = 0; }, "AT00;", "AT", nullptr},
        {16, nullptr, "AT11;", "AT", nullptr},
        {17, nullptr, "MP0;", "MP", nullptr},
        {18, nullptr, "MP1;", "MP", nullptr},
        {19, [](Works* w) { w->bypassCmd = 1; }, "AB0;", "AB",
         [](Works* w) { EXPECT_EQ(w->bypassCmd.load(), 0); }},
        {20, nullptr, "AB1;", "AB",
         [](Works* w) {
             EXPECT_EQ(w->bypassCmd.load(), 1);
             EXPECT_EQ(w->attenuatorReq.load(), 4);
         }},
        {21, [](Works* w) { w->antennaIn = 1; }, "AN1;", "AN", nullptr},
        {22,
         [](Works* w) {
             // Four fields of four digits with no separator: 4095, 0812, 0015 and 3700. The
             // receiver can tell them apart by position alone, hence the fixed width.
             w->thrPwinAdc = 4095;
             w->thrFwdAdc = 812;
             w->thrReflAdc = 15;
             w->thrCurrentAdc = 3700;
         },
         "TS4095081200153700;", "TS", nullptr},
        // A value beyond four digits would shift every later field: the built-in one goes out.
        {22,
         [](Works* w) {
             // 12345 is replaced by 4095 and the negative value by 3700, while the two fields
             // within range go out unchanged.
             w->thrPwinAdc = 4095;
             w->thrFwdAdc = 12345;
             w->thrReflAdc = 15;
             w->thrCurrentAdc = -1;
         },
         "TS4095409500153700;", "TS", nullptr},
        {23,
         [](Works* w) {
             // The frame holds one mode digit and a three-digit percentage, so "1080" is mode 1 at
             // 80 %. FANmode 0 goes out as 1; FANmode 2 in the next row stays 2.
             w->FANmode = 0;
             w->fanPercent = 80;
             w->fanCmdPending = 1;
         },
         "FN1080;", "FN",
         [](Works* w) {
             // The send itself records the percentage and clears the pending flag. The temperature
             // code asks for no further amplifier fan speed while that flag is set.
             EXPECT_EQ(w->fanPercentSent.load(), 80);
             EXPECT_EQ(w->fanCmdPending.load(), 0);
         }},
        {23,
         [](Works* w) {
             w->FANmode = 2;
             w->fanPercent = 100;
         },
         "FN2100;", "FN", nullptr},
        {24,
         [](Works* w) {
             w->psPar1 = 1;
             w->psPar2 = 1000;
             w->psPar3 = 80;
             w->psPar4 = 50;
         },
         "PS0001100000800050;", "PS", nullptr},
        {27,
         [](Works* w) {
             w->tuneWord = 0x00812345;
             w->tuneBypass = 1;
         },
         "MT100812345;", "MT", [](Works* w) { EXPECT_EQ(w->tuneBypass.load(), 0); }},
        // A stored record for the frequency and antenna goes into the word before it is sent.
        {27,
         [](Works* w) {
             // The third and fourth values of the record, 5 and 9, end up in tuneL and tuneC. The
             // word left by the row before, 0x00812345, is rebuilt to 0x00048063, and its lowest
             // bit, 1 in both, is the one that stays.
             w->freqHz = 14070000;
             w->antennaIdx = 0;
             w->tuneMem[0][3117] = TuneMemRec{1, 2, 5, 9};
         },
         "MT100048063;", "MT", // bit 0 of the word before carries nothing and stays
         [](Works* w) {
             EXPECT_EQ(w->tuneL.load(), 5);
             EXPECT_EQ(w->tuneC.load(), 9);
             // Frequency and antenna keep their values for the rows that follow, so the slot is
             // emptied to keep this record out of their way.
             w->tuneMem[0][3117] = TuneMemRec{};
         }},
        {28, [](Works* w) { w->filterMask = 0x2A; }, "SF300002a;", "SF", nullptr},
        {32, nullptr, "MR0;", "MR", nullptr},
        {33,
         [](Works* w) {
             w->gmPar1 = 2;
             w->gmPar2 = 100;
         },
         "GM00020100;", "GM", nullptr},
        {34, nullptr, "GS;", "GS", nullptr},
        {35,
         [](Works* w) {
             strcpy(w->generalSettings, "0000000000");
             w->ModeWorkIdx = 0;
         },
         "GS0200000000;", "GS", nullptr},
        {35,
         [](Works* w) {
             // F is 1111 in binary and loses bit 1 in mode 1, which gives D, 1101. The result is
             // also written back to generalSettings, not just put into the frame.
             strcpy(w->generalSettings, "0F00000000");
             w->ModeWorkIdx = 1;
         },
         "GS0D00000000;", "GS", [](Works* w) { EXPECT_STREQ(w->generalSettings, "0D00000000"); }},
        // The flag is bit 1 of a hex digit: '9' turns into 'B', never into the frame's end.
        {35,
         [](Works* w) {
             // The digit's value has to be changed, not its character: '9' is 0x39, and setting
             // bit 1 of that code gives 0x3B, which is ';'. As a hex digit, 1001 becomes 1011, B.
             strcpy(w->generalSettings, "0900000000");
             w->ModeWorkIdx = 0;
         },
         "GS0B00000000;", "GS", nullptr},
        {35,
         [](Works* w) {
             // The opposite case: the character 'C' is 0x43 and already has bit 1 set, so working
             // on the character would leave it as it is. The digit 1100 must become 1110, E.
             strcpy(w->generalSettings, "0C00000000");
             w->ModeWorkIdx = 0;
         },
         "GS0E00000000;", "GS", nullptr},
        {35,
         [](Works* w) {
             // With no settings received yet there is no digit to change. The frame goes out
             // without digits, as for command 34, and the mode flag must not be written into the
             // empty text.
             memset(w->generalSettings, 0, sizeof w->generalSettings);
             w->ModeWorkIdx = 0;
         },
         "GS;", "GS", [](Works* w) { EXPECT_EQ(w->generalSettings[1], 0); }},
        {36, nullptr, "ER0000;", "ER", nullptr},
        {37, nullptr, "ER0001;", "ER", nullptr},
        {38, nullptr, "ER0002;", "ER", nullptr},
        {39, [](Works* w) { w->tuneWord = 0x00841234; }, "MT100011234;", "MT",
         [](Works* w) {
             // The low 16 bits stay and the upper half goes from 0x0084 to 0x0001. Bit 23 is now
             // clear, so tuneBypass becomes 1. Command 44 further down starts from the same word
             // but clears the low half and both tuner values too.
             EXPECT_EQ(w->tuneBypass.load(), 1);
             EXPECT_EQ(w->tuneWord.load(), 0x00011234u);
         }},
        {40,
         [](Works* w) {
             // None of this word survives: 0x00800000 is sent whatever was set before, and tuneC
             // and tuneL go back to 0 with it.
             w->tuneWord = 0x00011234;
             w->tuneC = 5;
             w->tuneL = 6;
             w->tuneBypass = 1;
         },
         "MT100800000;", "MT",
         [](Works* w) {
             EXPECT_EQ(w->tuneBypass.load(), 0);
             EXPECT_EQ(w->tuneC.load(), 0);
             EXPECT_EQ(w->tuneL.load(), 0);
         }},
        {41,
         [](Works* w) {
             // The percentage comes from cpuFanPercent. An earlier row left fanPercent at 100, so
             // a mix-up of the two would send "FN1100;".
             w->cpuFanPercent = 70;
             w->FANmode = 1;
             w->fanCmdPending = 1;
         },
         "FN1070;", "FN",
         [](Works* w) {
             EXPECT_EQ(w->fanPercentSent.load(), 70);
             EXPECT_EQ(w->fanCmdPending.load(), 0);
         }},
        {42, [](Works* w) { w->powerMultiplier = 1.05; }, "CM1.050000000;", "CM", nullptr},
        {43, nullptr, "ER0003;", "ER", nullptr},
        {44,
         [](Works* w) {
             w->tuneWord = 0x00841234;
             w->tuneC = 5;
             w->tuneL = 6;
         },
         "MT100010000;", "MT",
         [](Works* w) {
             EXPECT_EQ(w->tuneBypass.load(), 1);
             EXPECT_EQ(w->tuneC.load(), 0);
             EXPECT_EQ(w->tuneL.load(), 0);
         }},
    };
    w->linFD = sv[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.before)
            c.before(w.get());
        // Any value but 0 will do: the check below then proves that the send restarts the timeout
        // counter.
        counterrortimeout = 99;
        SendLinearCmd(w.get(), c.cmd);
        char buf[128];
        // The send ran on this thread, so its bytes are already waiting. Not blocking turns a
        // missing frame into a failure instead of a hang, and reading one frame per row keeps the
        // stream from running two together.
        ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
        // This must stop the test: a result of -1 turned into a size_t would ask for a huge string
        // below.
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, size_t(n)), wire(c.text));
        EXPECT_EQ(linearProcessStatus.load(), LIN_STATE_RECEIVE);
        EXPECT_EQ(w->lastCmdChar1.load(), c.letters[0]);
        EXPECT_EQ(w->lastCmdChar2.load(), c.letters[1]);
        EXPECT_EQ(w->lastCmdIdx.load(), c.cmd);
        EXPECT_EQ(counterrortimeout.load(), 0);
        if (c.check)
            c.check(w.get());
    }
    // "MR1;" stops the link for good: no answer is awaited.
    SendLinearCmd(w.get(), LIN_RESET_STOP);
    char buf[32];
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), wire("MR1;"));
    EXPECT_EQ(linearProcessStatus.load(), LIN_STATE_STOPPED);
    close(sv[0]);
    close(sv[1]);
    // The descriptor is closed, and the system may hand out its number again, so it must not stay
    // in the record.
    w->linFD = -1;
}

// A failed write neither blocks nor repeats inside the send. The state still moves on to waiting
// for an answer, as after a write that worked.
TEST_F(LinkFixture, WriteToAPortThatTakesNothingEndsTheSend) {
    w->linFD = -1;
    SendLinearCmd(w.get(), LIN_STATUS);
    EXPECT_EQ(linearProcessStatus.load(), LIN_STATE_RECEIVE);
    EXPECT_LT(writeLinearPort(-1, "ST;", 3, w.get()), 0);
}

// ---------------------------------------------------------------- the link thread against a peer

struct LinkThreadTest : LinkFixture {
    ThreadRunner runner;

    void start() { runner.start(Linear, w.get()); }
    bool joinWithin(int ms) { return runner.joinWithin(ms); }
    // Also runs when an ASSERT has left the test early, so the thread is stopped before the Works
    // and the settings it uses are destroyed. The test's own AmpPeer is already gone by then.
    void TearDown() override { runner.stop(w.get()); }
};

TEST_F(LinkThreadTest, IdleLinkAlternatesStatusAndFrequencyPolls) {
    // The peer comes before start(), so that the port exists when the link first opens it; the
    // tests of a missing or late port reverse this order.
    AmpPeer amp(root);
    start();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(amp.frame(), "4dST;");
        amp.answer(kStatus);
        ASSERT_EQ(amp.frame(), wire("FM;"));
        amp.answer("FM000014070000;");
    }
    // The last frequency answer may not be decoded yet. The two before it carried the same value
    // and were each followed by a new status poll, so the check doesn't depend on timing.
    EXPECT_EQ(w->freqAmpHz.load(), 14070000);
    EXPECT_TRUE(logHas("Init Linear Port /dev/ttyAMA0"));
    EXPECT_TRUE(logHas("OK works->linFD="));
}

TEST_F(LinkThreadTest, QueuedCommandsGoOutOnePerStatusAnswer) {
    AmpPeer amp(root);
    w->antennaIdx = 1;
    w->freqHz = 7100000;
    // The queue holds command codes, not values: the frame is built from Works when its turn
    // comes, as the antenna change below shows.
    IncPNTIn_CMDLinear(w.get(), LIN_FREQ);
    IncPNTIn_CMDLinear(w.get(), LIN_ANTENNA);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("FA00007100000;"));
    amp.answer("FA00007100000;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    // A value changed after queuing is what goes out.
    w->antennaIdx = 2;
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("SA3;"));
    amp.answer("SA3;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("FM;"));
    // "SA3;" counts from 1, so decoding it gives index 2 again.
    EXPECT_EQ(w->antennaIdx.load(), 2);
}

TEST_F(LinkThreadTest, UrgentCommandsGoOutBackToBack) {
    AmpPeer amp(root);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    // The link is waiting for its status answer here. Queuing all three and raising the flag
    // before that answer makes sure it finds the complete group when it goes on.
    IncPNTIn_CMDLinear(w.get(), LIN_PROT_ON);
    IncPNTIn_CMDLinear(w.get(), LIN_CLEAR_PROT);
    IncPNTIn_CMDLinear(w.get(), LIN_PROT_OFF);
    w->cmdQueueUrgent = 1;
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("MP1;"));
    amp.answer("MP1;");
    ASSERT_EQ(amp.frame(), wire("CPFFFF;"));
    amp.answer("CPFFFF;");
    ASSERT_EQ(amp.frame(), wire("MP0;"));
    amp.answer("MP0;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    // The flag falls once the queue has run empty; left standing, it would let later commands skip
    // the status poll between them.
    EXPECT_EQ(w->cmdQueueUrgent.load(), 0);
}

// Four sends are the first one and three retries. When the last one also gets no answer, the
// command is dropped, an error is listed and polling goes on.
TEST_F(LinkThreadTest, SilentCommandIsSentFourTimesThenGivenUp) {
    AmpPeer amp(root);
    w->freqSensIn = 0;
    w->freqPeriodTime = 10;
    IncPNTIn_CMDLinear(w.get(), LIN_FREQ_SENSE);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    int64_t last = 0;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(amp.frame(), wire("FS00001;")) << "send " << i + 1;
        int64_t now = platMonotonicMs();
        if (i > 0) { // 1.5 s of silence before each retry
            // The times are taken when the peer reads a frame, not when the link sends it, so 100
            // ms of the 1.5 s are allowed for jitter.
            EXPECT_GE(now - last, 1400) << "send " << i + 1;
        }
        last = now;
    }
    ASSERT_EQ(amp.frame(), wire("ST;"));
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 1);
    EXPECT_STREQ(w->errorTable[ERR_COMM].line2, "Err FS");
    EXPECT_EQ(w->retryGiveUps.load(), 1);
    EXPECT_EQ(w->retryCount.load(), 0);
    // All four unanswered sends count here, including the last, which has no retry after it.
    // retryCount belongs to the current command and is already back at 0.
    EXPECT_EQ(w->retryTotal.load(), 4);
    // The link goes on with the status poll.
    amp.answer(kStatus);
    EXPECT_EQ(amp.frame(), wire("FM;"));
}

TEST_F(LinkThreadTest, CorruptedAnswerIsDroppedAndCountsAsAFailedTry) {
    AmpPeer amp(root);
    w->antennaIdx = 0;
    IncPNTIn_CMDLinear(w.get(), LIN_ANTENNA);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("SA1;"));
    // The right CRC of "SA3;" is 0x2C. If the frame were taken in spite of that, antennaIdx would
    // become 2.
    amp.raw("00SA3;"); // wrong CRC
    ASSERT_EQ(amp.frame(), wire("SA1;"));
    EXPECT_EQ(w->antennaIdx.load(), 0);
    EXPECT_TRUE(logHas("**** CHK ERROR!! " + crcHex("SA3;", true) + " 00SA3;"));
    // "2cSA3;" differs from a valid answer just in the case of one letter. The link sends its own
    // CRC in lower case but accepts upper case from the amplifier, so the two directions must not
    // share one format.
    amp.raw(crcHex("SA3;", false) + "SA3;"); // right CRC in lower case: refused all the same
    ASSERT_EQ(amp.frame(), wire("SA1;"));
    EXPECT_EQ(w->antennaIdx.load(), 0);
    EXPECT_EQ(w->retryTotal.load(), 2);
    EXPECT_EQ(w->retryCount.load(), 2);
    amp.answer("SA1;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    EXPECT_EQ(w->retryCount.load(), 0);
}

TEST_F(LinkThreadTest, ConstantCorruptionGivesUpWithACommError) {
    AmpPeer amp(root);
    IncPNTIn_CMDLinear(w.get(), LIN_CLEAR_PROT);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(amp.frame(), wire("CPFFFF;")) << "send " << i + 1;
        amp.raw("00CPFFFF;");
    }
    ASSERT_EQ(amp.frame(), wire("ST;"));
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 1);
    EXPECT_STREQ(w->errorTable[ERR_COMM].line2, "Err CP");
    EXPECT_EQ(w->retryGiveUps.load(), 1);
}

// Whatever the line delivers besides the answer to the command just sent must not be taken as the
// answer to a later one: after each of these, a status answer is followed by the frequency poll and
// the frequency answer by the status poll again.
TEST_F(LinkThreadTest, ExtraInputLeavesTheLinkInStep) {
    // A hundred complete answers with a valid CRC: the check alone can't reject them, so the link
    // has to throw them away because they are out of turn.
    std::string burst;
    for (int i = 0; i < 100; i++)
        burst += crcHex(kStatus) + kStatus;
    const std::string good = crcHex("SA1;") + "SA1;";
    struct Case {
        const char* legend;
        std::string bytes; // sent in one go after "SA1;"
        bool resent;       // the command goes out again before it is answered
    } cases[] = {
        {"the answer twice (a late one and its retry's)", good + good, false},
        {"a burst of status answers after the answer", good + burst, false},
        {"an answer nobody asked for first", crcHex("FM000014070000;") + "FM000014070000;" + good, true},
        {"noise with ';' first", std::string("#\x7f;") + good, true},
        {"the start of another answer after the answer", good + crcHex(kStatus) + "ST0000", false},
    };
    AmpPeer amp(root);
    w->antennaIdx = 0;
    // These counters are globals that outlive a test. They are reset before start(), as the thread
    // counts in them from then on.
    linearStaleDrops = 0;
    linearStaleBytes = 0;
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("FM;"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        IncPNTIn_CMDLinear(w.get(), LIN_ANTENNA);
        // The frequency is 0 on purpose: the unrequested answer in the table says 14070000, so the
        // check at the end can tell whether it was decoded. Answering also frees the link to take
        // the queued command.
        amp.answer("FM000000000000;");
        ASSERT_EQ(amp.skipStatus(), wire("SA1;"));
        amp.raw(c.bytes);
        if (c.resent) {
            // A wrong first frame uses up the try, so the good answer behind it is already stale
            // when the command goes out again, and it is dropped.
            ASSERT_EQ(amp.frame(), wire("SA1;"));
            amp.answer("SA1;");
        }
        ASSERT_EQ(amp.frame(), wire("ST;"));
        amp.answer(kStatus);
        ASSERT_EQ(amp.frame(), wire("FM;"));
        amp.answer("FM000000000000;");
        // Two full rounds are needed: a leftover taken as an answer would put the link one frame
        // ahead of the peer, and the order would break here.
        ASSERT_EQ(amp.frame(), wire("ST;"));
        amp.answer(kStatus);
        ASSERT_EQ(amp.frame(), wire("FM;"));
    }
    EXPECT_EQ(w->freqAmpHz.load(), 0); // the unrequested frequency answer was never decoded
    // One line for each drop, however many bytes it threw away.
    int lines = 0;
    for (auto& l : root.logLines())
        lines += l.find("bytes waiting before command") != std::string::npos;
    // With five cases this allows 5 to 10 lines: at least one drop for a case and at most two.
    // Matching the counter shows that each drop was logged once.
    EXPECT_GE(lines, int(std::size(cases)));
    EXPECT_LE(lines, 2 * int(std::size(cases)));
    EXPECT_EQ(lines, linearStaleDrops.load());
    EXPECT_GE(linearStaleBytes.load(), int(burst.size()));
}

TEST_F(LinkThreadTest, AnswerWithOtherLettersIsAFailedTryOfTheCommand) {
    AmpPeer amp(root);
    IncPNTIn_CMDLinear(w.get(), LIN_FREQ_SENSE);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(amp.frame(), wire("FS00000;")) << "send " << i + 1;
        amp.answer(kStatus);
    }
    // Given up like silence, with the letters of the command in the caption.
    ASSERT_EQ(amp.frame(), wire("ST;"));
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 1);
    EXPECT_STREQ(w->errorTable[ERR_COMM].line2, "Err FS");
    EXPECT_EQ(w->ampStatus1.load(), 0);
    // A refusal stands for the command sent, whatever letters it carries.
    IncPNTIn_CMDLinear(w.get(), LIN_CLEAR_PROT);
    // The link stands at the status poll that followed the give-up, and has to have its answer
    // before it turns to the queue.
    amp.answer(kStatus);
    ASSERT_EQ(amp.skipStatus(), wire("CPFFFF;"));
    // The letters name another command, yet "CPFFFF;" is what goes out again.
    amp.answer("FA?;");
    ASSERT_EQ(amp.frame(), wire("CPFFFF;"));
    EXPECT_TRUE(logHas("CMD Errato:FA?;"));
}

// The decoder spaces the link's frames: 10 ms after a status answer, 20 ms after any other, before
// the next command goes out (the amplifier needs them; they also set the polling pace).
TEST_F(LinkThreadTest, DecoderPausesBeforeTheNextCommand) {
    using Clock = std::chrono::steady_clock;
    AmpPeer amp(root);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    double afterStatus = 1e9, afterOther = 1e9;
    for (int i = 0; i < 6; i++) {
        auto t0 = Clock::now();
        amp.answer(kStatus);
        ASSERT_EQ(amp.frame(), wire("FM;"));
        // The shortest of six rounds is kept, because a busy machine can only lengthen a round.
        // The limits below lie a little under 10 and 20 ms to leave room for timer tolerance.
        afterStatus =
            std::min(afterStatus, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        t0 = Clock::now();
        amp.answer("FM000014070000;");
        ASSERT_EQ(amp.frame(), wire("ST;"));
        afterOther =
            std::min(afterOther, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    EXPECT_GE(afterStatus, 8.0);
    EXPECT_GE(afterOther, 16.0);
}

TEST_F(LinkThreadTest, NoiseBeforeAnAnswerIsSkipped) {
    AmpPeer amp(root);
    IncPNTIn_CMDLinear(w.get(), LIN_ANTENNA);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("SA1;"));
    // Frames of one and two bytes are too short to hold a CRC and are skipped without costing a
    // try. The three-byte noise in the test of extra input does cost one.
    amp.raw(";");
    amp.raw("A;");
    amp.answer("SA2;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    // The command sent was "SA1;", so index 1 can only come from the answer: the decoder takes
    // over what the amplifier reports.
    EXPECT_EQ(w->antennaIdx.load(), 1);
    EXPECT_FALSE(logHas("CHK ERROR"));
}

TEST_F(LinkThreadTest, RefusedCommandIsSentAgain) {
    AmpPeer amp(root);
    IncPNTIn_CMDLinear(w.get(), LIN_CLEAR_PROT);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("CPFFFF;"));
    amp.answer("CP?;");
    ASSERT_EQ(amp.frame(), wire("CPFFFF;"));
    amp.answer("CPFFFF;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    EXPECT_EQ(w->retryTotal.load(), 1);
    EXPECT_EQ(w->retryCount.load(), 0);
}

TEST_F(LinkThreadTest, AnswerOnTheThirdRetryEndsTheRetriesButNotTheirTotal) {
    AmpPeer amp(root);
    IncPNTIn_CMDLinear(w.get(), LIN_CLEAR_PROT);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(amp.frame(), wire("CPFFFF;")) << "send " << i + 1;
        amp.answer("CP?;");
    }
    ASSERT_EQ(amp.frame(), wire("CPFFFF;"));
    // Three failed tries are the limit: one more would give the command up, as in the test of the
    // silent command. The good answer clears this count but leaves the total.
    EXPECT_EQ(w->retryCount.load(), 3);
    amp.answer("CPFFFF;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    EXPECT_EQ(w->retryCount.load(), 0);
    EXPECT_EQ(w->retryTotal.load(), 3);
    EXPECT_EQ(w->retryGiveUps.load(), 0);
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 0);
}

TEST_F(LinkThreadTest, OverlongFrameIsDiscardedAndReceptionGoesOn) {
    AmpPeer amp(root);
    IncPNTIn_CMDLinear(w.get(), LIN_ANTENNA);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("SA1;"));
    // 500 bytes without ';' fill the buffer exactly; the next byte starts it afresh, so the
    // answer that follows is received whole.
    amp.raw(std::string(500, 'x'));
    amp.answer("SA2;");
    ASSERT_EQ(amp.frame(), wire("ST;"));
    EXPECT_EQ(w->antennaIdx.load(), 1);
    EXPECT_TRUE(logHas("<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)"));
    // The discarded bytes never reach the CRC check, neither alone nor joined to the answer behind
    // them.
    EXPECT_FALSE(logHas("CHK ERROR"));
}

TEST_F(LinkThreadTest, ResetStopsTheLinkForGood) {
    AmpPeer amp(root);
    IncPNTIn_CMDLinear(w.get(), LIN_RESET_STOP);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("MR1;"));
    // Longer than the silence that would make the link retry.
    EXPECT_EQ(amp.frame(2000), "");
    EXPECT_EQ(linearProcessStatus.load(), LIN_STATE_STOPPED);
    // A stopped link sends nothing more, but its thread lives on until the run flag falls.
    w->runFlag = 0;
    EXPECT_TRUE(joinWithin(2000));
}

TEST_F(LinkThreadTest, EndsPromptlyWhenDisabledOrStopped) {
    AmpPeer amp(root);
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    // The thread is in the middle of its wait for an answer, so the flag has to be noticed there
    // and not just between commands.
    setSetupFlag(setup.EnableLinear, '0'); // waiting for an answer that never comes
    EXPECT_TRUE(joinWithin(1500));
    EXPECT_EQ(w->linFD.load(), -1);

    // A plain assignment will do here, as the thread has been joined and nothing else reads the
    // record.
    setup.EnableLinear = '1';
    start();
    ASSERT_EQ(amp.frame(), wire("ST;"));
    amp.answer(kStatus);
    ASSERT_EQ(amp.frame(), wire("FM;"));
    w->runFlag = 0;
    EXPECT_TRUE(joinWithin(1500));
}

TEST_F(LinkThreadTest, MissingPortIsReportedAndTheThreadGoesOn) {
    start();
    int64_t end = platMonotonicMs() + 3000;
    // 0 means that nothing was reported yet and 1 that the port failed; the next tests see -1 once
    // it is open. The deadline keeps a missing report from hanging the test.
    while (w->portErrorThread.load() == 0 && platMonotonicMs() < end)
        usleep(10000);
    EXPECT_EQ(w->portErrorThread.load(), 1);
    EXPECT_STREQ(w->portErrorText, "Linear: Unable to open device /dev/ttyAMA0");
    EXPECT_TRUE(logHas("Unable to open device /dev/ttyAMA0"));
    EXPECT_FALSE(joinWithin(300)); // still running: it retries into the void
    w->runFlag = 0;
    EXPECT_TRUE(joinWithin(1500));
}

TEST_F(LinkThreadTest, APortThatAppearsLateIsTaken) {
    start();
    ASSERT_TRUE(eventually([&] { return w->portErrorThread.load() == 1; }));
    AmpPeer amp(root);
    ASSERT_EQ(amp.frame(3000), wire("ST;"));
    EXPECT_EQ(w->portErrorThread.load(), -1);
}

TEST_F(LinkThreadTest, AnUnpluggedPortIsTakenAgainWhenItIsBack) {
    // Held by pointer so that a second peer can take its place under the same root while the link
    // thread keeps running.
    auto amp = std::make_unique<AmpPeer>(root);
    start();
    ASSERT_EQ(amp->frame(), wire("ST;"));
    amp->answer(kStatus);
    ASSERT_EQ(amp->frame(), wire("FM;"));
    amp->unplug();
    ASSERT_TRUE(eventually([&] { return w->portErrorThread.load() == 1; }, 1000));
    EXPECT_STREQ(w->portErrorText, "Linear: Lost device /dev/ttyAMA0");
    EXPECT_EQ(w->linFD.load(), -1);
    // Leaves the link without a port for a while, so that it has to keep trying and can't simply
    // carry on with the old one.
    platSleepMs(300);
    const int64_t back = platMonotonicMs();
    amp = std::make_unique<AmpPeer>(root);
    // The command whose answer was lost goes out again on the new port, and the link goes on.
    ASSERT_EQ(amp->frame(3000), wire("FM;"));
    EXPECT_LT(platMonotonicMs() - back, 3000);
    EXPECT_EQ(w->portErrorThread.load(), -1);
    amp->answer("FM000014070000;");
    ASSERT_EQ(amp->frame(), wire("ST;"));
    EXPECT_EQ(w->freqAmpHz.load(), 14070000);
    EXPECT_TRUE(logHas("Linear: port /dev/ttyAMA0 open again"));
}

TEST_F(LinkThreadTest, PortThatIsNoTerminalIsReported) {
    // A plain file can be opened, but terminal settings can't be applied to it, so the error text
    // differs from that of a missing device.
    root.write("/dev/ttyAMA0", "");
    start();
    int64_t end = platMonotonicMs() + 3000;
    while (w->portErrorThread.load() == 0 && platMonotonicMs() < end)
        usleep(10000);
    EXPECT_STREQ(w->portErrorText, "Linear: Unable to set comm port /dev/ttyAMA0");
    w->runFlag = 0;
    EXPECT_TRUE(joinWithin(1500));
}

} // namespace
