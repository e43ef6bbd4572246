// The remote server's readers of network input: the opening handshake and the frame reader.
// The first byte picks how the rest is read (request lines, or a stream of frames read in
// pieces of a size taken from the second byte), so one corpus covers both.
#include "fuzz/fuzz_support.h"
#include "remote/wsocket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const size_t piece = size_t(data[1] % 64) + 1;
    data += 2;
    size -= 2;
    if (mode & 1) {
        std::vector<uint8_t> copy(data, data + size);
        FILE* in = fmemopen(copy.data(), copy.size() ? copy.size() : 1, "r");
        if (!in)
            return 0;
        char key[kWsKeyMax + 1];
        if (wsReadHandshake(in, key, 0) == 0) {
            if (strlen(key) > kWsKeyMax)
                fuzzFail("key longer than its buffer", key);
            char accept[29];
            wsAcceptValue(key, accept);
            if (strlen(accept) != 28)
                fuzzFail("accept value not 28 characters", accept);
        }
        fclose(in);
        return 0;
    }
    FuzzBytes m{data, size, 0, piece};
    WsReader rd{fuzzBytesRead, &m, 0};
    static uint8_t B[kWsBufSize];
    WsFrame fr{};
    while (wsReadFrame(&rd, B, &fr) == 0) {
        // A frame read is always inside the buffer, and its data too.
        if (fr.len < 4 || fr.len > kWsBufSize || fr.dataLen < 0 || fr.data < B ||
            fr.data + fr.dataLen > B + kWsBufSize)
            fuzzFail("frame outside the receive buffer", std::to_string(fr.len));
        wsPassphraseOk("Fuzz-Pass", fr.data, size_t(fr.dataLen));
    }
    return 0;
}
