/*
 * Checks the small text files under /opt/set: plotter scales, device name, info report and
 * temperature log. Each test gets a temporary root and a fresh Works, plants a file or sets fields
 * in Works, calls the function under test, and then compares the table, the file read back or the
 * log.
 */
#include "settings/sidefiles.h"

#include "core/works.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Members are destroyed in reverse order, so root outlives w. SetUp runs before the test body, so
// fields set in a test replace the start values.
struct SideFilesTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override { InitGlobalVar(w.get()); }
};

TEST_F(SideFilesTest, MissingPlotterFileIsMadeFromTheSettings) {
    w->refLevelPlot = -20;
    w->refPosPlot = 8;
    w->pointDivPlot = 10;
    w->offsetPlot = 1.0; // OffsetPlot 15 tenths
    LoadPlotterFile(w.get());
    std::string expected;
    for (int i = 0; i < 12; ++i)
        expected += "-20 8 10 1.0\n";
    EXPECT_EQ(root.read("/opt/set/plotter.txt"), expected);
    EXPECT_EQ(w->plotTable[11].refLevel, -20);
    EXPECT_DOUBLE_EQ(w->plotTable[11].offset, 1.0);
}

TEST_F(SideFilesTest, PlotterRowsInFileOrderOthersKeepTheirValues) {
    // The comment line takes up no row, but the damaged line does: it uses index 2, so "0 1 2 3.0"
    // lands in row 3.
    root.write("/opt/set/plotter.txt", "; band scales\n-10 5 10 2.5\r\n-30 7 5 -1.0\nbad row\n0 1 2 3.0\n");
    LoadPlotterFile(w.get());
    EXPECT_EQ(w->plotTable[0].refLevel, -10);
    EXPECT_EQ(w->plotTable[0].refPos, 5);
    EXPECT_DOUBLE_EQ(w->plotTable[0].offset, 2.5);
    EXPECT_EQ(w->plotTable[1].pointDiv, 5);
    EXPECT_EQ(w->plotTable[2].refLevel, 0); // the damaged row keeps what it had
    EXPECT_EQ(w->plotTable[3].pointDiv, 2);
    EXPECT_EQ(w->plotTable[4].refLevel, 0); // start value
}

TEST_F(SideFilesTest, PlotterValuesOutsideTheEditorsLimitsAreClampedAndLoggedOnce) {
    // Columns are refLevel, refPos, pointDiv, offset. Row 0 has three values clamped and row 1
    // four (-201 to -200, 11 to 10, 0 to 1, -0.5 to 0.0), while row 2 sits on the limits: seven in
    // total.
    root.write("/opt/set/plotter.txt", "2147483647 -2147483648 2147483647 1e30\n-201 11 0 -0.5\n200 10 20 0.0\n");
    LoadPlotterFile(w.get());
    struct {
        double offset;
        int32_t level, pos, div;
    } want[] = {{1e30f, 200, 0, 20}, {0.0, -200, 10, 1}, {0.0, 200, 10, 20}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const PlotRow& r = w->plotTable[i];
        // The expected 1e30f is the float nearest to 1e30, so a match means the offset went
        // through single precision.
        EXPECT_DOUBLE_EQ(r.offset, want[i].offset); // no upper bound on the offset
        EXPECT_EQ(r.refLevel, want[i].level);
        EXPECT_EQ(r.refPos, want[i].pos);
        EXPECT_EQ(r.pointDiv, want[i].div);
    }
    int lines = 0;
    for (const std::string& l : root.logLines())
        lines += l.find("plotter.txt") != std::string::npos;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(root.logHas("plotter.txt: 7 values outside the editor's limits, clamped to them"));
}

TEST_F(SideFilesTest, NameIsTheLastLineWithItsLineEnd) {
    root.write("/opt/set/name.txt", "first\nIZ0ABC shack\n");
    LoadNameBIXZAL(w.get());
    EXPECT_STREQ(w->deviceName, "IZ0ABC shack\n");
}

TEST_F(SideFilesTest, InfoFileInFahrenheitAndItsFixedLines) {
    w->tempMode = 1;
    w->tempBoard = 25.0f;
    w->ampType = '1';
    w->maxPower = '0';
    snprintf(w->dateTimeText, sizeof w->dateTimeText, "2026-01-02 03:04:05");
    WrInfoFile(w.get());
    const std::string text = root.read("/opt/set/info.txt");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("TIME: 2026-01-02 03:04:05\nSW ver. 01.053\n", 0), 0u) << text;
    EXPECT_NE(text.find("TYPE: USA\nMAXPOWER: 60W\n"), std::string::npos);
    // 25 °C * 9 / 5 + 32 = 77 °F.
    EXPECT_NE(text.find("Tbrd:77.00°F"), std::string::npos) << text;
    EXPECT_FALSE(root.exists("/opt/set/info.txt.tmp"));
}

TEST_F(SideFilesTest, TemperatureLogHeaderProtectionMarkAndDelete) {
    w->bixTransmitting = 1;
    snprintf(w->dateTimeText, sizeof w->dateTimeText, "2026-01-02 03:04:05");
    // The first call creates the file and writes the header before its entry, the second only
    // appends, hence three lines. Argument 1 adds the protection mark and -1 deletes the file.
    LogTempFunction(w.get(), 0);
    LogTempFunction(w.get(), 1);
    auto lines = splitLines(root.read("/opt/set/LOGtemp.txt"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], ";TX,Temp1,Temp2,FDD,SWR");
    EXPECT_EQ(lines[1].rfind("2026-01-02 03:04:05 , 1,", 0), 0u);
    EXPECT_EQ(lines[1].find("protezione"), std::string::npos);
    EXPECT_NE(lines[2].find(" -> protezione attiva"), std::string::npos);
    LogTempFunction(w.get(), -1);
    EXPECT_FALSE(root.exists("/opt/set/LOGtemp.txt"));
}

TEST_F(SideFilesTest, ClosedWriteWindowLosesTheEntryNotTheFile) {
    LogTempFunction(w.get(), 0);
    const std::string before = root.read("/opt/set/LOGtemp.txt");
    // From here mount exits with 1, so the second entry must be dropped while the first stays byte
    // for byte.
    root.command("/bin/mount", "#!/bin/sh\nexit 1\n");
    LogTempFunction(w.get(), 0);
    EXPECT_EQ(root.read("/opt/set/LOGtemp.txt"), before);
}

} // namespace
