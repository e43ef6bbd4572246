/*
 * Feeds amplifier answers, as text without a checksum, to DecodeCatCmd and checks what they leave
 * in the Works record, the error list, the log and the next link state. Status composes ST answers
 * from plain readings, while DecodeTest owns the record, its calibration rows and the log
 * directory. A test presets fields, calls decode and reads the results back. The link state
 * linearProcessStatus and the meter range number_ofStep_meter_FWD live outside the record, so
 * replacing the record does not reset them. Tests that loop over independent cases therefore build
 * a new Works and call SetUp again.
 */
#include "amplifier/decode.h"

#include "amplifier/amp_peer.h"

#include "app/hooks.h"
#include "core/works.h"
#include "errors/errors.h"
#include "services/cmdqueue.h"
#include "settings/calibration.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Raw readings of one ST answer. The defaults describe a quiet amplifier: no power, no fault bits,
// and both temperature inputs at 2048, which decodes to about 25 degrees.
struct Status {
    int s0 = 0, s1 = 0, pwin = 0, fwd = 0, refl = 0, current = 0, board = 2048, heatsink = 2048, faults = 0,
        s3 = 0, peak = 0;
    std::string text() const {
        char buf[64];
        // The fault byte goes out low digit first: faults 0x41 is sent as "14". Counting from 0,
        // s0 and s1 are at 2 and 3, six four-digit readings fill 4 to 27, the fault digits are at
        // 28 and 29, and the peak reading starts at 32. Tests that damage or cut the text rely on
        // these positions.
        snprintf(buf, sizeof buf, "ST%X%X%04d%04d%04d%04d%04d%04d%X%X%X0%04d;", s0, s1, pwin, fwd, refl,
                 current, board, heatsink, faults & 0xF, faults >> 4, s3, peak);
        return buf;
    }
};

// Members are destroyed in reverse order, so rows ends before w and root outlives both. A test may
// replace w, but the log under root then still holds the lines of earlier cases.
struct DecodeTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    CalibRow rows[2]{};

    // Also called by hand after w is replaced, because the new record has to be prepared and tied
    // to setup and rows again. It puts the global link state back to LIN_STATE_DECODE, from which
    // an answer has to move it.
    void SetUp() override {
        prepareDecodeRecord(w.get(), &setup, rows);
        w->ampBypass = 0;
        linearProcessStatus = LIN_STATE_DECODE;
        // Offsets 0: watts = k * raw^2.
        setK(1e-4f, 1e-4f, 1e-6f, 0.0f);
    }
    // The rows belong to the fixture and end before the record does, so the record lets go of them
    // first.
    void TearDown() override { w->calibTable = nullptr; }
    // Writes the first calibration row. With the default kFwd of 1e-4, a raw reading of 1000 gives
    // 1e-4 * 1000 * 1000 = 100 W.
    void setK(float fwd, float refl, float pwin, float dir) {
        rows[0].kFwd = fwd;
        rows[0].kRefl = refl;
        rows[0].kPwin = pwin;
        rows[0].kReflFwd = dir;
    }
    // The length passed on includes the closing semicolon.
    void decode(const std::string& s) { DecodeCatCmd(w.get(), s.c_str(), int(s.size())); }
    bool logHas(const std::string& needle) {
        for (auto& l : root.logLines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
    // Returns the listed error codes in the order CopyErrorList gives them, so comparisons with a
    // vector check order as well as content.
    std::vector<int> errors() {
        int out[kErrorCodes];
        int n = CopyErrorList(w.get(), out);
        return std::vector<int>(out, out + n);
    }
};

TEST(CharToInt, HexDigitsOfEitherCase) {
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(charToInt(digits[i]), i);
        EXPECT_EQ(charToInt(char(toupper(digits[i]))), i);
    }
    // Apart from the space, the semicolon and the zero byte, these are the direct ASCII neighbours
    // of the three digit ranges, where a wrong bound would show. The code is printed as a number
    // because the zero byte has no visible form.
    for (char c : {'g', 'G', ' ', ';', '/', ':', '@', '`', '\0'})
        EXPECT_EQ(charToInt(c), -1) << int(c);
}

// One table row: before, which may be null, presets the new record ahead of the answer, and check
// looks at the result. The fixture is passed along so that a check can search the log.
struct AnswerCase {
    const char* legend;
    std::string answer;
    std::function<void(Works*)> before;
    std::function<void(Works*, DecodeTest&)> check;
};

// The preset values are chosen to differ from the expected result, or to show that an unusable
// value leaves the old one alone. In the FM answers the leading digit is not part of the
// frequency: 100014070000 yields 14070000.
TEST_F(DecodeTest, AnswersSetTheirFieldsAndGoBackToTheStatusPoll) {
    const AnswerCase cases[] = {
        {"firmware version", "VSM001.005;", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_EQ(std::string(w->fwVersion, 7), "001.005"); }},
        {"longer firmware text keeps its first seven characters", "VSM002.0107;", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_EQ(std::string(w->fwVersion, 7), "002.010"); }},
        {"tune answer", "TU5;", nullptr, [](Works* w, DecodeTest&) { EXPECT_EQ(w->tuAnswer.load(), 5); }},
        {"antenna", "SA2;", nullptr, [](Works* w, DecodeTest&) { EXPECT_EQ(w->antennaIdx.load(), 1); }},
        {"measured frequency", "FM100014070000;", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->freqAmpHz.load(), 14070000); }},
        {"zero frequency is not stored", "FM000000000000;", [](Works* w) { w->freqAmpHz = 7000000; },
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->freqAmpHz.load(), 7000000); }},
        {"frequency beyond 32 bits is not stored", "FM099999999999;",
         [](Works* w) { w->freqAmpHz = 7000000; },
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->freqAmpHz.load(), 7000000); }},
        {"protection clear unmutes errors", "CPFFFF;", [](Works* w) { w->errorMute = 3; },
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->errorMute.load(), 2); }},
        {"attenuator 10", "AT10;", [](Works* w) { w->attenuator = 2; },
         [](Works* w, DecodeTest& t) {
             // The digit pair "10" maps to step 2, the same value a status answer gives for the 3
             // dB pad alone. The next case shows that the pair "21" leaves the confirmed step as
             // it was.
             EXPECT_EQ(w->attenuatorAmp.load(), 2);
             EXPECT_TRUE(t.logHas("ATTENUATORE SET: 2 (2)"));
         }},
        {"attenuator other pair", "AT21;", [](Works* w) { w->attenuatorAmp = 1; },
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->attenuatorAmp.load(), 1); }},
        {"amplifier bypass on", "AB1;", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->ampBypass.load(), 1); }},
        {"amplifier bypass off", "AB0;", [](Works* w) { w->ampBypass = 1; },
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->ampBypass.load(), 0); }},
        {"antenna input with the EXT IO request", "AN2;", [](Works* w) { w->bixTxRequest = 0x10; },
         [](Works* w, DecodeTest& t) {
             EXPECT_EQ(w->antennaIn.load(), 2);
             // The answer adds bit 0x20 when 0x10 was already set; the following case starts from
             // 0 and stays at 0.
             EXPECT_EQ(w->bixTxRequest.load(), 0x30);
             EXPECT_TRUE(t.logHas("N Used Antenna: 3"));
         }},
        {"antenna input without it", "AN1;", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->bixTxRequest.load(), 0); }},
        {"reset state seen", "MR0;", [](Works* w) { w->microResetFlags = 0x02; },
         [](Works* w, DecodeTest& t) {
             // MR0 clears bit 0x02 and sets bit 0x01. That arms the detection of a later
             // controller reset, which a status answer reports through fault bit 0x80.
             EXPECT_EQ(w->microResetFlags.load(), 0x01);
             EXPECT_TRUE(t.logHas("RESET MICRO ----------------------------------  1"));
         }},
        {"general settings", "GS0123456789;", nullptr,
         [](Works* w, DecodeTest& t) {
             EXPECT_STREQ(w->generalSettings, "0123456789");
             // The log is shared by the whole table, so this check for a missing line has to stand
             // before the short answer that writes it.
             EXPECT_FALSE(t.logHas("ERRORE!! Impostazioni Generali"));
         }},
        {"general settings too short", "GS012;", [](Works* w) { strcpy(w->generalSettings, "ABCDEFGHIJ"); },
         [](Works* w, DecodeTest& t) {
             // Unlike a malformed frame, a short settings text is still stored and replaces the
             // longer old one; the shortage is just logged.
             EXPECT_STREQ(w->generalSettings, "012");
             EXPECT_TRUE(t.logHas("ERRORE!! Impostazioni Generali"));
         }},
        {"EEPROM page 0", "ER0000" + hexText("BZ2024-000123", 32) + ";", nullptr,
         [](Works* w, DecodeTest& t) {
             EXPECT_STREQ(w->serialNumber, "BZ2024-000123");
             EXPECT_TRUE(t.logHas("EE0:BZ2024-000123"));
         }},
        {"EEPROM page 1 filling the field", "ER0001" + hexText(std::string(32, 'C'), 32) + ";", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_EQ(std::string(w->companyName, 32), std::string(32, 'C')); }},
        {"EEPROM page 2, 120 W class", "ER0002" + hexText("1101.002", 32) + ";", nullptr,
         [](Works* w, DecodeTest& t) {
             // Page 2 is split by position: the first character is the type, the second the power
             // class, and the next six the hardware version. "1101.002" gives '1', '1' and
             // "01.002".
             EXPECT_EQ(w->ampType.load(), '1');
             EXPECT_EQ(w->maxPower.load(), '1');
             EXPECT_EQ(std::string(w->hwVersion, 6), "01.002");
             EXPECT_EQ(number_ofStep_meter_FWD, 120);
             EXPECT_TRUE(t.logHas("EE2: 31 31 01.002"));
         }},
        {"EEPROM page 2, 60 W class", "ER0002" + hexText("0001.002", 8) + ";", nullptr,
         [](Works* w, DecodeTest&) {
             EXPECT_EQ(w->maxPower.load(), '0');
             // The previous case left this global at 120, so 60 proves that the page sets it in
             // both directions.
             EXPECT_EQ(number_ofStep_meter_FWD, 60);
         }},
        {"EEPROM page 3 multiplier", "ER0003" + hexText("1.050000000", 32) + ";", nullptr,
         [](Works* w, DecodeTest& t) {
             // The multiplier is read from the first eleven characters. The next case sends
             // "0.500000000999" and expects exactly 0.5, which fails if the last three digits are
             // taken in. Values of 0 and 2 leave the multiplier at 1.0.
             EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 1.05);
             EXPECT_TRUE(t.logHas("EE3: 1.050000000 (1.050000000 , ER0003"));
         }},
        {"EEPROM page 3 text without terminator", "ER0003" + hexText("0.500000000999", 14) + ";", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 0.5); }},
        {"EEPROM multiplier out of range", "ER0003" + hexText("2.000000000", 11) + ";", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 1.0); }},
        {"EEPROM multiplier zero", "ER0003" + hexText("0.000000000", 11) + ";", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_DOUBLE_EQ(w->powerMultiplier.load(), 1.0); }},
        {"multiplier confirmed ends the set-up", "CM1.000000000;", nullptr,
         [](Works* w, DecodeTest&) { EXPECT_EQ(w->ampInitDone.load(), 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        w = std::make_unique<Works>();
        SetUp();
        // The set-up is marked unfinished so that the CM answer can be seen to finish it. The
        // other answers in the table have to be decoded in that phase too.
        w->ampInitDone = 0;
        // A leftover count of 2 shows that an accepted answer resets the retries of the current
        // command.
        w->retryCount = 2;
        if (c.before)
            c.before(w.get());
        decode(c.answer);
        EXPECT_EQ(linearProcessStatus.load(), LIN_STATUS);
        EXPECT_EQ(w->retryCount.load(), 0);
        EXPECT_EQ(w->retryTotal.load(), 0);
        c.check(w.get(), *this);
    }
}

TEST_F(DecodeTest, ConfirmationsChangeNothingButTheRetries) {
    for (const char* a : {"FA00014070000;", "MT100800000;", "FS00001;", "MP1;", "TS4095409515003700;",
                          "FN1100;", "PS0001100000800050;", "SF3000003;", "SE1;", "GM00020100;"}) {
        SCOPED_TRACE(a);
        w->retryCount = 3;
        // The running total survives an accepted answer; just the count for the current command
        // goes back to 0.
        w->retryTotal = 5;
        decode(a);
        EXPECT_EQ(linearProcessStatus.load(), LIN_STATUS);
        EXPECT_EQ(w->retryCount.load(), 0);
        EXPECT_EQ(w->retryTotal.load(), 5);
    }
}

// With the urgent flag set, an ordinary confirmation takes the queued command at once, where it
// would otherwise lead to the status poll LIN_STATUS.
TEST_F(DecodeTest, UrgentModeTakesTheNextQueuedCommand) {
    w->cmdQueueUrgent = 1;
    IncPNTIn_CMDLinear(w.get(), LIN_PROT_OFF);
    decode("MP1;");
    EXPECT_EQ(linearProcessStatus.load(), LIN_PROT_OFF);
    EXPECT_TRUE(logHas("cmd ext: 17"));
}

// Refused, unknown and malformed answers are not decoded: the record is exactly as before, apart
// from the retry counters, and the command goes out again.
TEST_F(DecodeTest, RefusedUnknownOrMalformedAnswersChangeNothing) {
    Status good;
    std::string st = good.text();
    const char* shortStatus = "ST00000000000000000000;";
    std::string badDigit = st;
    // Position 9 is the second digit of the forward reading, and position 28 below is the low
    // digit of the fault byte. A non-digit in either must reject the whole answer, not just its
    // own field.
    badDigit[9] = 'x';
    std::string badHex = st;
    badHex[28] = 'G';
    // Every reading is a 12-bit value; four digits can say more.
    std::vector<std::string> outOfRange;
    for (int Status::*field : {&Status::pwin, &Status::fwd, &Status::refl, &Status::current, &Status::board,
                               &Status::heatsink, &Status::peak}) {
        Status s;
        // 4096 is the first value past twelve bits, and 9999 is the largest that four digits can
        // hold. Each text has one field out of range, so every field's check is exercised by
        // itself.
        s.*field = field == &Status::fwd ? 9999 : 4096;
        outOfRange.push_back(s.text());
    }
    const std::string answers[] = {
        "ST?;",
        "FS!;",
        "AB&;",
        "XX1;",
        "sa1;",
        "SA0;",
        "SA4;",
        "SAx;",
        "TUx;",
        "ANx;",
        "FM1000140700;",
        "FM1000140700x0;",
        "VS;",
        "VSM;",
        "VSM1.2;",
        "VSM001.00;",
        shortStatus,
        badDigit,
        badHex,
        "ER0000" + hexText("BZ", 30) + ";",  // 30 of 32 bytes
        "ER0009" + hexText("BZ", 32) + ";",  // no such page
        "ER0002" + hexText("11", 7) + "Z0;", // not a hex digit
        "ER000;",
    };
    std::vector<std::string> all(std::begin(answers), std::end(answers));
    all.insert(all.end(), outOfRange.begin(), outOfRange.end());
    w->enablePwrPeak = 1; // so that the peak reading counts too
    std::vector<unsigned char> before(sizeof(Works)), after(sizeof(Works));
    for (const auto& a : all) {
        SCOPED_TRACE(a);
        // A refused answer sends the state back to the last command, so that command is named here
        // to be recognised afterwards.
        w->lastCmdIdx = LIN_FREQ_SENSE;
        w->retryCount = 1;
        w->retryTotal = 7;
        // Set again for each answer, because the previous refusal already left LIN_FREQ_SENSE
        // behind and the check below would pass without any decoding.
        linearProcessStatus = LIN_STATE_DECODE;
        // Comparing the raw bytes of the record also catches fields that no check names. The
        // snapshot is taken after the presets, so these do not count as changes.
        memcpy(before.data(), static_cast<void*>(w.get()), sizeof(Works));
        int fmBefore = number_ofStep_meter_FWD;
        decode(a);
        EXPECT_EQ(linearProcessStatus.load(), LIN_FREQ_SENSE);
        EXPECT_EQ(w->retryCount.load(), 2);
        EXPECT_EQ(w->retryTotal.load(), 8);
        // Puts back the two counters that a refusal may change, so that the byte comparison covers
        // everything else.
        w->retryCount = 1;
        w->retryTotal = 7;
        memcpy(after.data(), static_cast<void*>(w.get()), sizeof(Works));
        EXPECT_TRUE(before == after);
        // The meter range is outside the record and escapes the byte comparison; the damaged page
        // 2 answer could have altered it.
        EXPECT_EQ(number_ofStep_meter_FWD, fmBefore);
    }
    EXPECT_TRUE(logHas("---------------------------------------CMD Errato:ST?;"));
    EXPECT_TRUE(logHas("---------------------------------------cmd non riconosciuto:XX1;"));

    // The top of the range is a reading like any other.
    Status top;
    top.pwin = top.fwd = top.refl = top.current = top.board = top.heatsink = top.peak = 4095;
    decode(top.text());
    EXPECT_EQ(linearProcessStatus.load(), LIN_FREQ_READ);
    EXPECT_EQ(w->fwdRaw.load(), 4095);
}

TEST_F(DecodeTest, TooShortFramesAreIgnored) {
    // A state other than the fixture's, to show that such a frame neither moves the link on nor
    // counts as a failed try, unlike a malformed answer.
    linearProcessStatus = LIN_STATE_RECEIVE;
    for (const char* a : {"", ";", "S;"})
        DecodeCatCmd(w.get(), a, int(strlen(a)));
    // Calls the decoder directly because the helper takes a std::string, which cannot be built
    // from a null pointer.
    DecodeCatCmd(w.get(), nullptr, 0);
    EXPECT_EQ(linearProcessStatus.load(), LIN_STATE_RECEIVE);
    EXPECT_EQ(w->retryTotal.load(), 0);
}

TEST_F(DecodeTest, StatusBeforeTheSetUpOnlyAdvancesTheRing) {
    w->ampInitDone = 0;
    Status s;
    // Once the set-up is done, these bits would report high SWR (0x02) and amplifier bypass
    // (0x08), so the zeros checked below show that they were skipped.
    s.s1 = 0x0A;
    s.fwd = 1000;
    s.faults = 0xFF;
    IncPNTIn_CMDLinear(w.get(), LIN_FREQ);
    decode(s.text());
    EXPECT_EQ(linearProcessStatus.load(), LIN_FREQ);
    // The first answer used up the single queued command; with the ring empty, the second falls
    // back to the frequency poll.
    decode(s.text());
    EXPECT_EQ(linearProcessStatus.load(), LIN_FREQ_READ);
    EXPECT_EQ(w->fwdPower.load(), 0.0f);
    EXPECT_EQ(w->ampStatus1.load(), 0);
    EXPECT_EQ(w->ampBypass.load(), 0);
    EXPECT_TRUE(errors().empty());
}

// SWR is (1 + r) / (1 - r) with r the square root of reflected over forward power: 4 W of 100 W
// gives r = 0.2 and 1.2 / 0.8 = 1.5. At 99 W it would be near 400 and is held at 100. The
// directivity term adds its share of forward power: 4 - 0.05 * 100 = -1, which is held at 0. With
// 0.2 W forward, the reflected power decides between 100 and 0.
TEST_F(DecodeTest, StatusPowerAndSwr) {
    struct Case {
        const char* legend;
        float kFwd, kRefl, dir;
        int fwdRaw, reflRaw;
        float fwd, refl, swr;
    } cases[] = {
        {"100 W, 4 W reflected", 1e-4f, 4e-6f, 0, 1000, 1000, 100, 4, 1.5f},
        {"all reflected", 1e-4f, 1e-4f, 0, 1000, 1000, 100, 100, 100},
        {"more reflected than forward", 1e-4f, 1.21e-4f, 0, 1000, 1000, 100, 121, 100},
        {"nearly all reflected is capped", 1e-4f, 0.99e-4f, 0, 1000, 1000, 100, 99, 100},
        {"0.2 W with 0.6 W reflected", 0.2e-6f, 0.6e-6f, 0, 1000, 1000, 0.2f, 0.6f, 100},
        {"0.2 W with 0.4 W reflected", 0.2e-6f, 0.4e-6f, 0, 1000, 1000, 0.2f, 0.4f, 0},
        {"no power", 1e-4f, 1e-4f, 0, 0, 0, 0, 0, 0},
        {"directivity pushes reflected below 0", 1e-4f, 4e-6f, -0.05f, 1000, 1000, 100, 0, 1.0f},
        {"directivity adds a share of forward", 1e-4f, 0, 0.04f, 1000, 1000, 100, 4, 1.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        setK(c.kFwd, c.kRefl, 1e-6f, c.dir);
        Status s;
        s.fwd = c.fwdRaw;
        s.refl = c.reflRaw;
        s.pwin = 2000;
        decode(s.text());
        EXPECT_EQ(w->fwdRaw.load(), c.fwdRaw);
        EXPECT_EQ(w->reflRaw.load(), c.reflRaw);
        // The tolerance grows with the expected power but never falls below 0.001, so rows
        // expecting 0 W still have some room.
        EXPECT_NEAR(w->fwdPower.load(), c.fwd, 1e-3 * (c.fwd + 1));
        EXPECT_NEAR(w->reflPower.load(), c.refl, 1e-3 * (c.refl + 1));
        EXPECT_NEAR(w->swr.load(), c.swr, 1e-3);
        EXPECT_EQ(w->pwrInRaw.load(), 2000);
        EXPECT_NEAR(w->pwrIn.load(), 4.0f, 1e-4);
    }
}

TEST_F(DecodeTest, StatusOffsetsOfTheDetectorsApply) {
    w->KostFORW = 140;
    setK(1e-4f, 1e-4f, 1e-6f, 0);
    Status s;
    s.fwd = 139; // below the offset: the straight line
    decode(s.text());
    // The line has a slope of 560, four times the offset of 140, and gives 7.784 W. The plain
    // square law would give about 1.93 W, so the two cannot be confused.
    EXPECT_FLOAT_EQ(w->fwdPower.load(), 139.0f * 560.0f * 1e-4f);
}

TEST_F(DecodeTest, StatusCurrentAndSmoothedTemperatures) {
    Status s;
    s.current = 2048;
    s.board = 2048;    // 24.99 degrees
    s.heatsink = 3000; // 3.57 degrees
    // The first reading is taken as it is, with no smoothing from the initial value.
    decode(s.text());
    EXPECT_EQ(w->ampCurrentRaw.load(), 2048.0f);
    EXPECT_NEAR(w->tempBoard.load(), 24.990f, 0.01f);
    EXPECT_NEAR(w->tempHeatsink.load(), 3.572f, 0.01f);
    s.board = 500; // 77.64 degrees
    decode(s.text());
    // Later readings count one tenth: (9 * 24.990 + 77.637) / 10 is about 30.25 degrees. A higher
    // raw value means a lower temperature.
    EXPECT_NEAR(w->tempBoard.load(), (9 * 24.990f + 77.637f) / 10, 0.01f);
    EXPECT_NEAR(w->tempHeatsink.load(), 3.572f, 0.01f);
}

TEST_F(DecodeTest, StatusPeakPowerOnlyWhenEnabledAndLimitedByClass) {
    Status s;
    s.peak = 1000; // 100 W
    decode(s.text());
    EXPECT_EQ(w->fwdPeakPower.load(), 0.0f);
    w->enablePwrPeak = 1;
    w->maxPower = '0';
    decode(s.text());
    // 1e-4 * 1000 * 1000 is 100 W, above the 70 W limit of class '0'. Class '1' passes it, and its
    // own limit of 130 W shows further down with raw 2000, which works out at 400 W.
    EXPECT_FLOAT_EQ(w->fwdPeakPower.load(), 70.0f);
    w->maxPower = '1';
    decode(s.text());
    EXPECT_NEAR(w->fwdPeakPower.load(), 100.0f, 1e-3);
    s.peak = 2000;
    decode(s.text());
    EXPECT_FLOAT_EQ(w->fwdPeakPower.load(), 130.0f);
    // With the peak meter on, a status answer without the peak reading is not taken.
    std::string cut = s.text().substr(0, 31) + ";";
    // The refusal shows in the state: an accepted status with an empty ring would lead to
    // LIN_FREQ_READ.
    decode(cut);
    EXPECT_EQ(linearProcessStatus.load(), LIN_FREQ_SENSE);
}

// Fault names are written one over another, so with 0x05 the name of bit 0x04 remains. Band
// stand-by (0x40) is listed instead of the amplifier fault, even with bit 0x01 set. Bit 0x80
// raises the reset error when the flags hold 0x01 without 0x02, and then sets 0x02 so that
// repeated polls do not raise it again.
TEST_F(DecodeTest, StatusBitsRaiseAndClearErrors) {
    struct Case {
        const char* legend;
        int s1, faults;
        uint8_t microFlags, microAfter;
        std::vector<int> listed;
        const char* faultCaption;
    } cases[] = {
        {"quiet", 0, 0, 0, 0, {}, "---"},
        {"fault bits 0x05: the later name stays", 0, 0x05, 0, 0, {ERR_AMP_FAULT}, "FWD"},
        {"transmit filter", 0, 0x10 | 0x01, 0, 0, {ERR_AMP_FAULT}, "FILTER TX"},
        {"band stand-by wins over the fault names", 0, 0x41, 0, 0, {ERR_BAND_STDBY}, "---"},
        {"input power", 0, 0x20, 0, 0, {ERR_PWR_IN}, "---"},
        {"high SWR", 0x02, 0, 0, 0, {ERR_HI_SWR}, "---"},
        {"controller reset after MR0", 0, 0x80, 0x01, 0x03, {ERR_MICRO_RESET}, "---"},
        {"controller reset already raised", 0, 0x80, 0x03, 0x03, {}, "---"},
        {"controller reset before MR0", 0, 0x80, 0x00, 0x00, {}, "---"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Errors, captions and reset flags persist in the record, so each case needs a new one.
        w = std::make_unique<Works>();
        SetUp();
        w->microResetFlags = c.microFlags;
        Status s;
        s.s1 = c.s1;
        s.faults = c.faults;
        decode(s.text());
        EXPECT_EQ(errors(), c.listed);
        EXPECT_STREQ(w->errorTable[ERR_AMP_FAULT].line2, c.faultCaption);
        EXPECT_EQ(w->ampFaults.load(), c.faults);
        EXPECT_EQ(w->microResetFlags.load(), c.microAfter);
    }
}

TEST_F(DecodeTest, StatusClearsFaultsAndProtectionFlagsWhenTheBitsGo) {
    Status s;
    s.s1 = 0x02 | 0x04;
    s.faults = 0x02;
    decode(s.text());
    EXPECT_EQ(errors(), (std::vector<int>{ERR_AMP_FAULT, ERR_HI_SWR}));
    EXPECT_STREQ(w->errorTable[ERR_AMP_FAULT].line2, "REFL");
    w->errorFlags.fetch_or(ERRSTATE_DISPLAY_CLEARED); // the recovery cleared the display
    decode(s.text());
    EXPECT_EQ(w->errorFlags.load() & 0x03, 0x03); // the faults are still there
    // Bit 0x04 stays up while the high SWR bit and the fault byte go away. The list empties and
    // both protection flags drop all the same, so that bit alone does not hold them.
    s.s1 = 0x04;
    s.faults = 0;
    decode(s.text());
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(w->errorFlags.load() & 0x03, 0);
    // Without the display-cleared flag the pending protection reset stays.
    w->errorFlags = ERRSTATE_PROTECTION_PENDING;
    s.s1 = 0;
    decode(s.text());
    EXPECT_EQ(w->errorFlags.load(), ERRSTATE_PROTECTION_PENDING);
}

// The first status answer after the link has sent the protection reset hands over to the
// recovery's second half, which the error keys register; without it the hand-over still ends.
TEST_F(DecodeTest, StatusAfterTheResetRunsTheRegisteredRecoveryStep) {
    struct Case {
        const char* legend;
        bool registered;
        std::vector<int> left;
    } cases[] = {
        {"registered: the recovery clears the tune warning", true, {}},
        {"nothing registered: the list stays as it is", false, {ERR_TUNE_TIMEOUT}},
    };
    // The registered case has to run first: the second one removes the recovery step, and nothing
    // restores it between the cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        w = std::make_unique<Works>();
        SetUp();
        if (!c.registered)
            SetErrorRecovery({});
        AddErrore(w.get(), ERR_TUNE_TIMEOUT);
        w->errorResend = 2;
        decode(Status{}.text());
        EXPECT_EQ(errors(), c.left);
        // The hand-over mark is used up in both cases, so later status answers do not run the step
        // again.
        EXPECT_EQ(w->errorResend.load(), 0);
    }
    // The recovery step is global, so it is registered again for the tests that follow.
    RegisterLayerHooks();
}

TEST_F(DecodeTest, StatusWhileErrorsAreMutedListsNothing) {
    w->errorMute = 1;
    Status s;
    s.s1 = 0x02;
    // 0x25 combines the input power bit 0x20 with two amplifier fault bits, and s1 adds high SWR.
    // Without the mute, this answer would fill the list.
    s.faults = 0x25;
    decode(s.text());
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(w->ampStatus1.load(), 0x02); // the readings are decoded all the same
}

TEST_F(DecodeTest, StatusFollowsTheAmplifierBypassAndAttenuatorPads) {
    Status s;
    s.s1 = 0x08;
    // In s0, bit 0x04 is the 2 dB pad and counts 1, bit 0x08 is the 3 dB pad and counts 2, so 0x0C
    // gives step 3. The wanted, confirmed and requested steps all follow the amplifier here.
    s.s0 = 0x0C;
    decode(s.text());
    EXPECT_EQ(w->ampBypass.load(), 1);
    EXPECT_EQ(w->attenuator.load(), 3);
    EXPECT_EQ(w->attenuatorAmp.load(), 3);
    EXPECT_EQ(w->attenuatorReq.load(), 3);
    EXPECT_TRUE(logHas("--------------- AMPL ERRORE : bypass on ST"));
    EXPECT_TRUE(logHas("STATE DA ERRORE : attenuatore 3dB=on 2dB=on"));
    s.s1 = 0;
    s.s0 = 0x04;
    decode(s.text());
    EXPECT_EQ(w->ampBypass.load(), 0);
    EXPECT_EQ(w->attenuator.load(), 1);
    EXPECT_TRUE(logHas("STATE DA ERRORE : attenuatore 3dB=off 2dB=on"));
    // A step change still on its way (wanted differs from confirmed) is not overridden ...
    w->attenuator = 2;
    s.s0 = 0;
    decode(s.text());
    EXPECT_EQ(w->attenuator.load(), 2);
    // ... nor is the attenuation of a running autotune.
    w->attenuatorAmp = 2;
    w->tuneRunning = 2;
    decode(s.text());
    EXPECT_EQ(w->attenuator.load(), 2);
}

// A running autotune takes precedence over the ring. From stage 1 a good SWR moves on to stage 3,
// which asks for one more status and returns to 1; a bad SWR stays at 1. Stage 2 clears the
// protection and also returns to 1.
TEST_F(DecodeTest, StatusChoosesTheNextStateByTheAutotuneStage) {
    struct Case {
        const char* legend;
        int tuneRunning;
        bool lowSwr;
        bool queued;
        int next;
        int tuneAfter;
    } cases[] = {
        {"idle, empty ring: frequency poll", 0, true, false, LIN_FREQ_READ, 0},
        {"idle, a queued command", 0, true, true, LIN_ANTENNA, 0},
        {"tuning step with a good SWR", 1, true, true, LIN_TUNER, 3},
        {"tuning step with a bad SWR", 1, false, false, LIN_TUNER, 1},
        {"protection clear in the search", 2, true, false, LIN_CLEAR_PROT, 1},
        {"extra status poll", 3, true, true, LIN_STATUS, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        w = std::make_unique<Works>();
        SetUp();
        w->tuneRunning = uint8_t(c.tuneRunning);
        if (c.queued)
            IncPNTIn_CMDLinear(w.get(), LIN_ANTENNA);
        Status s;
        s.fwd = 1000;
        // Raw 200 gives 4 W against 100 W forward, hence 1.5; raw 1000 gives equal powers and the
        // cap of 100.
        s.refl = c.lowSwr ? 200 : 1000; // SWR 1.5 or 100
        decode(s.text());
        EXPECT_EQ(linearProcessStatus.load(), c.next);
        EXPECT_EQ(w->tuneRunning.load(), c.tuneAfter);
        // A command queued during a tune must still be in the ring afterwards, while the idle case
        // has already taken it. An empty ring answers -1.
        EXPECT_EQ(PopCmdLinear(w.get()), c.queued && c.tuneRunning != 0 ? LIN_ANTENNA : -1);
    }
}

} // namespace
