#include "amplifier/conversions.h"

#include "core/works.h"
#include "settings/calibration.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(CalcolaWatt, SquareLawAboveTheOffsetAndLineBelowMeetAtTheOffset) {
    const float k = 5.156579e-6f;
    EXPECT_FLOAT_EQ(CalcolaWatt(140, 140, k), k * 280.0f * 280.0f);
    EXPECT_FLOAT_EQ(CalcolaWatt(140, 139, k), 139.0f * 560.0f * k);
    EXPECT_FLOAT_EQ(CalcolaWatt(140, 1000, k), k * 1140.0f * 1140.0f);
    EXPECT_EQ(CalcolaWatt(140, 0, k), 0.0f);
    EXPECT_EQ(CalcolaWatt(0, 0, k), 0.0f);
}

TEST(CalcolaTemp, TableInterpolationAndLimits) {
    struct Case {
        uint16_t raw;
        float expect;
        float tol;
    } cases[] = {
        {2048, 24.990f, 0.01f}, // r = 10.005 kOhm, just above 25 degrees' 10 kOhm
        {3000, 3.572f, 0.01f},  // 27.40 kOhm between the 0 and 5 degree rows
        {500, 77.637f, 0.01f},  // 1.391 kOhm between the 75 and 80 degree rows
        {3500, -10.0f, 0},      // -10.99 is below the reported range
        {4000, -10.0f, 0},      // r = 421 kOhm: above the first row, -40, reported as -10
        {4095, -10.0f, 0},      // divider open: infinite resistance
        {0, 101.0f, 0},         // r = 0: below every row
        {100, 101.0f, 0},       // 0.25 kOhm: beyond 125 degrees
        {4096, 101.0f, 0},      // no 12-bit reading: a negative resistance is above no row
    };
    for (auto& c : cases)
        EXPECT_NEAR(CalcolaTemp(c.raw), c.expect, c.tol) << "raw " << c.raw;
}

// The thermistor's data sheet points inside the reported range: the reading nearest to each
// resistance must give that temperature, which catches a mistyped row of either column. The
// 100 degree row is checked halfway to it, since just above 100 the result is 101.
TEST(CalcolaTemp, DataSheetPointsInsideTheRange) {
    const struct {
        float celsius, kOhm;
    } points[] = {
        {-10, 55.301f}, {-5, 42.257f}, {0, 32.582f}, {5, 25.324f}, {10, 19.847f},   {15, 15.679f},
        {20, 12.478f},  {25, 10.000f}, {30, 8.068f}, {35, 6.552f}, {40, 5.353f},    {45, 4.399f},
        {50, 3.635f},   {55, 3.020f},  {60, 2.521f}, {65, 2.115f}, {70, 1.783f},    {75, 1.510f},
        {80, 1.284f},   {85, 1.096f},  {90, 0.939f}, {95, 0.808f}, {97.5f, 0.753f},
    };
    for (auto& p : points) {
        // One ADC step moves the result by well under 0.2 degrees anywhere in this range.
        unsigned raw = unsigned(4095.0 * p.kOhm / (10.0 + p.kOhm) + 0.5);
        EXPECT_NEAR(CalcolaTemp(uint16_t(raw)), p.celsius, 0.2f) << p.celsius << " C, raw " << raw;
    }
}

TEST(CalcolaSWR, MeterStepsFromTheTable) {
    struct Case {
        float swr, step;
    } cases[] = {{0.5f, 0},  {1.0f, 0},   {1.5f, 11},  {2.5f, 25},   {4.0f, 36},
                 {4.5f, 38}, {5.0f, 40},  {6.0f, 43},  {7.0f, 45},   {8.0f, 47},
                 {9.0f, 48}, {10.0f, 50}, {55.0f, 55}, {100.0f, 60}, {250.0f, 60}};
    for (auto& c : cases)
        EXPECT_NEAR(CalcolaSWR(c.swr), c.step, 1e-4) << "swr " << c.swr;
}

TEST(ConversionCelsius_to_Fahrenheit, Points) {
    EXPECT_FLOAT_EQ(ConversionCelsius_to_Fahrenheit(0), 32);
    EXPECT_FLOAT_EQ(ConversionCelsius_to_Fahrenheit(100), 212);
    EXPECT_FLOAT_EQ(ConversionCelsius_to_Fahrenheit(-40), -40);
}

TEST(SearchK, BuiltInCoefficientsWithoutATable) {
    auto w = std::make_unique<Works>();
    EXPECT_FLOAT_EQ(SearchK(w.get(), 0), 5.156579e-6f);
    EXPECT_FLOAT_EQ(SearchK(w.get(), 1), 3.3262754e-6f);
    EXPECT_FLOAT_EQ(SearchK(w.get(), 2), 5.5078103e-6f);
    EXPECT_FLOAT_EQ(SearchK(w.get(), 3), -0.007f);
    EXPECT_FLOAT_EQ(SearchK(w.get(), 7), 1.0f);
}

TEST(SearchK, RowOfTheFrequencyAndOneOutsideEveryRow) {
    auto w = std::make_unique<Works>();
    CalibRow rows[3]{};
    rows[0] = {1800000, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0, 0, 0, 0, {}, {}, 0};
    rows[1] = {7000000, 0, 1.1f, 1.2f, 1.3f, 1.4f, 0, 0, 0, 0, {}, {}, 0};
    rows[2] = {30000000, 0, 9.f, 9.f, 9.f, 9.f, 0, 0, 0, 0, {}, {}, 0};
    w->calibTable = rows;
    w->calibRows = 3;
    struct Case {
        int freq, which;
        float k;
    } cases[] = {
        {1800000, 0, 0.1f},  {6999999, 3, 0.4f},  {7000000, 1, 1.2f},
        {14070000, 2, 1.3f}, {30000000, 0, 1.0f}, // the last row only closes the range
        {1000000, 0, 1.0f},                       // below the first row
        {14070000, 5, 1.0f},                      // no such coefficient
    };
    for (auto& c : cases) {
        w->freqHz = c.freq;
        EXPECT_FLOAT_EQ(SearchK(w.get(), c.which), c.k) << c.freq << " / " << c.which;
    }
    w->calibTable = nullptr;
}

// One row has no next row to close its range, so nothing uses it, and the built-in coefficients
// are not used either because a table is loaded.
TEST(SearchK, OneRowTableIsNeverUsed) {
    auto w = std::make_unique<Works>();
    CalibRow row{1800000, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0, 0, 0, 0, {}, {}, 0};
    w->calibTable = &row;
    w->calibRows = 1;
    for (int f : {1000000, 1800000, 14070000}) {
        w->freqHz = f;
        for (int which = 0; which < 4; which++)
            EXPECT_FLOAT_EQ(SearchK(w.get(), which), 1.0f) << f << " / " << which;
    }
    w->calibTable = nullptr;
}

} // namespace
