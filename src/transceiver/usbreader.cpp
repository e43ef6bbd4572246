/*
 * Streams raw samples from the transceiver over USB and turns them into spectrum lines for the
 * remote client. The reader thread opens the device, fetches its offsets, queues four bulk
 * transfers and then handles events; the completion routine scales the samples, transforms some of
 * them and queues the same transfer again. The thread ends when EnableFFT or the run flag is
 * cleared or failures pile up, and it alone frees the transfers and closes the device. Handle,
 * counters and work buffers are shared by the module, so only one reader may run at a time.
 */
#include "transceiver/usbreader.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "remote/frames.h"
#include "settings/setup.h"
#include "transceiver/extio.h"
#include "transceiver/usbids.h"

#include <libusb.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTransfers = 4;
constexpr int kTransferBytes = kUsbTransferBytes;
constexpr int kSamples = kUsbSamples;
constexpr unsigned char kEndpoint = 0x86;
constexpr int kMaxErrors = 11;
constexpr int kMaxPoints = 4096;
constexpr const char* kModule = "BIXRead";

float globalOffset, lpOffset, attOffset, recalc;
// Failures in a row over all four transfers; a completed one sets it back to 0.
std::atomic<int> err_counter{0};
int divideCount = 1;
int status_usb_open = 0;
libusb_device_handle* devHandle = nullptr;
// The transport under the reader's USB calls: libusb, or the bench's simulated transceiver.
const PlatUsbOps* usb = &kPlatLibusb;

// FFT work buffers, allocated once at the first transform and kept.
float *fftr, *ffti, *coeff, *co, *si;
uint8_t *fftout, *fftoutdec;
// Transform size the window and rotation tables were built for; 0 before the first.
int lastN = 0;
std::atomic<int> tableBuilds{0};
std::atomic<int> linesMade{0};

// Allocates only the buffers still missing, so a call after a failure picks up where the last one
// stopped. co and si hold half a transform, since transform() stays below n / 2 in them.
bool allocFft(Works* w) {
    struct {
        void** p;
        size_t bytes;
        const char* msg;
    } bufs[] = {
        {reinterpret_cast<void**>(&fftr), kMaxPoints * sizeof(float), "error allocating fftr buffer"},
        {reinterpret_cast<void**>(&ffti), kMaxPoints * sizeof(float), "error allocating ffti buffer"},
        {reinterpret_cast<void**>(&fftout), kMaxPoints, "error allocating fftout buffer"},
        {reinterpret_cast<void**>(&fftoutdec), kMaxPoints, "error allocating fftoutdec buffer"},
        {reinterpret_cast<void**>(&co), kMaxPoints / 2 * sizeof(float), "error allocating co buffer"},
        {reinterpret_cast<void**>(&si), kMaxPoints / 2 * sizeof(float), "error allocating si buffer"},
        {reinterpret_cast<void**>(&coeff), kMaxPoints * sizeof(float), "error allocating coeff buffer"},
    };
    for (auto& b : bufs) {
        if (*b.p)
            continue;
        *b.p = calloc(1, b.bytes);
        if (!*b.p) {
            platLog(PLAT_LOG_ERR, "%s", b.msg);
            ExitBixread(w);
            return false;
        }
    }
    return true;
}

// The sine is stored negated, which makes transform() a forward one. The rotation is carried in
// double, so that the error of up to 2048 chained steps stays small in the float tables.
void buildTables(int n) {
    coeff[0] = 0;
    for (int i = 1; i < n; ++i)
        coeff[i] = float(fftWindow(i, n));
    // Rotation by pi/(N/2) per step from (1, 0).
    const double step = M_PI / (n / 2);
    const double cs = cos(step), sn = sin(step);
    double c = 1, s = 0;
    for (int k = 0; k < n / 2; ++k) {
        co[k] = float(c);
        si[k] = float(-s);
        const double nc = c * cs - s * sn;
        s = s * cs + c * sn;
        c = nc;
    }
    lastN = n;
    ++tableBuilds;
}

// In place, decimation in frequency, then the bit-reversal permutation.
void transform(int n) {
    int groups = 1;
    // d is the distance between the two inputs of a butterfly. Table steps widen as blocks shrink:
    // for n = 8 the passes use t = 0..3, then 0 and 2, then 0. The tables must have been built for
    // this n.
    for (int d = n / 2; d >= 1; d /= 2, groups *= 2) {
        for (int g = 0; g < groups; ++g) {
            const int base = g * 2 * d;
            for (int k = 0, t = 0; k < d; ++k, t += groups) {
                const int a = base + k, b = a + d;
                const float xr = fftr[a], xi = ffti[a], yr = fftr[b], yi = ffti[b];
                fftr[a] = xr + yr;
                ffti[a] = xi + yi;
                const float dr = xr - yr, di = xi - yi;
                fftr[b] = dr * co[t] - di * si[t];
                ffti[b] = dr * si[t] + di * co[t];
            }
        }
    }
    // j counts in bit-reversed order by carrying from the top bit down: for n = 8 it is 4, 2, 6, 1
    // at i = 1 to 4. Swapping only when i < j keeps a pair from being swapped back.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(fftr[i], fftr[j]);
            std::swap(ffti[i], ffti[j]);
        }
    }
}

// Level in whole dB plus 192, held to -192..50 dB so that the result is 0..242. Magnitude 1 gives
// 192; 0.5 is -6.02 dB, cut to -6, and gives 186.
uint8_t levelByte(float re, float im) {
    const double m = std::sqrt(double(re) * re + double(im) * im);
    // log10 of 0 (silence) or of a value that is not a number must not reach the integer cast.
    double l = m > 0 ? 20 * std::log10(m) : -192;
    if (!(l > -192))
        l = -192;
    if (l > 50)
        l = 50;
    return uint8_t(int(std::trunc(l)) + 192);
}

bool fftEnabled(Works* w) {
    return w->runFlag.load() && setupFlag(w->setup->EnableFFT) == '1';
}

// Vendor request, device to host, no time-out, into a cleared buffer.
int vendorIn(uint8_t request, uint16_t value, uint16_t index, uint8_t* buf, uint16_t len) {
    // The full 1024 bytes are cleared whatever len is, so a caller must pass a buffer of that
    // size.
    memset(buf, 0, 1024);
    return usb->control_transfer(devHandle, 0xC0, request, value, index, buf, len, 0);
}

bool readOffset(uint16_t value, const char* name, float* out) {
    uint8_t buf[1024];
    int r = vendorIn(0xA2, value, 0x0151, buf, 4);
    if (r != 4) {
        platLog(PLAT_LOG_ERR, "%s Offset failed (%d)\n", name, r);
        return false;
    }
    memcpy(out, buf, 4);
    platLog(PLAT_LOG_INFO, "%s Offset: %f\n", name, double(*out));
    return true;
}

// Opens the first device of the family and identifies it; false when the reader must stop.
bool openDevice(libusb_context* ctx, const UsbIds& ids) {
    libusb_device** list = nullptr;
    ssize_t count = usb->get_device_list(ctx, &list);
    if (count < 0) {
        platLog(PLAT_LOG_ERR, "Get Device Error\n");
        return false;
    }
    bool ok = false, found = false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        int r = usb->get_device_descriptor(list[i], &d);
        if (r != 0) {
            platLog(PLAT_LOG_ERR, "Get Device Descriptor %d %d\n", int(i), r);
            break;
        }
        platLog(PLAT_LOG_INFO, "%d vid %04x pid %04x %d\n", int(i), d.idVendor, d.idProduct, int(i));
        if (d.idVendor != ids.vendor)
            continue;
        // The first device with the vendor id decides: each path below leaves the loop, so a
        // second one is not tried after a failure.
        found = true;
        if (usb->open(list[i], &devHandle) != 0) {
            devHandle = nullptr;
            platLog(PLAT_LOG_ERR, "Cannot open QXR Device\n");
            break;
        }
        // From here on a failure leaves devHandle set, and BIXRead closes it at its end.
        status_usb_open = 1;
        platLog(PLAT_LOG_INFO, "QXR Device Opened\n");
        if (usb->kernel_driver_active(devHandle, 0) == 1) {
            platLog(PLAT_LOG_INFO, "Kernel Driver Active\n");
            if (usb->detach_kernel_driver(devHandle, 0) == 0)
                platLog(PLAT_LOG_INFO, "Kernel Driver Detached\n");
        }
        if (usb->claim_interface(devHandle, 0) != 0) {
            platLog(PLAT_LOG_ERR, "Cannot claim Interface\n");
            break;
        }
        platLog(PLAT_LOG_INFO, "Interface claimed\n");
        uint8_t buf[1024];
        if (vendorIn(0xFF, 0, 0, buf, 2) > 0)
            platLog(PLAT_LOG_INFO, "USB Driver Version: %d.%d\n", buf[0], buf[1]);
        else
            platLog(PLAT_LOG_INFO, "USB Driver Version read failed\n");
        if (vendorIn(0xA2, 0x404C, 0x0151, buf, 2) == 2)
            platLog(PLAT_LOG_INFO, "HW Version: %d.%d\n", buf[0], buf[1]);
        else
            platLog(PLAT_LOG_INFO, "HW Version read failed\n");
        r = vendorIn(0xA2, 0x4000, 0x0151, buf, 32);
        if (r != 32) {
            platLog(PLAT_LOG_ERR, "Serial read failed (%d)\n", r);
            break;
        }
        char serial[33];
        memcpy(serial, buf, 32);
        serial[32] = 0;
        if (d.idProduct == ids.productVe || d.idProduct == ids.productVa) {
            platLog(PLAT_LOG_ERR, d.idProduct == ids.productVe ? "QXR VE " : "QXR VA ");
            break;
        }
        // Another product id of the same vendor is accepted as well, just without this log text.
        if (d.idProduct == ids.productBix)
            platLog(PLAT_LOG_INFO, "QXR BIX ");
        platLog(PLAT_LOG_INFO, "Serial: %-s\n", serial);
        platLog(PLAT_LOG_INFO, "Device caught\n");
        ok = true;
        break;
    }
    // The 1 also drops the list's device references; an opened handle holds its own.
    usb->free_device_list(list, 1);
    if (ok)
        platLog(PLAT_LOG_INFO, "libusb devices list freed\n");
    if (!found)
        platLog(PLAT_LOG_ERR, "Cannot find QXR Device\n");
    return ok;
}

// Loads the offsets cb_in scales with, so it has to run before the first transfer is queued. A
// missing offset stops the reader, while failures of the three requests after them are only
// logged.
bool startStream() {
    uint8_t buf[1024];
    if (!readOffset(0x4028, "Global", &globalOffset) || !readOffset(0x402C, "LP", &lpOffset) ||
        !readOffset(0x4030, "ATT", &attOffset))
        return false;
    int r = vendorIn(0xE1, 0, 0xE900, buf, 1);
    if (r == 1)
        platLog(PLAT_LOG_INFO, "Stop FIFO\n");
    else
        platLog(PLAT_LOG_INFO, "Stop FIFO failed (%d)\n", r);
    r = vendorIn(0xE1, 0, 0xE800, buf, 1);
    if (r == 1)
        platLog(PLAT_LOG_INFO, "Init FIFO\n");
    else
        platLog(PLAT_LOG_INFO, "Init FIFO failed (%d)\n", r);
    r = vendorIn(0xE1, 1, 0xE900, buf, 1);
    if (r != 1 || buf[0] != 0xE9)
        platLog(PLAT_LOG_INFO, "Enable SYN failed (%d %02X)\n", r, buf[0]);
    platLog(PLAT_LOG_INFO, "SYN Enabled\n");
    return true;
}

} // namespace

// Four-term Blackman-Harris window over n points. It peaks near 1 in the middle, and point 0 is
// exactly 0 where the formula would give 0.00006.
double fftWindow(int i, int n) {
    if (i == 0)
        return 0;
    const double x = 2 * M_PI * i / (n - 1);
    return 0.35875 - 0.48829 * cos(x) + 0.14128 * cos(2 * x) - 0.01168 * cos(3 * x);
}

const uint8_t* fftLastBins() {
    return fftout;
}
const uint8_t* fftLastLine() {
    return fftoutdec;
}
int fftTableBuilds() {
    return tableBuilds.load();
}
int usbLinesMade() {
    return linesMade.load();
}

// Takes count floats as pairs and returns the line's length, 0 when none was made. 8192 floats are
// 4096 pairs: all are transformed unless Enable1600 is '0', which takes only the first 2048.
int fftCalc(const float* samples, int count, Works* w) {
    const int n = setupFlag(w->setup->Enable1600) != '0' ? count / 2 : count / 4;
    if (n < 2 || n > kMaxPoints || (n & (n - 1)) != 0)
        return 0; // only the two spans of the stream are transformed
    if (!allocFft(w))
        return 0;
    if (n != lastN)
        buildTables(n);
    for (int i = 0; i < n; ++i) {
        fftr[i] = samples[2 * i] * coeff[i];
        ffti[i] = samples[2 * i + 1] * coeff[i];
    }
    transform(n);
    const float scale = float(n / 2);
    // Shifting by half the size puts zero frequency in the middle: for n = 2048 bin 0 goes to 1024
    // and bin 1024 to 0.
    for (int i = 0; i < n; ++i)
        fftout[(i + n / 2) % n] = levelByte(fftr[i] / scale, ffti[i] / scale);
    // The line keeps every second bin and leaves out both edges. For n = 2048 that is 170, 172 ..
    // 1876, 854 bytes; for 4096 it is 341 .. 3751, 1706 bytes. Other sizes keep the full width.
    const int first = n == 2048 ? 170 : n == 4096 ? 341 : 0;
    const int len = n == 2048 ? 854 : n == 4096 ? 1706 : n / 2;
    for (int k = 0; k < len; ++k)
        fftoutdec[k] = fftout[first + 2 * k];
    ++linesMade;
    if (w->wsConnected.load())
        sendWebSockSerSpectrFrame(w, fftoutdec, len);
    return len;
}

// Runs inside the reader's event handling. Every path leaves the transfer either queued again or
// marked as no longer in flight, which is what the clean-up in BIXRead waits for.
void cb_in(libusb_transfer* t) {
    UsbTransferCtx* c = static_cast<UsbTransferCtx*>(t->user_data);
    Works* w = c->works;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: {
        err_counter = 0;
        // With FFTsource '0' the EXT IO thread sends its own spectrum lines, so the samples are
        // dropped here while the transfers keep going.
        if (setupFlag(w->setup->FFTsource) != '0') {
            // Read as an atomic, without serMut, since a completion must not wait for the link
            // thread. levelRule stores an off setting as 0 or below, hence the test for 1.
            const bool lp = w->params && std::atomic_ref<int32_t>(w->params->lpOn).load() >= 1;
            recalc = float(pow(10.0, (21.4 - globalOffset + (lp ? lpOffset : 0)) / 20));
            const int32_t* raw = reinterpret_cast<const int32_t*>(t->buffer);
            const int values = t->actual_length / 4;
            // The divisions add up to 2^31, so a raw value of 2^30 becomes 0.5 when recalc is 1.
            for (int i = 0; i < values && i < kSamples; ++i)
                c->samples[i] = float(double(raw[i]) * recalc / 2 / 1024 / 1024 / 1024);
            // With divide at 3 the completed transfers 1, 4, 7 and so on are transformed. A
            // changed divide takes effect at the next reload, and values below 1 act as 1.
            if (--divideCount <= 0) {
                const int d = w->divide.load();
                divideCount = d >= 1 ? d : 1;
                if (w->wsConnected.load())
                    fftCalc(c->samples, kSamples, w);
            }
        }
        break;
    }
    default: {
        static const struct {
            libusb_transfer_status status;
            const char* text;
        } kFailures[] = {
            {LIBUSB_TRANSFER_ERROR, "CB result: Error %d\n"},
            {LIBUSB_TRANSFER_TIMED_OUT, "CB result: Timedout %d\n"},
            {LIBUSB_TRANSFER_CANCELLED, "CB result: Cancelled %d\n"},
            {LIBUSB_TRANSFER_STALL, "CB result: Stalled %d\n"},
            {LIBUSB_TRANSFER_NO_DEVICE, "CB result: Nodevice %d\n"},
            {LIBUSB_TRANSFER_OVERFLOW, "CB result: Overflowed %d\n"},
        };
        for (auto& f : kFailures)
            if (f.status == t->status)
                platLog(PLAT_LOG_INFO, f.text, c->number);
        ++err_counter;
        break;
    }
    }
    // Eleven failures in a row end the resubmitting; the reader's loop tests the same limit and
    // leaves too.
    if (err_counter.load() < kMaxErrors) {
        fflush(stderr);
        if (!c->stop->load()) {
            int r = usb->submit_transfer(t);
            if (r != 0) {
                c->inFlight = 0;
                platLog(PLAT_LOG_ERR, "libusb_submit_transfer failed (%d)  %s:%d\n", r, kModule, __LINE__);
                ExitBixread(w);
            }
            return;
        }
    } else {
        platLog(PLAT_LOG_ERR, "libusb_err_counter (%d), %s:%d\n", err_counter.load(), kModule, __LINE__);
    }
    c->inFlight = 0;
}

// Forgets the device handle without closing it, so it may run only while no device is open. The
// FFT buffers and tables stay.
void usbReaderReset() {
    err_counter = 0;
    status_usb_open = 0;
    divideCount = 1;
    devHandle = nullptr;
}

// Raises the USB warning, asks for a remote restart and clears EnableFFT, which ends the reader's
// loop after the current round of events.
void ExitBixread(Works* w) {
    AddErrore(w, ERR_REMOTE_USB);
    setSetupFlag(w->setup->EnableFFT, '0');
    w->remoteRestart = 1;
    // The device itself is closed by the reader thread once its event handling has stopped: a
    // completion routine calls this too, and must not close the handle it is running under.
}

void* BIXRead(void* arg) {
    Works* w = static_cast<Works*>(arg);
    // Started while the program closes: nothing to read, and no warning to raise.
    if (!w->runFlag.load())
        return nullptr;
    platLog(PLAT_LOG_INFO, "Operations init tarq-comms version 1.0\n");
    platErr("Operations init tarq-comms version 1.0\n");
    usbReaderReset();
    usb = platUsb();
    const UsbIds ids = ReadUsbIds();

    libusb_context* ctx = nullptr;
    int r = usb->init(&ctx);
    if (r != 0) {
        platLog(PLAT_LOG_ERR, "Init Error %d\n", r);
        ExitBixread(w);
        return nullptr;
    }
    usb->set_log_level(ctx, 3);

    static UsbTransferCtx ctxs[kTransfers];
    std::atomic<int> stop{0};
    int allocated = 0;
    bool streaming = openDevice(ctx, ids) && startStream();
    if (streaming) {
        for (; allocated < kTransfers; ++allocated) {
            UsbTransferCtx& c = ctxs[allocated];
            c.number = allocated;
            c.works = w;
            c.count = kSamples;
            c.stop = &stop;
            c.transfer = usb->alloc_transfer(0);
            if (!c.transfer) {
                platLog(PLAT_LOG_ERR, "libusb_alloc_transfer failed\n");
                streaming = false;
                break;
            }
        }
    }
    if (streaming) {
        platLog(PLAT_LOG_INFO, "libusb_alloc_transfer succedeed\n");
        for (int i = 0; i < kTransfers && streaming; ++i) {
            UsbTransferCtx& c = ctxs[i];
            libusb_fill_bulk_transfer(c.transfer, devHandle, kEndpoint, c.buffer, kTransferBytes, cb_in, &c,
                                      2000);
            r = usb->submit_transfer(c.transfer);
            if (r != 0) {
                platLog(PLAT_LOG_ERR, "libusb_submit_transfer failed (%d)\n", r);
                streaming = false;
            } else {
                // Marked after the submit: cb_in, which clears it, does not run before events are
                // handled below.
                c.inFlight = 1;
            }
        }
    }
    if (streaming) {
        platLog(PLAT_LOG_INFO, "libusb_submit_transfer succedeed\n");
        platLog(PLAT_LOG_INFO, "SYN transfer starting\n");
        r = 0;
        while (fftEnabled(w) && err_counter.load() < kMaxErrors) {
            // A short time-out, so that a reader whose stream has stalled still sees EnableFFT.
            timeval tv{0, 100000};
            r = usb->handle_events_timeout_completed(ctx, &tv, nullptr);
            if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED)
                printf("%d\n", r);
            platSleepMs(1);
        }
        platLog(PLAT_LOG_INFO, "libusb_handle events completed (%d)\n", r);
        platLog(PLAT_LOG_INFO, "%s Operations end\n", kModule);
    }
    ExitBixread(w);

    // Cancel what is still queued and wait (bounded) for the completions before freeing.
    stop = 1;
    // stop is set before this, otherwise cb_in could queue a cancelled transfer again.
    for (int i = 0; i < allocated; ++i)
        if (ctxs[i].inFlight.load())
            usb->cancel_transfer(ctxs[i].transfer);
    // Cancelling only asks; the completion arrives through event handling. 50 rounds of at most 20
    // ms bound the wait to about a second.
    for (int tries = 0; tries < 50; ++tries) {
        bool pending = false;
        for (int i = 0; i < allocated; ++i)
            pending = pending || ctxs[i].inFlight.load();
        if (!pending)
            break;
        timeval tv{0, 20000};
        usb->handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    // libusb does not allow freeing a transfer still in flight, so one that did not complete is
    // left alone.
    for (int i = 0; i < allocated; ++i) {
        if (!ctxs[i].inFlight.load())
            usb->free_transfer(ctxs[i].transfer);
        ctxs[i].transfer = nullptr;
    }
    if (devHandle) {
        usb->release_interface(devHandle, 0);
        usb->close(devHandle);
        devHandle = nullptr;
    }
    status_usb_open = 0;
    usb->exit(ctx);
    return nullptr;
}
