/*
 * Checks that CalvTensVadcAmp scales a raw reading by power class: 255 gives 63.8 for '1' and
 * 21.6333 for '0', and 0 gives exactly 0.
 */
#include "core/readings.h"

#include "core/works.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(CalvTensVadcAmp, DividerOfThePowerClass) {
    auto w = std::make_unique<Works>();
    w->maxPower = '1';
    EXPECT_NEAR(CalvTensVadcAmp(w.get(), 255), 63.8, 1e-4);
    w->maxPower = '0';
    EXPECT_NEAR(CalvTensVadcAmp(w.get(), 255), 21.6333, 1e-3);
    // Any class other than '1' tested here uses the '0' divider.
    w->maxPower = char(255); // EEPROM not read yet
    EXPECT_NEAR(CalvTensVadcAmp(w.get(), 255), 21.6333, 1e-3);
    EXPECT_EQ(CalvTensVadcAmp(w.get(), 0), 0.0f);
}

} // namespace
