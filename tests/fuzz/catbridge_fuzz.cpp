// Bytes from the transceiver's CAT port as the bridge collects them: every answer handed on ends
// with its only ';', is at most 199 characters long and is exactly the bytes that came since the
// previous answer (or since a dropped overlong run).
#include "fuzz/fuzz_support.h"
#include "transceiver/catbridge.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CatAnswerBuf b;
    std::string since;
    for (size_t i = 0; i < size; ++i) {
        const char c = char(data[i]);
        since += c;
        const int n = catAnswerTake(&b, c);
        if (n < 0 || n > 199)
            fuzzFail("answer length", std::to_string(n));
        if (n > 0) {
            const std::string got(b.data, size_t(n));
            if (got.back() != ';' || got.find(';') != got.size() - 1)
                fuzzFail("answer without its end or with two", got);
            if (since.size() < got.size() || since.compare(since.size() - got.size(), got.size(), got) != 0)
                fuzzFail("answer is not the bytes received", got);
        }
        if (c == ';' || since.size() >= 200)
            since.clear();
        if (b.len < 0 || b.len >= int(sizeof b.data))
            fuzzFail("buffer position", std::to_string(b.len));
    }
    return 0;
}
