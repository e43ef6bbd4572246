// EXT IO blocks as the link reads them: four length digits, then the payload in a buffer of exactly
// the length taken, decoded twice in a row (the second time over the first block's record, so the
// level rule sees its own values), stored as a spectrum line and turned into the remote line. A
// block whose frequency no band can hold is refused whole, so no such frequency is ever recorded.
#include "core/records.h"
#include "core/works.h"
#include "fuzz/fuzz_support.h"
#include "transceiver/extio.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    fuzzRootInit();
    char text[5];
    const int len = extIoLength(data, text);
    if (len < -1 || len > kExtIoMaxPayload)
        fuzzFail("length out of range", std::to_string(len));
    const size_t n = size - 4 < size_t(kExtIoMaxPayload) ? size - 4 : size_t(kExtIoMaxPayload);
    std::vector<uint8_t> payload(data + 4, data + 4 + n);

    auto w = std::make_unique<Works>();
    ExtIoParams p{};
    for (int pass = 0; pass < 2; ++pass) {
        decodeParameters(&p, pass == 0, int(n), payload.data(), w.get());
        const int32_t slots[] = {p.vfoAFreqHz, p.vfoBFreqHz, p.memFreqHz, 0};
        bool known = false;
        for (int32_t s : slots)
            known = known || p.curFreqHz == s;
        if (!known)
            fuzzFail("operating frequency is none of the slots", std::to_string(p.curFreqHz));
        // No frequency a band cannot hold gets into the record (0 is the cleared record's).
        for (int32_t f : {p.vfoAFreqHz, p.vfoBFreqHz, p.memFreqHz, p.curFreqHz, p.rxFreqHz})
            if (f < 0 || f > 100000000)
                fuzzFail("a frequency outside every band was taken", std::to_string(f));
        if (p.shiftHz < -524288 || p.shiftHz > 524287 || p.modeOffsetHz < 0 || p.modeOffsetHz > 0xFFF)
            fuzzFail("shift or mode offset out of its width", std::to_string(p.shiftHz));
    }
    const int start = remoteLineStart(&p);
    if (start < 0)
        fuzzFail("remote line starts before the line", std::to_string(start));
    uint8_t line[kExtIoLineBins];
    const int send = remoteSpectrumLine(&p, payload.data(), int(n), line);
    if (send < 0 || send > kExtIoLineBins)
        fuzzFail("remote line length", std::to_string(send));

    float spectrum[kSpectrumPoints]{};
    SpectrumRec rec{spectrum, nullptr, {}};
    pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;
    w->spectrumRec = &rec;
    w->serMut = &mut;
    storeFFT(w.get(), int(n), payload.data());
    return 0;
}
