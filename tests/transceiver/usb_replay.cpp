// The reader end to end through libusb against an emulated transceiver: run by usb_capture.py
// under umockdev-run, which replays the capture that script generates. The expectations come
// from the same script through the environment.
#include "remote/frames.h"
#include "transceiver/usb_reader_bench.h"
#include "transceiver/usbreader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

double envNumber(const char* name) {
    const char* v = getenv(name);
    return v ? atof(v) : NAN;
}

TEST(UsbReplay, ToneOfTheCaptureLandsInItsBin) {
    ASSERT_NE(getenv("UMOCKDEV_DIR"), nullptr) << "run through usb_capture.py --run";
    const int toneBin = int(envNumber("BIX_REPLAY_TONE_BIN"));
    const double toneRaw = envNumber("BIX_REPLAY_TONE_RAW");
    const double globalOffset = envNumber("BIX_REPLAY_GLOBAL_OFFSET");
    const int buffers = int(envNumber("BIX_REPLAY_BUFFERS"));
    const char* serial = getenv("BIX_REPLAY_SERIAL");
    ASSERT_TRUE(toneRaw > 0 && buffers > 0 && serial);

    // A client connected, so that every buffer becomes a line sent to it.
    UsbReaderBench b;
    SetupRecord& setup = b.setup;
    Works* w = b.w.get();
    w->runFlag = 1;
    w->divide = 1;

    const int before = usbLinesMade();
    std::thread reader([&] { BIXRead(w); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (usbLinesMade() - before < buffers && setupFlag(setup.EnableFFT) == '1' &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int lines = usbLinesMade() - before;
    // Copies of the last line before the reader is stopped.
    std::vector<uint8_t> bins(fftLastBins() ? fftLastBins() : nullptr,
                              fftLastBins() ? fftLastBins() + 2048 : nullptr);
    std::vector<uint8_t> line(fftLastLine() ? fftLastLine() : nullptr,
                              fftLastLine() ? fftLastLine() + 854 : nullptr);
    setSetupFlag(setup.EnableFFT, '0');
    reader.join();

    EXPECT_TRUE(b.logHas("QXR Device Opened"));
    EXPECT_TRUE(b.logHas("USB Driver Version: 3.1"));
    EXPECT_TRUE(b.logHas("HW Version: 2.7"));
    EXPECT_TRUE(b.logHas("QXR BIX "));
    EXPECT_TRUE(b.logHas(std::string("Serial: ") + serial));
    char text[64];
    snprintf(text, sizeof text, "Global Offset: %f", globalOffset);
    EXPECT_TRUE(b.logHas(text)) << text;
    EXPECT_TRUE(b.logHas("Stop FIFO"));
    EXPECT_TRUE(b.logHas("Init FIFO"));
    EXPECT_FALSE(b.logHas("Enable SYN failed"));
    EXPECT_TRUE(b.logHas("SYN transfer starting"));
    EXPECT_TRUE(b.logHas("BIXRead Operations end"));
    ASSERT_EQ(lines, buffers) << "lines made from the replayed buffers";
    ASSERT_EQ(bins.size(), 2048u);

    int peak = 0;
    for (int k = 0; k < 2048; ++k)
        if (bins[size_t(k)] > bins[size_t(peak)])
            peak = k;
    EXPECT_EQ(peak, 1024 + toneBin);
    // Level of the tone: raw samples scaled by the device's global offset to full scale 2^31,
    // times the window's coherent gain over half the points.
    const double amplitude = toneRaw * pow(10.0, (21.4 - globalOffset) / 20) / 2147483648.0;
    const int expected = int(std::trunc(20 * log10(amplitude * 0.35875 * 2))) + 192;
    EXPECT_NEAR(bins[size_t(peak)], expected, 1);
    EXPECT_EQ(line[size_t((1024 + toneBin - 170) / 2)], bins[size_t(peak)]);
    for (int k = 0; k < 2048; ++k) {
        if (std::abs(k - peak) > 4) {
            ASSERT_LT(bins[size_t(k)], bins[size_t(peak)] - 40) << k;
        }
    }

    // Each line went to the client in two pieces.
    EXPECT_EQ(b.received(), ssize_t(lines) * 2 * kSpectrumPieceFrame);
    EXPECT_EQ(ExistError(w, ERR_REMOTE_USB), 1);
}

} // namespace
