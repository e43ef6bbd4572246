/*
 * Checks how the amplifier's protection thresholds follow the working frequency.
 * SearchCambioSoglie_TS finds the calibration row for freqHz, turns its limits into ADC counts and
 * queues LIN_THRESHOLDS, but only when the row differs from the one remembered in thrRow. The
 * tests therefore steer it through freqHz, thrRow and the table, then read the four counts and
 * drain the command ring. Without a table, or for a value that cannot be computed, built-in
 * thresholds are used.
 */
#include "services/thresholds.h"

#include "core/works.h"
#include "services/cmdqueue.h"
#include "settings/calibration.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ThresholdsTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    CalibRow rows[3]{};

    void SetUp() override { InitGlobalVar(w.get()); }
    // The table is an array of this fixture and is destroyed before w, so the context must not
    // keep pointing at it.
    void TearDown() override { w->calibTable = nullptr; }

    std::vector<int> drain() { return drainCommands(w.get()); }
    // Two usable rows from 1.8 and 10 MHz, closed at 30 MHz.
    void useTable() {
        // Clearing the row first undoes whatever a previous case put into it.
        rows[0] = CalibRow{};
        rows[0].freqStart = 1800000;
        rows[0].kPwin = 1e-6f;
        rows[0].kFwd = 1e-4f;
        rows[0].kRefl = 1e-4f;
        // A power limit becomes a count as the square root of limit over coefficient: 4.0 / 1e-6 =
        // 4e6, whose root is 2000. The current limit scales linearly instead.
        rows[0].thrPwin = 4.0f;      // sqrt(4e6) = 2000
        rows[0].thrFwd = 100.0f;     // sqrt(1e6) = 1000
        rows[0].thrRefl = 25.0f;     // sqrt(250000) = 500
        rows[0].thrCurrent = 7.025f; // half of 14.05 A: 2048
        rows[1] = rows[0];
        rows[1].freqStart = 10000000;
        rows[1].thrFwd = 400.0f; // 2000
        // This row only ends the one before it: a row reaches from its start up to, but not
        // including, the next start.
        rows[2].freqStart = 30000000;
        w->calibTable = rows;
        w->calibRows = 3;
    }
    std::vector<int> thresholds() {
        return {w->thrPwinAdc.load(), w->thrFwdAdc.load(), w->thrReflAdc.load(), w->thrCurrentAdc.load()};
    }
    bool logHas(const std::string& needle) { return root.logHas(needle); }
};

TEST_F(ThresholdsTest, ThresholdsFollowTheCalibrationRowOncePerRow) {
    useTable();
    w->freqHz = 1800000;
    w->thrRow = kThrRowDefaults; // the built-in ones went out at start, before the table was read
    SearchCambioSoglie_TS(w.get());
    EXPECT_EQ(thresholds(), (std::vector<int>{2000, 1000, 500, 2048})) << "row 0 after the built-in ones";
    EXPECT_EQ(w->thrRow.load(), 0);
    EXPECT_EQ(drain(), std::vector<int>{LIN_THRESHOLDS});
    w->freqHz = 9999999;
    SearchCambioSoglie_TS(w.get());
    EXPECT_TRUE(drain().empty()) << "same row";
    w->freqHz = 10000000;
    SearchCambioSoglie_TS(w.get());
    EXPECT_EQ(w->thrFwdAdc.load(), 2000);
    EXPECT_EQ(drain(), std::vector<int>{LIN_THRESHOLDS});
    // 30 MHz is the start of the closing row and 1 MHz lies below the first row.
    for (int32_t f : {30000000, 1000000}) {
        w->freqHz = f;
        SearchCambioSoglie_TS(w.get());
        EXPECT_TRUE(drain().empty()) << f << " Hz lies in no row: the thresholds stay";
        EXPECT_EQ(w->thrRow.load(), 1);
    }
    // Limits: at most 4095.
    rows[0].thrFwd = 1e9f;
    rows[0].thrCurrent = 100.0f;
    // The changed limits count only because the frequency moves from row 1 back to row 0; within
    // one row nothing is computed again.
    w->freqHz = 2000000;
    SearchCambioSoglie_TS(w.get());
    EXPECT_EQ(w->thrFwdAdc.load(), 4095);
    EXPECT_EQ(w->thrCurrentAdc.load(), 4095);
}

TEST_F(ThresholdsTest, WithoutATableTheBuiltInThresholdsGoOutOnce) {
    // No row has the number -1, so the next search must send. The 17 shows that the old count is
    // really replaced.
    w->thrRow = -1;
    w->thrFwdAdc = 17;
    SearchCambioSoglie_TS(w.get());
    EXPECT_EQ(thresholds(), (std::vector<int>{4095, 4095, 1500, 3700}));
    EXPECT_EQ(drain(), std::vector<int>{LIN_THRESHOLDS});
    SearchCambioSoglie_TS(w.get());
    EXPECT_TRUE(drain().empty());
    // With a table but at 0 Hz the same.
    useTable();
    // The built-in thresholds are already active, so falling back to them again queues nothing.
    w->freqHz = 0;
    SearchCambioSoglie_TS(w.get());
    EXPECT_TRUE(drain().empty());
}

TEST_F(ThresholdsTest, UnusableCoefficientsLeaveTheBuiltInThreshold) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* legend;
        float kFwd, thrFwd, thrCurrent;
        // The spoiled value takes its built-in count, 4095 or 3700, while the other keeps the
        // computed one, 1000 or 2048. An infinite coefficient would give 100 / inf = 0, a finite
        // number that a test of the result for NaN alone would let through.
        int fwd, current;
    } cases[] = {
        {"zero coefficient", 0.0f, 100.0f, 7.025f, 4095, 2048},
        {"negative coefficient", -1e-4f, 100.0f, 7.025f, 4095, 2048},
        {"infinite coefficient (KostFORW 0 and column 4 0)", inf, 100.0f, 7.025f, 4095, 2048},
        {"NaN coefficient", nan, 100.0f, 7.025f, 4095, 2048},
        {"negative threshold", 1e-4f, -100.0f, 7.025f, 4095, 2048},
        {"negative current", 1e-4f, 100.0f, -1.0f, 1000, 3700},
        {"NaN current", 1e-4f, 100.0f, nan, 1000, 3700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        useTable();
        rows[0].kFwd = c.kFwd;
        rows[0].thrFwd = c.thrFwd;
        rows[0].thrCurrent = c.thrCurrent;
        // Every case uses row 0, so without this reset only the first would compute anything.
        w->thrRow = -1;
        w->freqHz = 7000000;
        SearchCambioSoglie_TS(w.get());
        EXPECT_EQ(w->thrFwdAdc.load(), c.fwd);
        EXPECT_EQ(w->thrCurrentAdc.load(), c.current);
        EXPECT_EQ(w->thrPwinAdc.load(), 2000) << "the other thresholds are computed as usual";
        EXPECT_EQ(drain(), std::vector<int>{LIN_THRESHOLDS});
    }
    EXPECT_TRUE(logHas("threshold FWD of row 0 unusable"));
    EXPECT_TRUE(logHas("threshold CURRENT of row 0 unusable"));
}

} // namespace
