// FT-817 answers, five bytes each, decoded one after the other as the CAT follower does: the
// frequency changes only on an answer whose four frequency bytes are all packed BCD and write a
// frequency some band can hold, and then to exactly that frequency.
//
// Then the same bytes as they reach the follower's port between its requests: whatever is waiting
// when a request goes out (stray bytes, noise) is dropped, so the answer read after it is taken
// whole and decodes as if nothing had come before.
#include "core/works.h"
#include "fuzz/fuzz_support.h"
#include "platform/serialport.h"
#include "transceiver/catserial.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// The frequency five answer bytes write, -1 when they are not packed BCD.
int64_t bcdHz(const uint8_t* a) {
    int64_t hz = 0;
    for (int i = 0; i < 4; ++i) {
        const int hi = a[i] >> 4, lo = a[i] & 15;
        if (hi > 9 || lo > 9)
            return -1;
        hz = hz * 100 + hi * 10 + lo;
    }
    return hz * 10;
}

void expectDecoded(const uint8_t* a, int32_t before, int32_t after) {
    const int64_t hz = bcdHz(a);
    const bool usable = hz >= 1 && hz <= 100000000;
    if (usable && after != int32_t(hz))
        fuzzFail("a usable answer decoded to another frequency", std::to_string(after));
    if (!usable && after != before)
        fuzzFail("an answer no band can hold changed the frequency", std::to_string(after));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    auto w = std::make_unique<Works>();
    w->freqCatHz = 0;
    for (size_t off = 0; off + 5 <= size; off += 5) {
        const uint8_t* a = data + off;
        const int32_t before = w->freqCatHz.load();
        lastCommandSent = 3;
        DecodeCatSerialCmd(w.get(), a, 5);
        expectDecoded(a, before, w->freqCatHz.load());
        if (w->catModeByte.load() != a[4] || lastCommandSent.load() != 0)
            fuzzFail("mode byte or request state not taken", "");
    }

    // Rounds of: a count byte, that many stray bytes, then a five-byte answer.
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return 0;
    for (size_t at = 0; at < size;) {
        const size_t stray = data[at++] % 16;
        if (at + stray + 5 > size)
            break;
        if (write(fds[1], data + at, stray) != ssize_t(stray))
            break;
        at += stray;
        // The request goes out: what waits now answers nothing of ours.
        if (dropPortInput(fds[0]) != int(stray))
            fuzzFail("stray bytes not dropped before the request", std::to_string(stray));
        const uint8_t* a = data + at;
        at += 5;
        if (write(fds[1], a, 5) != 5)
            break;
        uint8_t answer[5];
        int have = 0;
        while (have < 5) {
            const int n = readPortInput(fds[0], answer + have, 5 - have);
            if (n <= 0)
                fuzzFail("the answer did not arrive whole", std::to_string(have));
            have += n;
        }
        const int32_t before = w->freqCatHz.load();
        lastCommandSent = 3;
        DecodeCatSerialCmd(w.get(), answer, 5);
        expectDecoded(a, before, w->freqCatHz.load());
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
