// A context as start-up leaves it, drawing into memory buffers, in a working directory that
// holds the repository's pictures: the fixture of the tests that switch the background picture.
#pragma once

#include "core/works.h"
#include "display/display_fixtures.h"
#include "settings/lan.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

// Pictures are read from the working directory, so the test runs in a directory that holds the
// repository's pictures.
struct PictureDir {
    std::string old;
    fs::path dir;
    PictureDir() {
        old = fs::current_path();
        dir = fs::temp_directory_path() / ("bixzal-pictures-" + std::to_string(getpid()));
        fs::create_directories(dir);
        for (const char* name : {"img1", "img1b", "img3", "img3b", "m5a", "start", "status", "statusB"}) {
            std::error_code ec;
            fs::create_symlink(fs::path(BIXZAL_SOURCE_DIR) / "assets" / (std::string(name) + ".png"),
                               dir / (std::string(name) + ".png"), ec);
        }
        fs::current_path(dir);
    }
    ~PictureDir() {
        fs::current_path(old);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

class WorkPictureTest : public ::testing::Test {
  protected:
    TempRoot root;
    PictureDir pictures;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    SetupRecord setup{};
    MemFb mem;

    // A refresh pass may start the LAN status thread; it is joined before the next test.
    void TearDown() override { JoinLANinfo(); }
    void SetUp() override {
        w->setup = &setup;
        InitGlobalVar(w.get());
        initSetup(w.get());
        w->fb = &mem.fb;
        mem.fill(0x11);
    }
    // True when the background and the back buffer hold the named picture's first pixel row.
    bool showsPicture() const {
        return mem.fb.background[0] != 0x11 && mem.fb.back[0] == mem.fb.background[0] &&
               memcmp(mem.fb.back, mem.fb.background, mem.fb.size) == 0;
    }
};
