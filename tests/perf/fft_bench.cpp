// The spectrum line of the USB reader against FFTW on the same windowed input, for both spans.
// fftCalc includes the window, the level bytes and the line; the FFTW side does the window and
// the transform (planned once, as the reader's tables are built once), then the same magnitudes.
#include "core/works.h"
#include "settings/setup.h"
#include "support/testsupport.h"
#include "transceiver/usbreader.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

std::vector<float> input() {
    std::vector<float> s(8192);
    uint32_t seed = 1;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double n = 1e-3 * (double(seed >> 8) / double(1 << 24) - 0.5);
        s[size_t(2 * i)] = float(0.3 * cos(0.1 * i) + n);
        s[size_t(2 * i + 1)] = float(0.3 * sin(0.1 * i) + n);
    }
    return s;
}

void BM_fftCalc(benchmark::State& state) {
    TempRoot root;
    SetupRecord setup{};
    setup.Enable1600 = state.range(0) == 4096 ? '1' : '0';
    setup.EnableFFT = '1';
    auto w = std::make_unique<Works>();
    w->setup = &setup;
    std::vector<float> s = input();
    for (auto _ : state)
        benchmark::DoNotOptimize(fftCalc(s.data(), 8192, w.get()));
    state.SetLabel(std::to_string(state.range(0)) + " points");
}

void BM_fftw(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<float> s = input();
    std::vector<float> win(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        win[size_t(i)] = float(fftWindow(i, n));
    fftwf_complex* buf = fftwf_alloc_complex(size_t(n));
    fftwf_plan plan = fftwf_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_MEASURE);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            buf[i][0] = s[size_t(2 * i)] * win[size_t(i)];
            buf[i][1] = s[size_t(2 * i + 1)] * win[size_t(i)];
        }
        fftwf_execute(plan);
        for (int i = 0; i < n; ++i) {
            const float re = buf[i][0] / float(n / 2), im = buf[i][1] / float(n / 2);
            const double m = std::sqrt(double(re) * re + double(im) * im);
            double l = m > 0 ? 20 * std::log10(m) : -192;
            l = l < -192 ? -192 : l > 50 ? 50 : l;
            out[size_t((i + n / 2) % n)] = uint8_t(int(l) + 192);
        }
        benchmark::DoNotOptimize(out.data());
    }
    fftwf_destroy_plan(plan);
    fftwf_free(buf);
    state.SetLabel(std::to_string(n) + " points");
}

} // namespace

BENCHMARK(BM_fftCalc)->Arg(2048)->Arg(4096);
BENCHMARK(BM_fftw)->Arg(2048)->Arg(4096);
BENCHMARK_MAIN();
