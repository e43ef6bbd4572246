#include "settings/calibration.h"

#include "amplifier/conversions.h"
#include "core/works.h"
#include "settings/calibration_fixture.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

struct CalibrationTest : CalibrationFixture {
    // Looks for the text anywhere in a line, so the prefix the logger puts in front does not
    // matter.
    bool logHas(const std::string& needle) {
        for (auto& l : root.logLines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// With no file the defaults go both into the record and into a new file, so the next start finds a
// file to read.
TEST_F(CalibrationTest, MissingOffsetFileGetsDefaultsAndIsWritten) {
    LoadConfigOffsetFile(w.get());
    EXPECT_EQ(w->KostPWRIN.load(), 150);
    EXPECT_EQ(w->KostFORW.load(), 140);
    EXPECT_EQ(w->KostREFL.load(), 100);
    EXPECT_EQ(root.read("/opt/set/config_offset.txt"), "KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n");
    // Written inside the write window.
    EXPECT_NE(root.read("/var/log/mount.calls").find("rw"), std::string::npos);
}

TEST_F(CalibrationTest, OffsetWriteFailureKeepsTheDefaults) {
    // Replaces mount by a script that fails, so the file system can't be made writable. The
    // defaults must still reach the record although no file is created.
    root.command("/bin/mount", "#!/bin/sh\nexit 1\n");
    LoadConfigOffsetFile(w.get());
    EXPECT_EQ(w->KostFORW.load(), 140);
    EXPECT_FALSE(root.exists("/opt/set/config_offset.txt"));
    EXPECT_TRUE(logHas("can't mount rw"));
}

TEST_F(CalibrationTest, OffsetFileKeysInAnyOrderWithCConversions) {
    // The last line lacks the space after the colon and is not taken as a key, so KostFORW stays
    // 32 although 99 comes later. The carriage return after 010 does not disturb the conversion.
    root.write("/opt/set/config_offset.txt", "KostREFL: 010\r\n# note\nKostFORW: 0x20\nKostFORW:99\n");
    w->KostPWRIN = 7; // a key missing from the file keeps what was there
    LoadConfigOffsetFile(w.get());
    EXPECT_EQ(w->KostREFL.load(), 8); // leading zero: octal
    EXPECT_EQ(w->KostFORW.load(), 32);
    EXPECT_EQ(w->KostPWRIN.load(), 7);
    EXPECT_TRUE(logHas("************ KostREFL: 8"));
    EXPECT_TRUE(logHas("************ KostFORW: 32"));
    // An existing file is never rewritten.
    EXPECT_EQ(root.read("/opt/set/config_offset.txt").substr(0, 14), "KostREFL: 010\r");
}

TEST_F(CalibrationTest, MissingConfigGivesAnEmptyTable) {
    // A stale count must be reset along with the missing table, or a lookup would walk five rows
    // that do not exist.
    w->calibRows = 5;
    ReadConfigFile(w.get());
    EXPECT_EQ(w->calibRows.load(), 0);
    EXPECT_TRUE(logHas("Config File not FOUND!!"));
    EXPECT_TRUE(logHas("can't open /opt/set/config.txt"));
}

TEST_F(CalibrationTest, ConfigRowsColumnsAndCoefficients) {
    // The offsets are chosen so that each ADC column of the first row adds up to 1000: 860 + 140,
    // 900 + 100 and 850 + 150. A coefficient is the power divided by the square of that sum, so
    // kFwd is 100 / 1000000 = 0.0001.
    w->KostFORW = 140;
    w->KostREFL = 100;
    w->KostPWRIN = 150;
    root.write("/opt/set/config.txt",
               "; freq aux fwdW fwdAdc reflW reflAdc inW inAdc dir thrIn thrI thrRefl thrFwd aux...\n"
               "1800000 0x10\t100 860 50 900 10 850 -0.007 12.5 20.0 30 110 1 2 3 4 5 6 7 8 9 10 11\r\n"
               "7000000 0 1 1 1 1 1 1 0.5 1 1 1 1 0 0 0 0 0 0 0 0 0 0 0\n"
               "30000000\n");
    ReadConfigFile(w.get());
    // The heading starts with ';' and is skipped, while the last line counts as a row although it
    // holds just a frequency.
    ASSERT_EQ(w->calibRows.load(), 3);
    const CalibRow& r = w->calibTable[0];
    EXPECT_EQ(r.freqStart, 1800000u);
    EXPECT_EQ(r.freqAux, 16u);
    EXPECT_FLOAT_EQ(r.kFwd, 100.0f / (1000.0f * 1000.0f));
    EXPECT_FLOAT_EQ(r.kRefl, 50.0f / (1000.0f * 1000.0f));
    EXPECT_FLOAT_EQ(r.kPwin, 10.0f / (1000.0f * 1000.0f));
    // The direct value from the file; no offset or square is applied to this column.
    EXPECT_FLOAT_EQ(r.kReflFwd, -0.007f);
    EXPECT_FLOAT_EQ(r.thrPwin, 12.5f);
    EXPECT_FLOAT_EQ(r.thrCurrent, 20.0f);
    EXPECT_FLOAT_EQ(r.thrRefl, 30.0f);
    EXPECT_FLOAT_EQ(r.thrFwd, 110.0f);
    // The trailing numbers fill auxA and auxB in turn: 1 and 2 go to index 0, 9 and 10 to index 4,
    // and 11 is left for auxLast.
    EXPECT_EQ(r.auxA[0], 1);
    EXPECT_EQ(r.auxB[0], 2);
    EXPECT_EQ(r.auxA[4], 9);
    EXPECT_EQ(r.auxB[4], 10);
    EXPECT_EQ(r.auxLast, 11);
    EXPECT_EQ(w->calibTable[2].freqStart, 30000000u);
    EXPECT_TRUE(logHas("N row Config File 3"));
    EXPECT_TRUE(
        logHas("->1800000,16,0.0001000,0.0000500,0.0000100,-0.0070000 (10.00,850.00) Soglie: PWIN 12.5, "
               "Corrente: 20.0, REFL: 30.0, FWD: 110.0"));

    // The lookup uses the row whose range holds the frequency; the last row only closes it.
    struct Case {
        int freq;
        float k;
    } cases[] = {{1000000, 1.0f}, {1800000, 0.0001f}, {14000000, 1.0f / (141.0f * 141.0f)}, {30000000, 1.0f}};
    // 1000000 lies below the first row and 30000000 starts the closing row, so both give the
    // neutral factor 1. 1800000 shows that a row includes its own start. 14000000 falls into the
    // second row, with 1 W and ADC 1: 1 / (1 + 140)².
    for (auto& c : cases) {
        w->freqHz = c.freq;
        EXPECT_FLOAT_EQ(SearchK(w.get(), 0), c.k) << c.freq;
    }
}

TEST_F(CalibrationTest, MalformedAndShortRowsReadAsZeros) {
    w->KostFORW = 140;
    root.write("/opt/set/config.txt",
               "1000000,2000000 100 860\n" // a comma stops the conversions
               "\n"                        // an empty line is a row of zeros
               " ; not a comment\n"
               "5000000 0 100\n"); // short row: the later columns are 0
    ReadConfigFile(w.get());
    // All four lines count. The third has a space before the ';', so it is not a comment but a row
    // whose first conversion fails.
    ASSERT_EQ(w->calibRows.load(), 4);
    EXPECT_EQ(w->calibTable[0].freqStart, 1000000u);
    EXPECT_EQ(w->calibTable[0].freqAux, 0u);
    EXPECT_EQ(w->calibTable[0].kFwd, 0.0f);
    EXPECT_EQ(w->calibTable[1].freqStart, 0u);
    EXPECT_EQ(w->calibTable[2].freqStart, 0u);
    EXPECT_EQ(w->calibTable[2].thrFwd, 0.0f);
    // The missing ADC column reads as 0, which leaves the offset alone in the divisor: 100 / (0 +
    // 140)².
    EXPECT_FLOAT_EQ(w->calibTable[3].kFwd, 100.0f / (140.0f * 140.0f));
    EXPECT_EQ(w->calibTable[3].thrFwd, 0.0f);
    EXPECT_EQ(w->calibTable[3].auxLast, 0);
}

TEST_F(CalibrationTest, OverlongLineCountsOncePerPiece) {
    // The reader takes at most 255 characters at a time. The first number sits at the start of the
    // line and the second at position 260, so it falls into the second piece and becomes a row of
    // its own.
    std::string line(300, ' ');
    line.replace(0, 7, "1000000");
    line.replace(260, 7, "2000000");
    root.write("/opt/set/config.txt", line + "\n");
    ReadConfigFile(w.get());
    ASSERT_EQ(w->calibRows.load(), 2);
    EXPECT_EQ(w->calibTable[0].freqStart, 1000000u);
    EXPECT_EQ(w->calibTable[1].freqStart, 2000000u);
}

TEST_F(CalibrationTest, FanCurvesFromFiles) {
    root.write("/opt/set/ventola.txt", "; temp perc\n40 50\n45.5\t70.9\r\n60 100\n");
    root.write("/opt/set/ventolaDIG.txt", "30 20\n");
    // Runs upwards because curve 1 has no file here and is copied from curve 0, which must be
    // loaded by then.
    for (int i = 0; i < 3; i++)
        ReadVentolaFile(w.get(), i);
    ASSERT_EQ(w->fanRows.load(), 3);
    EXPECT_FLOAT_EQ(w->fanTable[1].temperature, 45.5f);
    EXPECT_EQ(w->fanTable[1].percent, 70); // truncated
    EXPECT_EQ(w->fanTable[2].percent, 100);
    // The SSB curve is missing: a copy of the main curve.
    ASSERT_EQ(w->fanRowsSSB.load(), 3);
    // The copy needs its own memory: the fixture frees both pointers, and a shared table would be
    // freed twice.
    EXPECT_NE(w->fanTableSSB, w->fanTable);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(w->fanTableSSB[i].temperature, w->fanTable[i].temperature);
        EXPECT_EQ(w->fanTableSSB[i].percent, w->fanTable[i].percent);
    }
    ASSERT_EQ(w->fanRowsDIG.load(), 1);
    EXPECT_EQ(w->fanTableDIG[0].percent, 20);
    EXPECT_TRUE(logHas("N 3 row - Ventola File 0"));
    EXPECT_TRUE(logHas("->t:45.50: 70"));
    EXPECT_TRUE(logHas("Ventola File 1 not FOUND!!"));
    EXPECT_TRUE(logHas("can't open /opt/set/ventolaSSB.txt"));
    EXPECT_TRUE(logHas("->FAN :60.00: 100"));
}

TEST_F(CalibrationTest, MissingMainCurveIsTheBuiltInOne) {
    ReadVentolaFile(w.get(), 0);
    // Curve 2 has no file either, so it gets the three built-in rows by way of curve 0.
    ReadVentolaFile(w.get(), 2);
    ASSERT_EQ(w->fanRows.load(), 3);
    const float t[3] = {45, 50, 55};
    const int p[3] = {70, 80, 100};
    // 45, 50 and 55 are exact in a float, so a plain comparison will do.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(w->fanTable[i].temperature, t[i]);
        EXPECT_EQ(w->fanTable[i].percent, p[i]);
    }
    EXPECT_EQ(w->fanRowsDIG.load(), 3);
    EXPECT_TRUE(logHas("can't open /opt/set/ventola.txt"));
    EXPECT_TRUE(logHas("->FAN :45.00: 70"));
}

TEST_F(CalibrationTest, FanRowsMalformedOrEmptyReadAsZeros) {
    // Conversion stops at the first column that fails, so the 5 behind abc is not used and that
    // row is all zeros. The row with 50 alone keeps its temperature and gets 0 percent.
    root.write("/opt/set/ventola.txt", "\nabc 5\n50\n");
    ReadVentolaFile(w.get(), 0);
    ASSERT_EQ(w->fanRows.load(), 3);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(w->fanTable[i].temperature, 0.0f);
        EXPECT_EQ(w->fanTable[i].percent, 0);
    }
    EXPECT_EQ(w->fanTable[2].temperature, 50.0f);
    EXPECT_EQ(w->fanTable[2].percent, 0);
}

TEST_F(CalibrationTest, NumbersTheirFieldCannotHoldAreRefusedNotWrapped) {
    struct Case {
        const char* text;
        int32_t pwrin;
        const char* logged;
    } cases[] = {
        {"KostPWRIN: 99999999999\n", 150, "config_offset.txt KostPWRIN: -99999999999- is not a valid value, 150"},
        {"KostPWRIN: -5\n", 150, "KostPWRIN: --5-"},
        {"KostPWRIN: 4096\n", 150, "KostPWRIN: -4096-"},
        {"KostPWRIN: 4095\n", 4095, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t before = root.logLines().size();
        root.write("/opt/set/config_offset.txt", c.text);
        LoadConfigOffsetFile(w.get());
        EXPECT_EQ(w->KostPWRIN.load(), c.pwrin);
        const std::vector<std::string> log = root.logLines();
        std::vector<std::string> errs;
        for (size_t i = before; i < log.size(); ++i)
            if (log[i].find(" err: ") != std::string::npos)
                errs.push_back(log[i]);
        if (!c.logged) {
            EXPECT_TRUE(errs.empty());
        } else {
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_NE(errs[0].find(c.logged), std::string::npos) << errs[0];
        }
    }

    w->KostFORW = 140;
    w->KostREFL = 100;
    w->KostPWRIN = 150;
    root.write("/opt/set/config.txt", "99999999999 -1 inf 860 50 -100 10 850 nan 1e39 1 1 1 9999999999 2\n"
                                      "7000000 0 1 1 1 1 1 1 0.5 1 1 1 1\n");
    ReadConfigFile(w.get());
    ASSERT_EQ(w->calibRows.load(), 2);
    const CalibRow& r = w->calibTable[0];
    EXPECT_EQ(r.freqStart, 0u);
    EXPECT_EQ(r.freqAux, 0u);
    EXPECT_FLOAT_EQ(r.kFwd, 0.0f);            // infinite watts read as 0
    EXPECT_FLOAT_EQ(r.kRefl, kDefaultKRefl);  // 50 / (100 - 100)^2
    EXPECT_FLOAT_EQ(r.kPwin, 10.0f / (1000.0f * 1000.0f));
    EXPECT_FLOAT_EQ(r.kReflFwd, 0.0f);
    EXPECT_FLOAT_EQ(r.thrPwin, 0.0f);
    EXPECT_FLOAT_EQ(r.thrCurrent, 1.0f); // the columns after a refused one are read as usual
    EXPECT_EQ(r.auxA[0], 0);
    EXPECT_EQ(r.auxB[0], 2);
    EXPECT_TRUE(logHas("err: config.txt row 1 column 1: -99999999999- is not a valid value, 0 is used"));
    EXPECT_TRUE(logHas("err: config.txt row 1 column 2: --1-"));
    EXPECT_TRUE(logHas("err: config.txt row 1: reflected coefficient"));
    EXPECT_TRUE(logHas("err: config.txt row 1 column 14: -9999999999-"));
}

} // namespace
