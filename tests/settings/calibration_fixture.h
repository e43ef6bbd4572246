// A context record whose calibration and fan tables the readers fill on the heap, freed again
// after each test, in a temporary root.
#pragma once

#include "core/works.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

struct CalibrationFixture : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();

    void TearDown() override {
        free(w->calibTable);
        free(w->fanTable);
        free(w->fanTableSSB);
        free(w->fanTableDIG);
    }
};
