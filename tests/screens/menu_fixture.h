// The context as start-up leaves it for the menus: the settings record, the defaults, and the menus
// built, which fills the captions and writes their start values.
#pragma once

#include "core/works.h"
#include "screens/menu.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>

struct MenusBuiltTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override {
        w->setup = &setup;
        InitGlobalVar(w.get());
        initSetup(w.get());
        InitMenuNova(w.get());
    }
};
