// The remote mode's USB spectrum reader: the BIX transceiver's I/Q stream over libusb, turned into
// spectrum lines for the remote client by a windowed FFT.
#pragma once

#include <atomic>
#include <cstdint>

struct Works;
struct libusb_transfer;

constexpr int kUsbTransferBytes = 32768;
constexpr int kUsbSamples = kUsbTransferBytes / 4; // 8192 values, 4096 complex samples

// What each of the stream's transfers carries to its completion routine (its user data).
struct UsbTransferCtx {
    int number;
    libusb_transfer* transfer;
    float samples[kUsbSamples];
    uint8_t buffer[kUsbTransferBytes];
    Works* works;
    int count;
    std::atomic<int>* stop; // shared by the four: no resubmission once set
    std::atomic<int> inFlight{0};
};

// Thread body; runs while EnableFFT is "1".
void* BIXRead(void* works);
// Completion routine of the stream's bulk transfers.
void cb_in(libusb_transfer* transfer);
// One spectrum line from `count` floats of interleaved I/Q samples; returns the bytes of the line
// (854 for 2048 points, 1706 for 4096), sent to the client when one is connected. 0 when the
// buffers could not be had.
int fftCalc(const float* samples, int count, Works* works);
// The module state a fresh start of the reader begins from (error count 0, the buffer countdown
// at 1, no device open).
void usbReaderReset();
// Stops the reader: lists the USB warning, clears EnableFFT, marks the remote threads for restart.
void ExitBixread(Works* works);

// The level bytes of every bin of the last transform (zero frequency in the middle), and the line
// made from them.
const uint8_t* fftLastBins();
const uint8_t* fftLastLine();
// Times the window and rotation tables were computed.
int fftTableBuilds();
// Spectrum lines made by the stream so far.
int usbLinesMade();
// Window value of point i for a transform of n points.
double fftWindow(int i, int n);
