#include "transceiver/usbreader.h"

#include "core/works.h"
#include "errors/errors.h"
#include "remote/frames.h"
#include "settings/setup.h"
#include "support/testsupport.h"
#include "transceiver/usb_reader_bench.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cctype>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

namespace {

// Interleaved I/Q of a complex tone at `bin` of an n-point transform, amplitude a, for 8192 floats.
std::vector<float> tone(double bin, int n, double a) {
    std::vector<float> s(8192);
    for (int i = 0; i < 4096; ++i) {
        const double ph = 2 * M_PI * bin * i / n;
        s[2 * i] = float(a * cos(ph));
        s[2 * i + 1] = float(a * sin(ph));
    }
    return s;
}

// The level bytes by a plain DFT, written from the definition, with the same window and scaling.
std::vector<int> reference(const std::vector<float>& s, int n) {
    std::vector<std::complex<double>> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double w = i == 0 ? 0
                                : 0.35875 - 0.48829 * cos(2 * M_PI * i / (n - 1)) +
                                      0.14128 * cos(4 * M_PI * i / (n - 1)) -
                                      0.01168 * cos(6 * M_PI * i / (n - 1));
        x[size_t(i)] = {s[size_t(2 * i)] * w, s[size_t(2 * i + 1)] * w};
    }
    std::vector<int> out(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        std::complex<double> acc = 0;
        for (int i = 0; i < n; ++i)
            acc += x[size_t(i)] * std::polar(1.0, -2 * M_PI * double(k) * i / n);
        acc /= n / 2.0;
        double l = std::abs(acc) > 0 ? 20 * log10(std::abs(acc)) : -192;
        l = std::min(50.0, std::max(-192.0, l));
        out[size_t((k + n / 2) % n)] = int(std::trunc(l)) + 192;
    }
    return out;
}

struct FftTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override {
        setup.Enable1600 = '0';
        setup.EnableFFT = '1';
        w->setup = &setup;
        InitErrorTable(w.get());
    }
};

TEST_F(FftTest, AgreesWithAPlainTransform) {
    // Two tones, one between bins, over a noise floor that gives every bin a level.
    std::vector<float> s = tone(100, 2048, 0.5);
    std::vector<float> t = tone(-333.5, 2048, 0.01);
    uint32_t seed = 12345;
    for (size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        s[i] += t[i] + float(1e-3 * (double(seed >> 8) / double(1 << 24) - 0.5));
    }
    ASSERT_EQ(fftCalc(s.data(), 8192, w.get()), 854);
    std::vector<int> ref = reference(s, 2048);
    const uint8_t* bins = fftLastBins();
    int worst = 0;
    int at = -1, compared = 0;
    for (int k = 0; k < 2048; ++k) {
        // Below -120 dB single precision is at its end; the reference is double.
        if (ref[size_t(k)] < 72)
            continue;
        ++compared;
        int d = std::abs(int(bins[k]) - ref[size_t(k)]);
        if (d > worst)
            worst = d, at = k;
    }
    EXPECT_GT(compared, 1500);
    EXPECT_LE(worst, 1) << "bin " << at << " " << int(bins[at]) << " " << ref[size_t(at)];
    // The tone at +100 bins lands 100 places right of the middle, at its level.
    EXPECT_EQ(bins[1024 + 100], ref[1024 + 100]);
    EXPECT_NEAR(bins[1024 + 100], 192 + 20 * log10(0.5 * 2 * 0.35875), 1);
    for (int k = 0; k < 2048; ++k) {
        if (std::abs(k - (1024 + 100)) > 3 && std::abs(k - (1024 - 334)) > 4) {
            ASSERT_LT(bins[k], bins[1024 + 100] - 40) << k;
        }
    }
    // The line takes every second bin from 170.
    const uint8_t* line = fftLastLine();
    EXPECT_EQ(line[0], bins[170]);
    EXPECT_EQ(line[853], bins[1876]);
    EXPECT_EQ(line[(1124 - 170) / 2], bins[1124]);
}

TEST_F(FftTest, SilenceIsByteZeroAndTheEdgesOfTheSpan) {
    std::vector<float> s(8192, 0.0f);
    ASSERT_EQ(fftCalc(s.data(), 8192, w.get()), 854);
    for (int k = 0; k < 2048; ++k)
        ASSERT_EQ(fftLastBins()[k], 0) << k;
    // Zero frequency in the middle, half the length at position 0.
    s = tone(0, 2048, 1);
    fftCalc(s.data(), 8192, w.get());
    EXPECT_GT(fftLastBins()[1024], 180);
    s = tone(1024, 2048, 1);
    fftCalc(s.data(), 8192, w.get());
    EXPECT_GT(fftLastBins()[0], 180);
    EXPECT_LT(fftLastBins()[1024], 100);
    // Levels above +50 dB are held there.
    s = tone(5, 2048, 1e6);
    fftCalc(s.data(), 8192, w.get());
    EXPECT_EQ(fftLastBins()[1029], 242);
}

TEST_F(FftTest, LengthSwitchRebuildsTheTablesOnce) {
    std::vector<float> s = tone(-200, 4096, 0.25);
    fftCalc(s.data(), 8192, w.get());
    const int builds = fftTableBuilds();
    EXPECT_EQ(fftCalc(s.data(), 8192, w.get()), 854);
    EXPECT_EQ(fftTableBuilds(), builds);
    setup.Enable1600 = '1';
    EXPECT_EQ(fftCalc(s.data(), 8192, w.get()), 1706);
    EXPECT_EQ(fftTableBuilds(), builds + 1);
    EXPECT_EQ(fftCalc(s.data(), 8192, w.get()), 1706);
    EXPECT_EQ(fftTableBuilds(), builds + 1);
    const uint8_t* bins = fftLastBins();
    int peak = 0;
    for (int k = 0; k < 4096; ++k)
        if (bins[k] > bins[peak])
            peak = k;
    EXPECT_EQ(peak, 2048 - 200);
    EXPECT_EQ(fftLastLine()[0], bins[341]);
    EXPECT_EQ(fftLastLine()[1705], bins[3751]);
    std::vector<int> ref = reference(s, 4096);
    EXPECT_NEAR(bins[peak], ref[size_t(peak)], 1);
}

TEST(FftWindow, FourTermWindow) {
    EXPECT_EQ(fftWindow(0, 2048), 0.0);
    EXPECT_NEAR(fftWindow(1, 2048), 0.35875 - 0.48829 + 0.14128 - 0.01168, 1e-4);
    EXPECT_NEAR(fftWindow(2047, 4096), 1.0, 1e-3); // the middle of 4096 points
    for (int i : {1, 17, 600, 1000})
        EXPECT_NEAR(fftWindow(i, 2048), fftWindow(2047 - i, 2048), 1e-9);
}

TEST_F(FftTest, ReaderWithoutTheTransceiverStopsThroughItsExit) {
    w->runFlag = 1;
    BIXRead(w.get());
    EXPECT_EQ(setupFlag(setup.EnableFFT), '0');
    EXPECT_EQ(w->remoteRestart.load(), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_REMOTE_USB), 1);
    bool cannotFind = false;
    for (auto& l : root.logLines())
        cannotFind = cannotFind || l.find("Cannot find QXR Device") != std::string::npos ||
                     l.find("Init Error") != std::string::npos;
    EXPECT_TRUE(cannotFind);
}

// The completion routine turns buffers into spectrum lines at one in `divide`. Each step below is
// one completion (or a change between completions); every completed buffer holds a tone in its
// own bin, so the line made tells which buffer it came from.
//   F  a completed buffer that must give a line      n  a completed buffer that must not
//   e  a failed transfer (timed out): no line, and no step of the countdown
//   1..9 / 0  `divide` of the context record set to that value
//   c / C  the client leaves / comes back              s / S  source EXT IO / USB
//   R  the reader starts afresh
struct CountdownCase {
    const char* name;
    int divide;
    const char* steps;
};

const CountdownCase kCountdownCases[] = {
    {"first buffer then every third", 3, "FnnFnnFnn"},
    {"every buffer with divide 1", 1, "FFFF"},
    {"divide 0 read as 1", 0, "FFF"},
    {"failed transfers do not count", 3, "FeeneneF"},
    {"a new divide is taken at the next reload", 3, "Fn2nFnFnF"},
    {"a larger divide at the next reload", 2, "F5nFnnnnF"},
    {"no client: counted but no line", 2, "cnnnCnFnF"},
    {"EXT IO source: not counted", 3, "FsnnnnSnnFnnF"},
    {"a fresh start begins at the first buffer", 4, "FnRFnnnF"},
};

class CbInCountdown : public ::testing::TestWithParam<CountdownCase> {};

TEST_P(CbInCountdown, LinesComeFromTheRightBuffers) {
    const CountdownCase& tc = GetParam();
    UsbReaderBench b;
    SetupRecord& setup = b.setup;
    Works* w = b.w.get();
    w->divide = tc.divide;
    int lines = 0;

    std::atomic<int> stop{1}; // completions only: nothing is resubmitted to a device
    auto ctx = std::make_unique<UsbTransferCtx>();
    ctx->works = w;
    ctx->count = kUsbSamples;
    ctx->stop = &stop;
    libusb_transfer* t = libusb_alloc_transfer(0);
    ASSERT_NE(t, nullptr);
    ctx->transfer = t;
    t->user_data = ctx.get();
    t->buffer = ctx->buffer;
    t->length = kUsbTransferBytes;

    usbReaderReset();
    int buffer = 0;
    for (const char* p = tc.steps; *p; ++p) {
        const char step = *p;
        if (step >= '0' && step <= '9') {
            w->divide = step - '0';
            continue;
        }
        switch (step) {
        case 'c':
            w->wsConnected = 0;
            continue;
        case 'C':
            w->wsConnected = 1;
            continue;
        case 's':
            setup.FFTsource = '0';
            continue;
        case 'S':
            setup.FFTsource = '1';
            continue;
        case 'R':
            usbReaderReset();
            continue;
        default:
            break;
        }
        ++buffer;
        // Tone of this buffer: 20 bins apart from the others, as raw 32-bit samples at 1/16 of
        // full scale.
        const int bin = -400 + 20 * buffer;
        int32_t* raw = reinterpret_cast<int32_t*>(ctx->buffer);
        for (int i = 0; i < kUsbSamples / 2; ++i) {
            const double ph = 2 * M_PI * bin * i / 2048;
            raw[2 * i] = int32_t(std::lround(134217728.0 * cos(ph)));
            raw[2 * i + 1] = int32_t(std::lround(134217728.0 * sin(ph)));
        }
        t->status = step == 'e' ? LIBUSB_TRANSFER_TIMED_OUT : LIBUSB_TRANSFER_COMPLETED;
        t->actual_length = step == 'e' ? 0 : kUsbTransferBytes;
        const int before = usbLinesMade();
        cb_in(t);
        const int made = usbLinesMade() - before;
        ASSERT_EQ(made, step == 'F' ? 1 : 0) << "step " << (p - tc.steps) << " of " << tc.steps;
        if (made) {
            const uint8_t* bins = fftLastBins();
            int peak = 0;
            for (int k = 0; k < 2048; ++k)
                if (bins[k] > bins[peak])
                    peak = k;
            EXPECT_EQ(peak, 1024 + bin) << "line of step " << (p - tc.steps) << " of " << tc.steps;
            ++lines;
        }
    }
    libusb_free_transfer(t);
    // Every line went to the client, in pieces of 512 bytes: two frames for 854 bytes.
    EXPECT_EQ(b.received(), ssize_t(lines * 2 * kSpectrumPieceFrame));
}

INSTANTIATE_TEST_SUITE_P(Steps, CbInCountdown, ::testing::ValuesIn(kCountdownCases),
                         [](const ::testing::TestParamInfo<CountdownCase>& i) {
                             std::string n;
                             for (const char* c = i.param.name; *c; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

} // namespace
