// One refresh pass of the meter screen and one of the spectrum screen with waterfall, each timed
// against the floor every pass pays anyway: the two full-frame copies (background to back, back
// to screen). Floor and pass alternate in the same loop, so both see the same caches and clock;
// the "x_floor" counter is the pass time divided by the floor time.
#include "core/records.h"
#include "app/startup.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/refresh.h"
#include "display/spectrum.h"
#include "display/text.h"
#include "platform/host/host.h"

#include "display/display_fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr time_t kEpoch = 1700000000;

struct Bench {
    TempRoot root;
    MemFb mem;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    SpectrumRec rec{};
    std::vector<float> line = std::vector<float>(1024);
    TimerState st{};
    int64_t nowMs = 0;

    Bench() {
        linkFonts(root);
        LoadFonts();
        std::fill(mem.fb.background, mem.fb.background + mem.fb.size, uint8_t(200));

        Works* w = works.get();
        InitGlobalVar(w);
        w->fb = &mem.fb;
        w->ModeWorkIdx = 0;
        w->freqAmpHz = 14070000;
        w->lastFreqHz = 14070000;
        w->enablePwrPeak = 1;
        w->saveScreenIdx = 4;
        w->lanReadTime = kEpoch;
        w->lanBusy = 1;
        snprintf(w->lanText, sizeof w->lanText, "%s", "192.168.1.20");
        snprintf(w->dateTimeText, sizeof w->dateTimeText, "%s", "2024-05-17 14:32:05");
        snprintf(w->deviceName, sizeof w->deviceName, "%s", "Shack amplifier");
        for (int i = 0; i < kSpectrumPoints; ++i)
            line[i] = float(-120 + 30 * std::sin(i * 0.05) + (i * 7919 % 13));
        rec.data = line.data();
        w->spectrumRec = &rec;
        timerStateInit(&st);
    }
    void screenSetUp(int view, uint8_t wtFlags) { setSpectrumScreen(works.get(), view, wtFlags); }

    void onePass() {
        Works* w = works.get();
        nowMs += 40;
        const time_t sec = kEpoch + time_t(nowMs / 1000);
        w->lastActivity = sec; // the operator is busy: no screen saver
        const float p = float(40 + 20 * std::sin(nowMs * 0.001));
        w->fwdPower = p;
        w->fwdPeakPower = p * 1.1f;
        w->reflPower = p * 0.05f;
        timerPass(w, &st, nowMs, sec);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void floorCopies(FrameBuffer* fb) {
    fbSetBack(fb);
    fbRealize(fb);
}

void runAgainstFloor(benchmark::State& state, int view, uint8_t wtFlags) {
    Bench& b = bench();
    b.screenSetUp(view, wtFlags);
    double floorNs = 0, passNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        floorCopies(&b.mem.fb);
        auto t1 = Clock::now();
        b.onePass();
        auto t2 = Clock::now();
        benchmark::ClobberMemory();
        floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double pass = std::chrono::duration<double, std::nano>(t2 - t1).count();
        passNs += pass;
        state.SetIterationTime(pass * 1e-9);
    }
    state.counters["floor_us"] = benchmark::Counter(floorNs / 1000 / state.iterations());
    state.counters["x_floor"] = benchmark::Counter(passNs / floorNs);
}

// The waterfall's copy into the back buffer alone (a share of the spectrum pass).
void BM_WaterfallBlit(benchmark::State& state) {
    Bench& b = bench();
    b.screenSetUp(4, 0x01);
    double floorNs = 0, blitNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        floorCopies(&b.mem.fb);
        auto t1 = Clock::now();
        DrawVect(borderLeft, waterfall_Start, bound_right, waterfall_Start + h_waterfall, &b.mem.fb, 0,
                 vectWaterfall, 0);
        auto t2 = Clock::now();
        benchmark::ClobberMemory();
        floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double blit = std::chrono::duration<double, std::nano>(t2 - t1).count();
        blitNs += blit;
        state.SetIterationTime(blit * 1e-9);
    }
    state.counters["floor_us"] = benchmark::Counter(floorNs / 1000 / state.iterations());
    state.counters["x_floor"] = benchmark::Counter(blitNs / floorNs);
}

void BM_MeterPass(benchmark::State& state) {
    runAgainstFloor(state, 1, 0x00);
}
void BM_SpectrumWaterfallPass(benchmark::State& state) {
    runAgainstFloor(state, 4, 0x01);
}
void BM_SpectrumWaterfallPassScreen5(benchmark::State& state) {
    runAgainstFloor(state, 5, 0x03);
}

BENCHMARK(BM_MeterPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectrumWaterfallPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectrumWaterfallPassScreen5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaterfallBlit)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
