// The refresh loop's passes on a memory framebuffer, from the state start-up leaves behind: the
// loop's own tests and the tests of what its passes draw share it.
#pragma once

#include "app/refreshloop.h"
#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/refresh.h"
#include "display/spectrum.h"
#include "errors/errors.h"
#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/lan.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <vector>

namespace {

const Rgb kRed{255, 0, 0};
const Rgb kBlack{0, 0, 0};
constexpr uint8_t kBackground = 0x80; // a grey face, so red and black needles both show


class RefreshTest : public ::testing::Test {
  protected:
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    MemFb mem;
    ExtIoParams live{};
    pthread_mutex_t serMut = PTHREAD_MUTEX_INITIALIZER;
    TimerState st{};
    int64_t nowMs = 0;

    // A refresh pass may start the LAN status thread; it is joined before the next test.
    void TearDown() override { JoinLANinfo(); }
    void SetUp() override {
        InitGlobalVar(w.get());
        InitErrorTable(w.get());
        w->fb = &mem.fb;
        w->params = &live;
        w->serMut = &serMut;
        mem.fill(kBackground);
        divX = 16;
        divY = 10;
        xRangeStart = 0;
        xRangeEnd = 854;
        InitGrid(w.get());
        timerStateInit(&st);
        // What start-up leaves behind: the set-up commands sent, the default bank loaded (as a
        // bank in generic mode), the work picture shown.
        InitMicroCmd(w.get());
        LoadAllBankTable(w.get(), 0);
        w->lastActivity = 0;
        w->lanReadTime = 0;
        w->saveScreenIdx = 4;
        w->ModeWorkIdx = 0;
        w->freqAmpHz = 14070000;
        w->maxPower = '0';
        w->imageReload = 0;
        drainQueue();
    }

    // The first pass makes the band choice for the measured frequency; tests of other things
    // start after it, with its commands taken from the queue.
    void settleBand() {
        pass();
        drainQueue();
    }

    // One pass at monotonic time ms, then the clock moves on by stepMs.
    void passAt(int64_t ms) {
        nowMs = ms;
        timerPass(w.get(), &st, ms);
    }
    void pass(int64_t stepMs = 40) {
        passAt(nowMs);
        nowMs += stepMs;
    }

    std::vector<int> drainQueue() {
        std::vector<int> out;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            out.push_back(c);
        return out;
    }

    Rgb screenAt(int x, int y) const { return pixelOf(mem.fb, mem.fb.screen, x, y); }
    Rgb needleEndColour(int cx, int cy, float angle) const {
        NeedleEnd e = MeterNeedleEnd(cx, cy, angle);
        return screenAt(e.x, e.y);
    }
};

} // namespace
