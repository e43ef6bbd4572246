// The host profile's simulated USB transceiver: the reader's USB calls carried over a stream
// socket to a simulator that answers from the device's side.
//
// Requests, in the order the reader makes them:
//   'C' and the 8-byte setup packet of a control IN request (wLength bytes wanted)
//   'B', the IN endpoint and the wanted length (32 bits, little-endian): a bulk IN transfer
// Answers, one per request and in the same order: a 32-bit little-endian status, then as many
// bytes as a status of 0 or more says (never more than were wanted); a negative status is a
// libusb error code (LIBUSB_ERROR_PIPE: the endpoint stalled) and nothing follows.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatUsbOps;

// The answer at the front of buf for a request of `want` bytes: the bytes it takes, 0 while it is
// incomplete, -1 when the bytes cannot be such an answer. *status is its status, *data its bytes.
int usbSimAnswer(const uint8_t* buf, size_t n, int want, int32_t* status, const uint8_t** data);
// The transport over the simulator's socket "/dev/TARQUSB".
const PlatUsbOps* usbSimOps();
// Tests: the next device list is the simulator on this already connected descriptor (the
// transport owns it from then on).
void usbSimAttach(int fd);
