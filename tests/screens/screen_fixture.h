// A context as start-up leaves it, with the menus built and the fonts loaded, drawing into
// guarded memory buffers instead of the device.
#pragma once

#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/text.h"
#include "screens/menu.h"
#include "settings/setup.h"
#include "support/testsupport.h"
#include "transceiver/extio.h"

#include <gtest/gtest.h>

#include <memory>

struct ScreenTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    MemFb mem;
    ExtIoParams params{};

    void SetUp() override {
        linkFonts(root);
        LoadFonts();
        w->setup = &setup;
        InitGlobalVar(w.get());
        initSetup(w.get());
        InitMenuNova(w.get());
        w->errorMute = 0;
        w->fb = &mem.fb;
    }
};
