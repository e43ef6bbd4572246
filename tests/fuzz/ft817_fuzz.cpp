// FT-817 answers, five bytes each, decoded one after the other as the CAT follower does: the
// frequency changes only on an answer whose four frequency bytes are all packed BCD, and then to
// exactly the frequency they write.
#include "core/works.h"
#include "fuzz/fuzz_support.h"
#include "transceiver/catserial.h"

#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    auto w = std::make_unique<Works>();
    w->freqCatHz = 0;
    for (size_t off = 0; off + 5 <= size; off += 5) {
        const uint8_t* a = data + off;
        const int32_t before = w->freqCatHz.load();
        lastCommandSent = 3;
        DecodeCatSerialCmd(w.get(), a, 5);
        bool bcd = true;
        int64_t hz = 0;
        for (int i = 0; i < 4; ++i) {
            int hi = a[i] >> 4, lo = a[i] & 15;
            bcd = bcd && hi <= 9 && lo <= 9;
            hz = hz * 100 + hi * 10 + lo;
        }
        const int32_t after = w->freqCatHz.load();
        if (bcd && after != int32_t(hz * 10))
            fuzzFail("a BCD answer decoded to another frequency", std::to_string(after));
        if (!bcd && after != before)
            fuzzFail("an answer that is not BCD changed the frequency", std::to_string(after));
        if (w->catModeByte.load() != a[4] || lastCommandSent.load() != 0)
            fuzzFail("mode byte or request state not taken", "");
    }
    return 0;
}
