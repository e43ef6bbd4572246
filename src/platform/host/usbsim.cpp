/*
 * Runs the USB reader's calls against a simulated device at the far end of a Unix stream socket.
 * The device list call makes the connection and caches the descriptor, so it has to come before
 * open and transfers. Requests are queued in `sim` as they are sent; the event pump reads the
 * socket and matches answers to that queue purely by position. Finished bulk transfers gather in a
 * second queue until the event call runs their callbacks, while control requests wait for their
 * result in place. All of this shares one unlocked global, so calls must not overlap.
 */
#include "platform/host/usbsim.h"

#include "platform/platform.h"

#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr const char* kSocket = "/dev/TARQUSB";
// A control request has no time-out of its own; a simulator that never answers must still not
// hold the reader for ever.
constexpr int kControlWaitMs = 3000;

// Stand-ins for libusb's opaque objects: only compared, never looked into.
char fakeContext, fakeDevice, fakeHandle;
libusb_context* const kContext = reinterpret_cast<libusb_context*>(&fakeContext);
libusb_device* const kDevice = reinterpret_cast<libusb_device*>(&fakeDevice);
libusb_device_handle* const kHandle = reinterpret_cast<libusb_device_handle*>(&fakeHandle);

// One entry for each request sent, in sending order. An entry outlives a time-out or cancel,
// because its answer still arrives and must be consumed to keep later answers matched to their own
// requests.
struct Waiting {
    libusb_transfer* transfer; // nullptr: a control request, or a transfer given up (its answer is dropped)
    bool control;
    int want;
    int64_t deadlineMs; // 0: none
};

struct Link {
    int fd = -1;
    int attached = -1;
    // Bytes received that do not yet form a whole answer.
    std::vector<uint8_t> in;
    std::deque<Waiting> waiting;
    std::deque<libusb_transfer*> done; // completions whose routines are due
    libusb_device_descriptor descriptor{};
    // The control request being waited for.
    bool controlDone = false;
    // The byte count of the answer, or a negative libusb error code.
    int controlResult = 0;
    unsigned char* controlData = nullptr;
} sim;

// Only queues the completion. The callback runs later from simHandleEvents, so submitting or
// cancelling never re-enters the caller's code.
void completeWith(libusb_transfer* t, libusb_transfer_status status, int length) {
    t->status = status;
    t->actual_length = length;
    sim.done.push_back(t);
}

// The simulator is gone (or broke the rules): as an unplugged device, everything waiting fails.
void breakLink() {
    if (sim.fd >= 0)
        close(sim.fd);
    sim.fd = -1;
    sim.in.clear();
    // Entries already timed out or cancelled have a null transfer and are skipped, so no transfer
    // completes twice.
    for (auto& w : sim.waiting) {
        if (w.control) {
            sim.controlDone = true;
            sim.controlResult = LIBUSB_ERROR_NO_DEVICE;
        } else if (w.transfer) {
            completeWith(w.transfer, LIBUSB_TRANSFER_NO_DEVICE, 0);
        }
    }
    sim.waiting.clear();
}

// Loops because a stream socket may accept only part of the bytes. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE. On failure breakLink has already failed
// everything queued, including the request being sent.
bool sendAll(const uint8_t* p, size_t n) {
    while (n > 0 && sim.fd >= 0) {
        ssize_t r = send(sim.fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            breakLink();
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return sim.fd >= 0;
}

// Takes every whole answer from the input, in request order.
void takeAnswers() {
    size_t at = 0;
    while (sim.fd >= 0 && at < sim.in.size()) {
        if (sim.waiting.empty()) {
            breakLink(); // an answer nobody asked for
            return;
        }
        Waiting& w = sim.waiting.front();
        int32_t status = 0;
        const uint8_t* data = nullptr;
        const int used = usbSimAnswer(sim.in.data() + at, sim.in.size() - at, w.want, &status, &data);
        if (used == 0)
            break;
        // Without a believable length the start of the next answer is unknown, so the stream
        // cannot be resumed.
        if (used < 0) {
            breakLink();
            return;
        }
        at += size_t(used);
        if (w.control) {
            sim.controlDone = true;
            sim.controlResult = status;
            // usbSimAnswer has limited status to w.want, the length the caller's buffer was
            // offered with, so the copy fits.
            if (status > 0)
                memcpy(sim.controlData, data, size_t(status));
        } else if (w.transfer) {
            libusb_transfer* t = w.transfer;
            if (status >= 0) {
                memcpy(t->buffer, data, size_t(status));
                completeWith(t, LIBUSB_TRANSFER_COMPLETED, status);
            } else {
                completeWith(t, status == LIBUSB_ERROR_PIPE ? LIBUSB_TRANSFER_STALL : LIBUSB_TRANSFER_ERROR,
                             0);
            }
        }
        sim.waiting.pop_front();
    }
    if (sim.fd >= 0)
        sim.in.erase(sim.in.begin(), sim.in.begin() + ptrdiff_t(at));
}

// Waits up to waitMs for the simulator, reads what it sent and takes the answers; transfers whose
// time ran out complete as timed out.
void pump(int waitMs) {
    const int64_t now = platMonotonicMs();
    // Deadlines are checked before reading, so an answer arriving in the same call as the expiry
    // is dropped. The wait shrinks to the nearest deadline: asked for 60000 ms with a transfer due
    // in 250 ms, it polls for 250, and the next call completes that transfer as timed out.
    for (auto& w : sim.waiting) {
        if (w.transfer && w.deadlineMs && w.deadlineMs <= now) {
            completeWith(w.transfer, LIBUSB_TRANSFER_TIMED_OUT, 0);
            w.transfer = nullptr;
        } else if (w.transfer && w.deadlineMs) {
            waitMs = int(std::min<int64_t>(waitMs, w.deadlineMs - now));
        }
    }
    // Completions are ready to deliver, so only collect what has already arrived.
    if (!sim.done.empty())
        waitMs = 0;
    if (sim.fd < 0) {
        // Sleeps even without a link, so that a caller looping on events does not spin.
        if (waitMs > 0)
            poll(nullptr, 0, waitMs);
        return;
    }
    pollfd p{sim.fd, POLLIN, 0};
    if (poll(&p, 1, std::max(waitMs, 0)) <= 0)
        return;
    uint8_t buf[65536];
    // Drains the socket until it would block. If takeAnswers broke the link, recv on -1 fails and
    // the second breakLink finds nothing left to do.
    for (;;) {
        ssize_t r = recv(sim.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            sim.in.insert(sim.in.end(), buf, buf + r);
            takeAnswers();
            continue;
        }
        if (r < 0 && (errno == EINTR))
            continue;
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            breakLink();
        return;
    }
}

int connectSimulator() {
    // An attached descriptor is handed over once; the next device list connects by path again.
    if (sim.attached >= 0) {
        int fd = sim.attached;
        sim.attached = -1;
        return fd;
    }
    const std::string path = platPath(kSocket);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit in sun_path.
    if (path.size() >= sizeof a.sun_path)
        return -1;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int controlIn(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char* data,
              uint16_t length) {
    if (sim.fd < 0)
        return LIBUSB_ERROR_NO_DEVICE;
    if (!(requestType & LIBUSB_ENDPOINT_IN))
        return LIBUSB_ERROR_NOT_SUPPORTED;
    const uint8_t req[9] = {'C',
                            requestType,
                            request,
                            uint8_t(value),
                            uint8_t(value >> 8),
                            uint8_t(index),
                            uint8_t(index >> 8),
                            uint8_t(length),
                            uint8_t(length >> 8)};
    // Cleared before queueing, since a failed send already sets it through breakLink.
    sim.controlDone = false;
    sim.controlData = data;
    sim.waiting.push_back({nullptr, true, length, 0});
    if (!sendAll(req, sizeof req))
        return LIBUSB_ERROR_NO_DEVICE;
    const int64_t end = platMonotonicMs() + kControlWaitMs;
    // pump may return early or with part of an answer, so the remaining time is worked out afresh
    // each round. Bulk transfers that finish meanwhile stay in sim.done for simHandleEvents.
    while (!sim.controlDone) {
        const int64_t left = end - platMonotonicMs();
        if (left <= 0) {
            breakLink(); // its answer can no longer be told from the next one
            return LIBUSB_ERROR_TIMEOUT;
        }
        pump(int(left));
    }
    sim.controlData = nullptr;
    return sim.controlResult;
}

int simInit(libusb_context** ctx) {
    // breakLink queues failed completions; clearing afterwards discards them, so their callbacks
    // are not run.
    breakLink();
    sim.done.clear();
    *ctx = kContext;
    return 0;
}

void simExit(libusb_context*) {
    breakLink();
    sim.done.clear();
}

// The lists are static arrays, which is why freeing a list does nothing. No simulator, or a bad
// descriptor, gives an empty list rather than an error.
ssize_t simGetDeviceList(libusb_context*, libusb_device*** list) {
    static libusb_device* none[1] = {nullptr};
    static libusb_device* one[2] = {kDevice, nullptr};
    *list = none;
    breakLink();
    sim.done.clear();
    sim.fd = connectSimulator();
    if (sim.fd < 0)
        return 0;
    unsigned char d[18] = {};
    // The descriptor type goes in the high byte of value, index 0 in the low byte: type 1 gives
    // 0x0100, sent as 00 01.
    const int r = controlIn(0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_DEVICE << 8, 0, d, sizeof d);
    if (r != int(sizeof d) || d[0] != sizeof d || d[1] != LIBUSB_DT_DEVICE) {
        breakLink();
        return 0;
    }
    libusb_device_descriptor& o = sim.descriptor;
    o.bLength = d[0];
    o.bDescriptorType = d[1];
    // Two-byte fields arrive low byte first: 00 02 becomes 0x0200.
    o.bcdUSB = uint16_t(d[2] | d[3] << 8);
    o.bDeviceClass = d[4];
    o.bDeviceSubClass = d[5];
    o.bDeviceProtocol = d[6];
    o.bMaxPacketSize0 = d[7];
    o.idVendor = uint16_t(d[8] | d[9] << 8);
    o.idProduct = uint16_t(d[10] | d[11] << 8);
    o.bcdDevice = uint16_t(d[12] | d[13] << 8);
    o.iManufacturer = d[14];
    o.iProduct = d[15];
    o.iSerialNumber = d[16];
    o.bNumConfigurations = d[17];
    *list = one;
    return 1;
}

int simGetDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    if (dev != kDevice)
        return LIBUSB_ERROR_NOT_FOUND;
    *desc = sim.descriptor;
    return 0;
}

int simOpen(libusb_device* dev, libusb_device_handle** handle) {
    if (dev != kDevice || sim.fd < 0)
        return LIBUSB_ERROR_NO_DEVICE;
    *handle = kHandle;
    return 0;
}

int simSubmit(libusb_transfer* t) {
    if (sim.fd < 0)
        return LIBUSB_ERROR_NO_DEVICE;
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK || !(t->endpoint & LIBUSB_ENDPOINT_IN) || t->length < 0)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    const uint32_t n = uint32_t(t->length);
    // The length goes out low byte first: 16384 (0x4000) is sent as 00 40 00 00.
    const uint8_t req[6] = {
        'B', t->endpoint, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    // Queued before sending so that a failing send finds the transfer and completes it. A timeout
    // of 0 means no deadline.
    sim.waiting.push_back({t, false, t->length, t->timeout ? platMonotonicMs() + t->timeout : 0});
    // A failed send completes it as gone, like a device unplugged after the submission.
    sendAll(req, sizeof req);
    return 0;
}

int simCancel(libusb_transfer* t) {
    for (auto& w : sim.waiting) {
        if (w.transfer == t) {
            // The entry stays queued with no transfer, so its late answer is dropped. A transfer
            // that has already completed is no longer found here.
            w.transfer = nullptr;
            completeWith(t, LIBUSB_TRANSFER_CANCELLED, 0);
            return 0;
        }
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

int simHandleEvents(libusb_context*, timeval* tv, int*) {
    const int waitMs = tv ? int(tv->tv_sec * 1000 + tv->tv_usec / 1000) : 60000;
    pump(waitMs);
    // Routines may submit again (new answers then wait for the next call) or cancel.
    std::deque<libusb_transfer*> due;
    // Swapping first keeps completions queued by a callback out of this round. A callback may free
    // its transfer, so it is not touched afterwards.
    due.swap(sim.done);
    for (libusb_transfer* t : due)
        if (t->callback)
            t->callback(t);
    return 0;
}

// Filled by position, so the order must follow PlatUsbOps. The driver query answers 0, meaning no
// kernel driver is active. The control call ignores the caller's time-out in favour of
// kControlWaitMs.
const PlatUsbOps kSimOps = {
    simInit,
    simExit,
    [](libusb_context*, int) {},
    simGetDeviceList,
    [](libusb_device**, int) {},
    simGetDeviceDescriptor,
    simOpen,
    [](libusb_device_handle*) {},
    [](libusb_device_handle*, int) { return 0; },
    [](libusb_device_handle*, int) { return 0; },
    [](libusb_device_handle*, int) { return 0; },
    [](libusb_device_handle*, int) { return 0; },
    [](libusb_device_handle*, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
       unsigned char* data, uint16_t length,
       unsigned int) { return controlIn(requestType, request, value, index, data, length); },
    libusb_alloc_transfer,
    libusb_free_transfer,
    simSubmit,
    simCancel,
    simHandleEvents,
};

} // namespace

// Returns 0 both for a partial status and for a partial body: 03 00 00 00 with two data bytes is
// incomplete, and a third makes it 7 bytes used. The outputs may be set on a 0 return, so use them
// only when the result is positive.
int usbSimAnswer(const uint8_t* buf, size_t n, int want, int32_t* status, const uint8_t** data) {
    if (n < 4)
        return 0;
    const int32_t s =
        int32_t(uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24);
    // LIBUSB_ERROR_OTHER is libusb's lowest error code, so anything below it is no valid status.
    if (s < LIBUSB_ERROR_OTHER || s > want)
        return -1;
    *status = s;
    *data = buf + 4;
    if (s <= 0)
        return 4;
    if (n - 4 < size_t(s))
        return 0;
    return 4 + s;
}

const PlatUsbOps* usbSimOps() {
    return &kSimOps;
}

void usbSimAttach(int fd) {
    // A descriptor that no device list has claimed yet is closed here, as its replacement would
    // otherwise leak it.
    if (sim.attached >= 0)
        close(sim.attached);
    sim.attached = fd;
}

// The socket file is only checked to exist; whether anything listens shows when the device list
// connects.
const PlatUsbOps* platUsb() {
    struct stat st {};
    if (sim.attached >= 0 || (stat(platPath(kSocket).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)))
        return &kSimOps;
    return &kPlatLibusb;
}
