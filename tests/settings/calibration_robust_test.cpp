// The calibration, offset and fan-curve readers against damaged files: random lines of numbers
// and bytes, lines longer than the read buffer, numbers out of every range, missing line ends.
// The tables get exactly one row per piece of text the reader takes for a row, nothing is
// written past them, and an offset key that is not in the file leaves its field alone.
#include "settings/calibration.h"

#include "core/works.h"
#include "settings/calibration_fixture.h"
#include "support/robust.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The rows a table reader finds: the pieces a 256-byte fgets returns (up to a line feed or 255
// bytes) that do not begin with ';'.
int expectedRows(const std::string& text) {
    int rows = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i, n = 0;
        while (i < text.size() && n < 255) {
            n++;
            if (text[i++] == '\n')
                break;
        }
        if (text[start] != ';')
            rows++;
    }
    return rows;
}

std::string number(Rng& rng) {
    static const char* const kOdd[] = {"nan",
                                       "-nan",
                                       "inf",
                                       "-inf",
                                       "1e39",
                                       "-1e39",
                                       "1e20",
                                       "-1e20",
                                       "3e9",
                                       "-3e9",
                                       "2147483648",
                                       "4294967296",
                                       "0x",
                                       "0x1p4",
                                       "-0",
                                       "1e-45",
                                       "99999999999999999999999",
                                       "-140",
                                       "0",
                                       "08",
                                       "0777",
                                       "."};
    if (rng.chance(25))
        return rng.pick(kOdd);
    return rng.textFrom("0123456789.-+eEx", 1 + rng.below(12), 3);
}

// Lines of `columns` numbers, with comments, blank lines, byte garbage and over-long lines.
std::string tableFile(Rng& rng, int columns) {
    static const char* const kSeps[] = {" ", " ", "\t", "  ", ",", ";", " \t "};
    static const char* const kEnds[] = {"\n", "\n", "\n", "\r\n", "\r", ""};
    std::string text;
    int lines = int(rng.below(40));
    for (int i = 0; i < lines; ++i) {
        switch (rng.below(10)) {
        case 0:
            text += "; " + rng.textFrom("abc 0123", rng.below(30), 5);
            break;
        case 1:
            text += rng.bytes(rng.below(rng.chance(30) ? 700 : 40));
            break;
        case 2:
            break; // empty line
        case 3: {  // longer than the read buffer, in one line
            int n = 60 + int(rng.below(80));
            for (int c = 0; c < n; ++c)
                text += number(rng) + " ";
            break;
        }
        default: {
            int n = rng.chance(70) ? columns : int(rng.below(size_t(columns) + 4));
            for (int c = 0; c < n; ++c)
                text +=
                    (c ? std::string(rng.pick(kSeps)) : std::string(rng.chance(10) ? " " : "")) + number(rng);
            break;
        }
        }
        text += rng.pick(kEnds);
    }
    return text;
}

using CalibrationRobust = CalibrationFixture;

TEST_F(CalibrationRobust, OffsetFileTakesOnlyTheKeysItHolds) {
    Rng rng(0xCA1B0001);
    static const char* const kKeys[] = {"KostPWRIN: ", "KostFORW: ", "KostREFL: "};
    static const char* const kOdd[] = {"0x",  "08",   "-",   "+7", "99999999999", "-2147483649", "0x7fffffff",
                                       " 12", "\t-3", "1e5", ""};
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        bool present[3] = {};
        std::string text;
        int lines = int(rng.below(12));
        for (int i = 0; i < lines; ++i) {
            if (rng.chance(60)) {
                int k = int(rng.below(3));
                present[k] = true;
                text += kKeys[k] + (rng.chance(40) ? std::string(rng.pick(kOdd)) : number(rng));
                if (rng.chance(10))
                    text += rng.textFrom("0123456789", 90 + rng.below(200), 5); // split by the reader
            } else {
                std::string junk = rng.bytes(rng.below(rng.chance(20) ? 300 : 30));
                for (const char* k : kKeys)
                    if (junk.find(std::string(k, 4)) != std::string::npos)
                        junk.clear();
                text += junk;
            }
            text += rng.chance(80) ? "\n" : rng.chance(50) ? "\r\n" : "";
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        root.write("/opt/set/config_offset.txt", text);
        w->KostPWRIN = -11;
        w->KostFORW = -22;
        w->KostREFL = -33;
        LoadConfigOffsetFile(w.get());
        const int kept[3] = {-11, -22, -33};
        const int now[3] = {w->KostPWRIN.load(), w->KostFORW.load(), w->KostREFL.load()};
        for (int k = 0; k < 3; ++k)
            if (!present[k]) {
                EXPECT_EQ(now[k], kept[k]) << kKeys[k];
            }
        // An existing file is read, never rewritten.
        EXPECT_EQ(root.read("/opt/set/config_offset.txt"), text);
    }
}

TEST_F(CalibrationRobust, ConfigTableHasOneRowPerPiece) {
    Rng rng(0xCA1B0002);
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        const std::string text = tableFile(rng, 24);
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 400)));
        root.write("/opt/set/config.txt", text);
        w->KostFORW = int(rng.below(300)) - 100;
        w->KostREFL = int(rng.below(300)) - 100;
        w->KostPWRIN = int(rng.below(300)) - 100;
        ReadConfigFile(w.get());
        const int rows = expectedRows(text);
        ASSERT_EQ(w->calibRows.load(), rows);
        ASSERT_EQ(w->calibTable != nullptr, rows > 0);
        // Every row is read: one past the table would be reported by the sanitizer.
        volatile float sum = 0;
        for (int i = 0; i < rows; ++i)
            sum = sum + w->calibTable[i].kFwd + float(w->calibTable[i].auxLast);
    }
}

TEST_F(CalibrationRobust, FanCurvesHaveOneRowPerPieceAndFallBackToCurveZero) {
    Rng rng(0xCA1B0003);
    const char* const files[3] = {"/opt/set/ventola.txt", "/opt/set/ventolaSSB.txt",
                                  "/opt/set/ventolaDIG.txt"};
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        std::string text[3];
        for (int c = 0; c < 3; ++c) {
            text[c].clear();
            ::unlink(root.at(files[c]).c_str());
            if (c == 0 || rng.chance(70)) {
                text[c] = tableFile(rng, 2);
                root.write(files[c], text[c]);
            }
        }
        SCOPED_TRACE(::testing::PrintToString(text[0].substr(0, 300)));
        for (int c = 0; c < 3; ++c)
            ReadVentolaFile(w.get(), c);
        const int rows0 = expectedRows(text[0]);
        ASSERT_EQ(w->fanRows.load(), rows0);
        FanRow* tables[3] = {w->fanTable, w->fanTableSSB, w->fanTableDIG};
        const int rows[3] = {rows0, w->fanRowsSSB.load(), w->fanRowsDIG.load()};
        for (int c = 1; c < 3; ++c) {
            if (root.exists(files[c])) {
                ASSERT_EQ(rows[c], expectedRows(text[c])) << "curve " << c;
            } else {
                ASSERT_EQ(rows[c], rows0) << "curve " << c;
                for (int i = 0; i < rows0; ++i) {
                    EXPECT_EQ(memcmp(&tables[c][i], &tables[0][i], sizeof(FanRow)), 0)
                        << "curve " << c << " row " << i;
                }
            }
        }
    }
}

// A percentage beyond what an int holds would make the truncation undefined; it reads as 0, as a
// number that does not parse does.
// The percentage is sent as three digits: it is held to 0..100, and NaN or an infinity reads as 0.
TEST_F(CalibrationRobust, FanPercentagesAreHeldToZeroToHundred) {
    root.write("/opt/set/ventola.txt",
               "40 1e20\n45 -1e20\n50 nan\n55 inf\n60 3e9\n65 99.9\n70 -5.5\n75 2147483520\n");
    ReadVentolaFile(w.get(), 0);
    ASSERT_EQ(w->fanRows.load(), 8);
    const int32_t expected[8] = {100, 0, 0, 0, 100, 99, 0, 100};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(w->fanTable[i].percent, expected[i]) << "row " << i;
}

} // namespace
