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

TEST(CalcolaSWR, MeterStepsFromTheTable) {
    struct Case {
        float swr, step;
    } cases[] = {{0.5f, 0},   {1.0f, 0},   {1.5f, 11},   {2.5f, 25},
                 {10.0f, 50}, {55.0f, 55}, {100.0f, 60}, {250.0f, 60}};
    for (auto& c : cases)
        EXPECT_NEAR(CalcolaSWR(c.swr), c.step, 1e-4) << "swr " << c.swr;
}

TEST(CalvTensVadcAmp, DividerOfThePowerClass) {
    auto w = std::make_unique<Works>();
    w->maxPower = '1';
    EXPECT_NEAR(CalvTensVadcAmp(w.get(), 255), 63.8, 1e-4);
    w->maxPower = '0';
    EXPECT_NEAR(CalvTensVadcAmp(w.get(), 255), 21.6333, 1e-3);
    w->maxPower = char(255); // EEPROM not read yet
    EXPECT_NEAR(CalvTensVadcAmp(w.get(), 255), 21.6333, 1e-3);
    EXPECT_EQ(CalvTensVadcAmp(w.get(), 0), 0.0f);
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

} // namespace
