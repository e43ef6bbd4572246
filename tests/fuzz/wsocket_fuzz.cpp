// The remote server's readers of network input: the opening handshake and the frame reader.
// The first byte picks how the rest is read (request lines, or a stream of frames read in
// pieces of a size taken from the second byte), so one corpus covers both.
#include "platform/host/host.h"
#include "remote/wsocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Mem {
    const uint8_t* p;
    size_t n, pos, piece;
};

ssize_t memRead(void* ctx, void* buf, size_t want) {
    Mem* m = static_cast<Mem*>(ctx);
    size_t k = want < m->piece ? want : m->piece;
    if (k > m->n - m->pos)
        k = m->n - m->pos;
    memcpy(buf, m->p + m->pos, k);
    m->pos += k;
    return ssize_t(k);
}

void useScratchRoot() {
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/bixzal-fuzz-XXXXXX";
    if (char* d = mkdtemp(tmpl)) {
        std::string root = d;
        mkdir((root + "/var").c_str(), 0755);
        mkdir((root + "/var/log").c_str(), 0755);
        // The log of a long run would fill the disk: it goes nowhere.
        symlink("/dev/null", (root + "/var/log/bixzal.log").c_str());
        platHostSetRoot(root);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    useScratchRoot();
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
                abort();
            char accept[29];
            wsAcceptValue(key, accept);
            if (strlen(accept) != 28)
                abort();
        }
        fclose(in);
        return 0;
    }
    Mem m{data, size, 0, piece};
    WsReader rd{memRead, &m, 0};
    static uint8_t B[kWsBufSize];
    WsFrame fr{};
    while (wsReadFrame(&rd, B, &fr) == 0) {
        // A frame read is always inside the buffer, and its data too.
        if (fr.len < 4 || fr.len > kWsBufSize || fr.dataLen < 0 || fr.data < B ||
            fr.data + fr.dataLen > B + kWsBufSize)
            abort();
        wsPassphraseOk("Fuzz-Pass", fr.data, size_t(fr.dataLen));
    }
    return 0;
}
