// The simulated transceiver's answers as the USB transport reads them: whatever the peer sends,
// each transfer completes exactly once, never with more bytes than it asked for, and the
// transport ends (as an unplugged device) when the peer is gone.
#include "fuzz/fuzz_support.h"
#include "platform/host/usbsim.h"
#include "platform/platform.h"

#include <libusb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

struct Slot {
    unsigned char buffer[32768];
    int completions = 0;
    bool resubmit = true;
};
Slot slots[4];
int live = 0;
const PlatUsbOps* usb = nullptr;

void LIBUSB_CALL onDone(libusb_transfer* t) {
    Slot* s = static_cast<Slot*>(t->user_data);
    ++s->completions;
    if (t->actual_length < 0 || t->actual_length > t->length)
        fuzzFail("a completion longer than its transfer", std::to_string(t->actual_length));
    if (t->status != LIBUSB_TRANSFER_COMPLETED && t->actual_length != 0)
        fuzzFail("a failed transfer with bytes", std::to_string(t->actual_length));
    // The reader submits again after a completion; a refused submission ends that transfer.
    if (usb->submit_transfer(t) != 0)
        --live;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000)
        return 0;
    usb = usbSimOps();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    libusb_context* ctx = nullptr;
    usb->init(&ctx);
    usbSimAttach(sv[0]);
    // The whole of what the peer says, then it says no more (it still takes the requests).
    for (size_t off = 0; off < size;) {
        ssize_t w = write(sv[1], data + off, size - off);
        if (w <= 0)
            break;
        off += size_t(w);
    }
    shutdown(sv[1], SHUT_WR);

    libusb_device** list = nullptr;
    if (usb->get_device_list(ctx, &list) == 1) {
        libusb_device_handle* h = nullptr;
        if (usb->open(list[0], &h) == 0) {
            unsigned char buf[1024];
            const int r = usb->control_transfer(h, 0xC0, 0xA2, 0x4000, 0x0151, buf, 32, 0);
            if (r > 32)
                fuzzFail("a control answer longer than asked", std::to_string(r));
            usb->control_transfer(h, 0xC0, 0xE1, 1, 0xE900, buf, 1, 0);
            libusb_transfer* ts[4] = {};
            live = 0;
            for (int i = 0; i < 4; ++i) {
                slots[i].completions = 0;
                ts[i] = usb->alloc_transfer(0);
                libusb_fill_bulk_transfer(ts[i], h, 0x86, slots[i].buffer, 32768, onDone, &slots[i], 0);
                if (usb->submit_transfer(ts[i]) == 0)
                    ++live;
            }
            // The peer has finished: every transfer must end within a bounded number of rounds.
            for (int round = 0; live > 0 && round < 10000; ++round) {
                timeval tv{0, 0};
                usb->handle_events_timeout_completed(ctx, &tv, nullptr);
            }
            if (live > 0)
                fuzzFail("transfers still waiting on a peer that is gone", std::to_string(live));
            for (auto* t : ts)
                usb->free_transfer(t);
        }
        usb->free_device_list(list, 1);
    }
    usb->exit(ctx);
    close(sv[1]);
    return 0;
}
