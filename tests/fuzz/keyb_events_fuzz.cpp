// The keyboard's record splitter on arbitrary bytes: every whole record comes out once, in order.
#include "input/keyb.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KeybStream s;
    size_t events = 0;
    // Fed in uneven pieces, as reads of a device or FIFO may return them.
    size_t at = 0, piece = 1;
    while (at < size) {
        size_t n = std::min(piece, size - at);
        FeedKeybBytes(&s, data + at, n, [&](const input_event& ev) {
            if (memcmp(&ev, data + events * sizeof ev, sizeof ev) != 0)
                __builtin_trap();
            ++events;
            return true;
        });
        at += n;
        piece = piece * 3 % 37 + 1;
    }
    if (events != size / sizeof(input_event) || s.have != size % sizeof(input_event))
        __builtin_trap();
    return 0;
}
