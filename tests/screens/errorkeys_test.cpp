// The error key and the recovery: which presses are taken by the error list, the amplifier
// commands each recovery queues, the two halves of the protection reset through the link and
// the status answer, the restart of failed remote threads, and the error keys on the screen.
#include "screens/errorkeys.h"

#include "amplifier/amp_peer.h"
#include "amplifier/decode.h"
#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/text.h"
#include "errors/errors.h"
#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh Works and drives the recovery through its error list and command queue.
// listed() leaves the list as it is, but queued() empties the queue, so a second call without new
// commands returns nothing.
struct RecoveryTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    CalibRow rows[2]{};

    void SetUp() override {
        prepareDecodeRecord(w.get(), &setup, rows);
        // Bypass off makes LIN_BYPASS_OFF the expected command in kResetTail. Starting
        // forceBandUpdate at 0 shows that a later -1 comes from the recovery.
        w->ampBypass = 0;
        w->forceBandUpdate = 0;
    }
    void TearDown() override {
        w->calibTable = nullptr;
        // The starters are registered without a Works, so they are not tied to w and would stay in
        // place for the next test if they were not emptied here.
        SetRemoteThreadStarters({});
    }
    // The order of the codes matters, since the head of the list helps decide whether a press is
    // taken. Going through AddErrore also raises the pending flags that belong to a code, which
    // writing the list directly would skip.
    void list(std::initializer_list<int> codes) {
        for (int c : codes)
            AddErrore(w.get(), c);
    }
    std::vector<int> listed() {
        int out[kErrorCodes];
        int n = CopyErrorList(w.get(), out);
        return std::vector<int>(out, out + n);
    }
    std::vector<int> queued() {
        std::vector<int> out;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            out.push_back(c);
        return out;
    }
    // What the amplifier's set-up sequence queues, taken from the link itself.
    std::vector<int> setUpSequence() {
        // Commands already waiting could end up in the result, so tests call this before they
        // queue anything. The drain leaves the queue empty for what follows.
        InitMicroCmd(w.get());
        return queued();
    }
    bool logHas(const std::string& needle) {
        for (auto& l : root.logLines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// A status answer with no power and mid-scale temperatures; s1 is the second status byte.
std::string statusAnswer(int s1) {
    char buf[64];
    // s1 must fit one hex digit, or the fields behind it shift. The answer is then 3 + 1 + 6 * 4 +
    // 4 + 4 + 1 = 37 characters, well inside buf. For s1 = 2 it starts with "ST02", and the two
    // 2048 values follow four zero fields.
    snprintf(buf, sizeof buf, "ST0%X%04d%04d%04d%04d%04d%04d0000%04d;", s1, 0, 0, 0, 0, 2048, 2048, 0);
    return buf;
}

const std::vector<int> kResetTail = {LIN_PROT_OFF, LIN_BYPASS_OFF, LIN_ATT};

TEST_F(RecoveryTest, ErrorKeyTakesThePressUnlessATemperatureAlarmLeadsTheList) {
    struct Case {
        const char* legend;
        std::vector<int> codes;
        int result;
        std::vector<int> left;
        std::vector<int> commands;
    } cases[] = {
        {"empty list: the key keeps its own action", {}, 0, {}, {}},
        {"temperature alarm first",
         {ERR_TEMP1_HIGH, ERR_AUDIO_READ},
         0,
         {ERR_TEMP1_HIGH, ERR_AUDIO_READ},
         {}},
        {"temperature warning first",
         {ERR_TEMP2_HIGH, ERR_AUDIO_WRITE},
         0,
         {ERR_TEMP2_HIGH, ERR_AUDIO_WRITE},
         {}},
        {"another code first: everything but the port error goes",
         {ERR_AUDIO_READ, ERR_TEMP1_HIGH, ERR_PORT_OPEN},
         1,
         {ERR_PORT_OPEN},
         kResetTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        SetUp();
        for (int code : c.codes)
            AddErrore(w.get(), code);
        // Flags at 0 select the general sweep. With a temporary warning pending, the press removes
        // just those warnings and queues nothing, so the table would test another path.
        ASSERT_EQ(w->errorFlags.load(), 0) << "none of these codes asks for a reset";
        // A result of 1 means the recovery used up the press, 0 that the key may do its normal
        // job. In the last row the audio error leads, so the press is taken and the temperature
        // alarm behind it is swept along.
        EXPECT_EQ(GPIO_Errori(w.get()), c.result);
        EXPECT_EQ(listed(), c.left);
        EXPECT_EQ(queued(), c.commands);
        // Clear the port error the last case leaves, which nothing else removes.
        w->errorCount = 0;
    }
}

// The port error stays for the whole run: it must not turn the error key into a reset key for
// good. A press is taken only while the list holds something a recovery can clear.
TEST_F(RecoveryTest, PortErrorAloneLeavesTheKeyItsOwnFunctions) {
    list({ERR_PORT_OPEN});
    ASSERT_EQ(w->errorFlags.load(), 0);
    EXPECT_EQ(VerifyError(w.get()), 0) << "no reset caption for what no reset clears";
    for (int press = 0; press < 2; press++) {
        SCOPED_TRACE(press);
        EXPECT_EQ(GPIO_Errori(w.get()), 0);
        EXPECT_TRUE(queued().empty());
    }
    // A new error takes the next press, and only that one.
    list({ERR_AUDIO_READ});
    EXPECT_EQ(VerifyError(w.get()), 1);
    EXPECT_EQ(GPIO_Errori(w.get()), 1);
    EXPECT_EQ(queued(), kResetTail);
    // The list held the port error and the audio error. The sweep drops the second and keeps the
    // first, so the following press finds nothing to clear and returns 0.
    EXPECT_EQ(listed(), std::vector<int>{ERR_PORT_OPEN});
    EXPECT_EQ(GPIO_Errori(w.get()), 0);
    // Behind the port error, a temperature alarm leads as it would alone: the key stays free.
    list({ERR_TEMP1_HIGH, ERR_AUDIO_WRITE});
    EXPECT_EQ(GPIO_Errori(w.get()), 0);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(listed(), (std::vector<int>{ERR_PORT_OPEN, ERR_TEMP1_HIGH, ERR_AUDIO_WRITE}));
}

TEST_F(RecoveryTest, ResetCommandsFollowTheFaultsAndTheBypass) {
    struct Case {
        const char* legend;
        uint8_t faults, status1, bypass;
        bool protection, setUp;
    } cases[] = {
        {"nothing wrong", 0x00, 0x00, 0, false, false},
        {"a fault bit", 0x04, 0x00, 0, true, false},
        {"high SWR", 0x00, 0x02, 0, true, false},
        {"amplifier in bypass", 0x00, 0x00, 1, false, false},
        {"microcontroller reset", 0x80, 0x00, 0, true, true},
    };
    const std::vector<int> setUpCmds = setUpSequence();
    ASSERT_FALSE(setUpCmds.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        w->ampFaults = c.faults;
        w->ampStatus1 = c.status1;
        w->ampBypass = c.bypass;
        // Called directly, with no error listed, so the commands follow from the three bytes just
        // set and not from a code.
        ResetBiasCmd(w.get());
        std::vector<int> want;
        if (c.protection)
            want.push_back(LIN_CLEAR_PROT);
        // The set-up holds the protection reset and "MP0;" itself: each is waiting already
        // when asked for again.
        for (int cmd : c.setUp ? setUpCmds : std::vector<int>{})
            if (std::find(want.begin(), want.end(), cmd) == want.end())
                want.push_back(cmd);
        // For faults 0x80 the expected queue is LIN_CLEAR_PROT, the set-up commands not yet
        // waiting, then bypass and attenuator. For 0x04 it is LIN_CLEAR_PROT followed by
        // kResetTail.
        if (!c.setUp)
            want.push_back(LIN_PROT_OFF);
        // The bypass command repeats the state the amplifier is in, so a reset does not put a
        // bypassed amplifier back in line.
        want.push_back(c.bypass ? LIN_BYPASS_ON : LIN_BYPASS_OFF);
        want.push_back(LIN_ATT);
        EXPECT_EQ(queued(), want);
    }
}

// The whole protection reset: the status answer lists high SWR, the key queues the reset, the link
// sends it one command per answer, and the next status answer finishes the recovery.
TEST_F(RecoveryTest, ProtectionResetRunsThroughTheLinkAndTheNextStatusAnswer) {
    const std::string bad = statusAnswer(0x02); // high SWR
    DecodeCatCmd(w.get(), bad.c_str(), int(bad.size()));
    ASSERT_EQ(listed(), std::vector<int>{ERR_HI_SWR});
    ASSERT_EQ(w->errorFlags.load() & ERRSTATE_PROTECTION_PENDING, ERRSTATE_PROTECTION_PENDING);
    // Throws away whatever the decoding queued, so that the commands recorded below come from the
    // key press.
    queued();

    EXPECT_EQ(GPIO_Errori(w.get()), 1);
    // errorResend is the state of the recovery: 1 while its commands go out, 2 when they have gone
    // and a status answer is awaited, 0 when it has ended.
    EXPECT_EQ(w->errorResend.load(), 1);
    EXPECT_EQ(w->cmdQueueUrgent.load(), 1);
    EXPECT_EQ(w->forceBandUpdate.load(), -1);
    EXPECT_EQ(listed(), std::vector<int>{ERR_HI_SWR}) << "the code stays until the amplifier has answered";

    std::vector<int> sent;
    // Four calls send a command and leave the state at 1. The fifth finds none left and moves it
    // to 2, which ends the loop without being recorded. The limit of 10 stops a recovery that does
    // not finish from hanging the test.
    for (int i = 0; i < 10 && w->errorResend.load() == 1; i++) {
        NextCmdPriority(w.get(), LIN_STATUS);
        if (w->errorResend.load() == 1)
            sent.push_back(linearProcessStatus.load());
    }
    EXPECT_EQ(sent, (std::vector<int>{LIN_CLEAR_PROT, LIN_PROT_OFF, LIN_BYPASS_OFF, LIN_ATT}));
    ASSERT_EQ(w->errorResend.load(), 2);

    // The key press already set this to -1. Back at 0, it shows that the end of the recovery asks
    // for the band update a second time.
    w->forceBandUpdate = 0;
    const std::string quiet = statusAnswer(0);
    DecodeCatCmd(w.get(), quiet.c_str(), int(quiet.size()));
    EXPECT_EQ(w->errorResend.load(), 0);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(w->errorFlags.load(), 0)
        << "the protection state ends once the amplifier reports the fault gone";
    EXPECT_EQ(w->forceBandUpdate.load(), -1);
    EXPECT_TRUE(logHas(">>> ERRORI: End Gest Errori!!"));
}

TEST_F(RecoveryTest, TemporaryWarningsGoWithoutAmplifierCommands) {
    list({ERR_TUNE_TIMEOUT, ERR_TUNE_SWR, ERR_CMD_NOT_AVAILABLE, ERR_AUDIO_READ});
    // The audio error raises no flag, so the value is exactly the temporary one. The press then
    // removes the three temporary warnings and stops there, with no amplifier answer to wait for.
    ASSERT_EQ(w->errorFlags.load(), ERRSTATE_TEMPORARY_PENDING);
    EXPECT_EQ(GPIO_Errori(w.get()), 1);
    EXPECT_EQ(listed(), std::vector<int>{ERR_AUDIO_READ});
    EXPECT_EQ(w->errorFlags.load(), 0);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(w->errorResend.load(), 0);
    // The next press finds the flags clear and sweeps the rest with the reset commands.
    EXPECT_EQ(GPIO_Errori(w.get()), 1);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(queued(), kResetTail);
}

TEST_F(RecoveryTest, MicrocontrollerResetIsAnsweredWithTheSetUpSequence) {
    const std::vector<int> setUpCmds = setUpSequence();
    list({ERR_MICRO_RESET});
    EXPECT_EQ(GPIO_Errori(w.get()), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_MICRO_RESET), 0);
    EXPECT_EQ(queued(), setUpCmds) << "the warning itself is temporary: no protection reset";
    EXPECT_TRUE(logHas("DELETE Err RESET MICRO"));
}

TEST_F(RecoveryTest, DisplayClearRemovesOnlyTheTuneWarnings) {
    list({ERR_TUNE_TIMEOUT, ERR_AUDIO_READ, ERR_TUNE_SWR, ERR_TUNE_BIX_ABORT, ERR_TUNE_MAX_SWR});
    ClearDisplayError(w.get());
    // ERR_TUNE_MAX_SWR is not among the codes removed, in spite of its name. The two codes that
    // stay close up in their old order.
    EXPECT_EQ(listed(), (std::vector<int>{ERR_AUDIO_READ, ERR_TUNE_MAX_SWR}));
    EXPECT_TRUE(w->errorFlags.load() & ERRSTATE_DISPLAY_CLEARED);
}

std::vector<std::string> started;
void startWrite(Works*) {
    started.push_back("write");
}
void startRead(Works*) {
    started.push_back("read");
}
void startCat(Works*) {
    started.push_back("cat");
}
void startFft(Works*) {
    started.push_back("fft");
}

TEST_F(RecoveryTest, FailedRemoteThreadsAreRestartedOnlyInRemoteModeAfterAFailure) {
    SetRemoteThreadStarters({startWrite, startRead, startCat, startFft});
    struct Case {
        const char* legend;
        uint8_t localRemote, remoteRestart;
        std::vector<std::string> want;
    } cases[] = {
        {"local mode", 0, 1, {}},
        {"remote mode, nothing failed", 1, 0, {}},
        {"remote mode after a failure: only the stopped threads", 1, 1, {"write", "cat", "fft"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        started.clear();
        // The flags are characters: '0' marks a stopped thread, '1' a running one. With the read
        // thread at '1', a restart must give write, cat, fft, in that order and without read.
        setup.EnableWrite = '0';
        setup.EnableRead = '1';
        setup.EnableCAT = '0';
        setup.EnableFFT = '0';
        w->localRemote = c.localRemote;
        w->remoteRestart = c.remoteRestart;
        GestErroreRemote(w.get());
        EXPECT_EQ(started, c.want);
        const bool restarted = !c.want.empty();
        EXPECT_EQ(setup.EnableWrite, restarted ? '1' : '0');
        EXPECT_EQ(setup.EnableCAT, restarted ? '1' : '0');
        EXPECT_EQ(setup.EnableRead, '1');
        // The restart request is used up when a restart takes place. In local mode it stays at 1
        // after the call.
        EXPECT_EQ(w->remoteRestart.load(), restarted ? 0 : c.remoteRestart);
    }
}

// --- error keys on the screen ---------------------------------------------------------------------

struct ErrorKeysTest : RecoveryTest {
    MemFb mem;
    void SetUp() override {
        // The base comes first, as it prepares the record whose fb and statusFlags are set here.
        // The fonts are linked under the temporary root before LoadFonts needs them.
        RecoveryTest::SetUp();
        linkFonts(root);
        LoadFonts();
        w->fb = &mem.fb;
        w->statusFlags = 0;
        mem.fill(0x30);
    }
    // Bounds are inclusive. The default rows 360 to 420 reach past the key, which spans 370 to
    // 415, so drawing that spills over its edge is caught.
    bool sameRegion(const MemFb& ref, int x0, int x1, int y0 = 360, int y1 = 420) {
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++)
                if (pixelOf(mem.fb, mem.fb.back, x, y) != pixelOf(ref.fb, ref.fb.back, x, y)) {
                    ADD_FAILURE() << "differs at " << x << "," << y;
                    return false;
                }
        return true;
    }
};

const int kSlots[6][2] = {{5, 130}, {133, 263}, {266, 396}, {399, 529}, {532, 662}, {665, 795}};

TEST_F(ErrorKeysTest, OneKeyIsFilledFramedAndCaptioned) {
    struct Case {
        int code;
        Rgb fill;
    } cases[] = {{ERR_HI_SWR, {255, 30, 0}}, {ERR_TUNE_TIMEOUT, {250, 150, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        w->errorCount = 0;
        mem.fill(0x30);
        AddErrore(w.get(), c.code);
        DrawTastoErrore(w.get(), 266, 396, 0);

        MemFb ref;
        ref.fill(0x30);
        for (int y = 370; y <= 414; y++)
            DrawHorizontalLine(266, y, 396, uint8_t(c.fill.r), uint8_t(c.fill.g), uint8_t(c.fill.b), &ref.fb,
                               0);
        // The right end of a line is excluded, so these draw one-pixel sides at columns 266 and
        // 396. They come after the fill because the left side lies on a filled column.
        for (int y = 370; y <= 415; y++) {
            DrawHorizontalLine(266, y, 267, 255, 255, 255, &ref.fb, 0);
            DrawHorizontalLine(396, y, 397, 255, 255, 255, &ref.fb, 0);
        }
        DrawHorizontalLine(267, 370, 396, 255, 255, 255, &ref.fb, 0);
        DrawHorizontalLine(267, 415, 396, 255, 255, 255, &ref.fb, 0);
        putString(10, 270, 390, w->errorTable[c.code].line1, 250, 250, 250, &ref.fb);
        putString(10, 270, 410, w->errorTable[c.code].line2, 250, 250, 250, &ref.fb);
        EXPECT_TRUE(sameRegion(ref, 250, 410));
    }
}

TEST_F(ErrorKeysTest, NewestCodesFillTheSlotsFromTheRight) {
    struct Case {
        const char* legend;
        std::vector<int> codes;
        std::vector<int> slotEntry; // list position shown in each slot, left to right; -1 empty
    } cases[] = {
        {"three codes use the rightmost slots, oldest rightmost",
         {ERR_HI_SWR, ERR_COMM, ERR_AUDIO_READ},
         {-1, -1, -1, 2, 1, 0}},
        {"eight codes: the six newest, newest leftmost",
         {ERR_HI_SWR, ERR_COMM, ERR_AUDIO_READ, ERR_AUDIO_WRITE, ERR_TUNE_TIMEOUT, ERR_TUNE_SWR,
          ERR_BIX_EXTIO, ERR_TUNE_MAX_SWR},
         {7, 6, 5, 4, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        w->errorCount = 0;
        for (int code : c.codes)
            AddErrore(w.get(), code);
        mem.fill(0x30);
        DrawError(w.get());
        MemFb ref;
        ref.fill(0x30);
        // DrawTastoErrore draws into the record's fb, so fb points at the reference for a while
        // and must be set back, as ref ends with this pass of the loop. The look of a single key
        // is tested above; here it matters which list position lands in which slot.
        Works* rw = w.get();
        rw->fb = &ref.fb;
        // With eight codes, positions 7 down to 2 fill the slots from left to right, and the two
        // oldest, 0 and 1, are not shown. A slot marked -1 stays background in the reference, so a
        // key drawn there fails the comparison.
        for (int s = 0; s < 6; s++)
            if (c.slotEntry[size_t(s)] >= 0)
                DrawTastoErrore(rw, kSlots[s][0], kSlots[s][1], c.slotEntry[size_t(s)]);
        rw->fb = &mem.fb;
        EXPECT_TRUE(sameRegion(ref, 0, 799));
    }
}

TEST_F(ErrorKeysTest, NoKeysOnFullScreenPages) {
    list({ERR_HI_SWR});
    const auto before = mem.back();
    w->statusFlags = 0x02;
    DrawError(w.get());
    EXPECT_EQ(mem.back(), before);
    // The same list with the bit cleared does draw, which proves that bit 0x02 held the keys back.
    w->statusFlags = 0;
    DrawError(w.get());
    EXPECT_NE(mem.back(), before);
    EXPECT_TRUE(mem.guardsIntact());
}

} // namespace
