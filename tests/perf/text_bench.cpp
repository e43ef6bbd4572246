// Text drawing as the refresh loop does it every pass: the status line measured and drawn
// right-aligned, and the texts of a meter screen; the glyph cache against loading and rendering
// every character with FreeType each time (the reference the text tests hold the cache to).
#include "display/framebuffer.h"
#include "display/text.h"
#include "platform/host/host.h"

#include "display/display_fixtures.h"
#include "display/text_reference.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const char* const kRegular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kStatusLine = "192.168.1.20 17/05/2024 14:32:05";

struct Meter {
    int slot, x, y;
    const char* text;
};
// One meter screen's texts: status line, device name, labels and readings.
const Meter kMeterTexts[] = {
    {6, 560, 17, kStatusLine}, {6, 25, 17, "Shack amplifier"}, {8, 155, 160, "FORWARD"},
    {8, 180, 180, "512.4W"},   {8, 535, 160, "REFLECTED"},     {8, 565, 180, "12.5W"},
};

struct Bench {
    TempRoot root;
    MemFb mem;
    RefFont ref6, ref8;

    Bench() {
        linkFonts(root);
        TTFLoad(kRegular, 14, 6);
        TTFLoad(kRegular, 20, 8);
        ref6.load(kRegular, 14);
        ref8.load(kRegular, 20);
        mem.fill(40);
    }
    FT_Face refFace(int slot) { return slot == 6 ? ref6.face : ref8.face; }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_StatusLine_Cached(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        const int w = getStringSpace(6, kStatusLine);
        putString(6, 780 - w, 17, kStatusLine, 255, 255, 255, &b.mem.fb);
        benchmark::DoNotOptimize(b.mem.fb.back);
    }
}

void BM_StatusLine_Reference(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        const int w = refStringSpace(b.ref6.face, kStatusLine);
        refPutString(b.ref6.face, 780 - w, 17, kStatusLine, 255, 255, 255, &b.mem.fb);
        benchmark::DoNotOptimize(b.mem.fb.back);
    }
}

void BM_MeterScreenTexts_Cached(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        for (const auto& t : kMeterTexts)
            putString(t.slot, t.x, t.y, t.text, 0, 0, 0, &b.mem.fb);
        benchmark::DoNotOptimize(b.mem.fb.back);
    }
}

void BM_MeterScreenTexts_Reference(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        for (const auto& t : kMeterTexts)
            refPutString(b.refFace(t.slot), t.x, t.y, t.text, 0, 0, 0, &b.mem.fb);
        benchmark::DoNotOptimize(b.mem.fb.back);
    }
}

} // namespace

BENCHMARK(BM_StatusLine_Cached);
BENCHMARK(BM_StatusLine_Reference);
BENCHMARK(BM_MeterScreenTexts_Cached);
BENCHMARK(BM_MeterScreenTexts_Reference);

BENCHMARK_MAIN();
