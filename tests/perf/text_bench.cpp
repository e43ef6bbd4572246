// Text drawing as the refresh loop does it every pass: the status line measured and drawn
// right-aligned, and the texts of a meter screen; the glyph cache against loading and rendering
// every character with FreeType each time (the reference the text tests hold the cache to).
#include "display/framebuffer.h"
#include "display/text.h"
#include "platform/host/host.h"

#include "../display/text_reference.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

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
    std::string root;
    std::vector<uint8_t> back, background, screen;
    FrameBuffer fb{};
    RefFont ref6, ref8;

    Bench() {
        std::string tmpl = (fs::temp_directory_path() / "bixzal-bench-XXXXXX").string();
        root = mkdtemp(tmpl.data()) ? tmpl : fs::temp_directory_path().string();
        const fs::path font = fs::path(root) / fs::path(kRegular).relative_path();
        fs::create_directories(font.parent_path());
        fs::create_symlink(kRegular, font);
        platHostSetRoot(root);
        TTFLoad(kRegular, 14, 6);
        TTFLoad(kRegular, 20, 8);
        ref6.load(kRegular, 14);
        ref8.load(kRegular, 20);

        fb.width = 800;
        fb.height = 480;
        fb.bytesPerPixel = 4;
        fb.lineLength = 3200;
        fb.size = 3200 * 480;
        back.assign(fb.size, 40);
        background.assign(fb.size, 40);
        screen.assign(fb.size, 0);
        fb.back = back.data();
        fb.background = background.data();
        fb.screen = screen.data();
    }
    ~Bench() {
        std::error_code ec;
        fs::remove_all(root, ec);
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
        putString(6, 780 - w, 17, kStatusLine, 255, 255, 255, &b.fb);
        benchmark::DoNotOptimize(b.back.data());
    }
}

void BM_StatusLine_Reference(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        const int w = refStringSpace(b.ref6.face, kStatusLine);
        refPutString(b.ref6.face, 780 - w, 17, kStatusLine, 255, 255, 255, &b.fb);
        benchmark::DoNotOptimize(b.back.data());
    }
}

void BM_MeterScreenTexts_Cached(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        for (const auto& t : kMeterTexts)
            putString(t.slot, t.x, t.y, t.text, 0, 0, 0, &b.fb);
        benchmark::DoNotOptimize(b.back.data());
    }
}

void BM_MeterScreenTexts_Reference(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        for (const auto& t : kMeterTexts)
            refPutString(b.refFace(t.slot), t.x, t.y, t.text, 0, 0, 0, &b.fb);
        benchmark::DoNotOptimize(b.back.data());
    }
}

} // namespace

BENCHMARK(BM_StatusLine_Cached);
BENCHMARK(BM_StatusLine_Reference);
BENCHMARK(BM_MeterScreenTexts_Cached);
BENCHMARK(BM_MeterScreenTexts_Reference);

BENCHMARK_MAIN();
