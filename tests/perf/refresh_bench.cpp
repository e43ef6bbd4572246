// One refresh pass of the meter screen (at rest and with a moving needle) and of the spectrum
// screen with waterfall, each timed against the floor every pass used to pay: the two full-frame
// copies (background to back, back to screen). Floor and pass alternate in the same loop, so both see the
// same caches and clock; the "x_floor" counter is the pass time divided by the floor time.
#include "app/refreshloop.h"
#include "core/records.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/spectrum.h"
#include "display/text.h"

#include "display/display_fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


struct Bench {
    TempRoot root;
    MemFb mem;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    SpectrumRec rec{};
    std::vector<float> line = std::vector<float>(1024);
    std::vector<std::vector<float>> sweep = std::vector<std::vector<float>>(101);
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
        w->lanReadTime = 0;
        w->lanBusy = 1;
        snprintf(w->lanText, sizeof w->lanText, "%s", "192.168.1.20");
        snprintf(w->dateTimeText, sizeof w->dateTimeText, "%s", "2024-05-17 14:32:05");
        snprintf(w->deviceName, sizeof w->deviceName, "%s", "Shack amplifier");
        for (int i = 0; i < kSpectrumPoints; ++i)
            line[i] = float(-120 + 30 * std::sin(i * 0.05) + (i * 7919 % 13));
        rec.data = line.data();
        // A signal sweeping across a noise floor that differs on every line, as a receiver's
        // does: with it every segment of the trace and the waterfall's new row change each pass.
        for (size_t k = 0; k < sweep.size(); ++k) {
            sweep[k].resize(kSpectrumPoints);
            for (int i = 0; i < kSpectrumPoints; ++i)
                sweep[k][size_t(i)] = float(-120 + 50 * std::exp(-std::pow((i - int(k) * 7) / 10.0, 2)) +
                                            ((i + int(k)) * 7919 % 13));
        }
        w->spectrumRec = &rec;
        timerStateInit(&st);
    }
    void screenSetUp(int view, uint8_t wtFlags) { setSpectrumScreen(works.get(), view, wtFlags); }

    // One pass 40 ms after the last. The once-a-second work (the temperature command, a process of
    // the system image) is taken as done this second: it is not what these figures are about.
    void onePass(bool moving) {
        Works* w = works.get();
        nowMs += 40;
        st.lastTempSecond = nowMs / 1000;
        w->lastActivity = nowMs; // the operator is busy: no screen saver
        const float p = moving ? float(40 + 20 * std::sin(nowMs * 0.001)) : 0.0f;
        w->fwdPower = p;
        w->fwdPeakPower = p * 1.1f;
        w->reflPower = p * 0.05f;
        if (moving)
            rec.data = sweep[size_t(nowMs / 40) % sweep.size()].data();
        timerPass(w, &st, nowMs);
    }
};

// Built on first use and shared by the benchmarks, so the clock and screen state carry over from
// one to the next. Each benchmark therefore selects its own screen first.
Bench& bench() {
    static Bench b;
    return b;
}

// The floor: the two whole-frame copies every pass made before only drawn regions were copied,
// between buffers of their own so that the pass's buffers keep what they track.
struct Floor {
    std::vector<uint8_t> background, back, screen;
    explicit Floor(size_t size) : background(size, 200), back(size), screen(size) {}
    void copies() {
        memcpy(back.data(), background.data(), back.size());
        memcpy(screen.data(), back.data(), screen.size());
        benchmark::DoNotOptimize(screen.data());
    }
};

void runAgainstFloor(benchmark::State& state, int view, uint8_t wtFlags, bool moving) {
    Bench& b = bench();
    b.screenSetUp(view, wtFlags);
    Floor floor(b.mem.fb.size);
    b.onePass(moving); // the first pass after a screen change copies whole frames
    double floorNs = 0, passNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        floor.copies();
        auto t1 = Clock::now();
        b.onePass(moving);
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
    Floor floor(b.mem.fb.size);
    double floorNs = 0, blitNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        floor.copies();
        auto t1 = Clock::now();
        DrawRing(borderLeft, waterfall_Start, &vectWaterfall, &b.mem.fb, 0);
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

void BM_MeterPassAtRest(benchmark::State& state) {
    runAgainstFloor(state, 1, 0x00, false);
}
void BM_MeterPassNeedleMoving(benchmark::State& state) {
    runAgainstFloor(state, 1, 0x00, true);
}
void BM_SpectrumWaterfallPass(benchmark::State& state) {
    runAgainstFloor(state, 4, 0x01, true);
}
void BM_SpectrumWaterfallPassScreen5(benchmark::State& state) {
    runAgainstFloor(state, 5, 0x03, true);
}

BENCHMARK(BM_MeterPassAtRest)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeterPassNeedleMoving)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectrumWaterfallPass)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpectrumWaterfallPassScreen5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaterfallBlit)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
