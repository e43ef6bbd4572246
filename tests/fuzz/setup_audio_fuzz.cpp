// setup.txt, then remote audio at the chunk sizes and codings it gives: one captured chunk sent to
// the client and one client chunk into the playback ring. The input is the file, a NUL byte, and
// the client's "SO" payload; the captured chunk is a tone.
#include "core/works.h"
#include "fuzz/fuzz_support.h"
#include "remote/audio.h"
#include "settings/setup.h"
#include "transceiver/extio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// What reaches the client: every byte on the socket, read without waiting.
std::vector<uint8_t> received(int fd) {
    std::vector<uint8_t> out;
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t fileSize = nul ? size_t(nul - data) : size;
    const uint8_t* chunk = nul ? nul + 1 : data + size;
    const size_t chunkSize = size - (nul ? fileSize + 1 : fileSize);
    fuzzWriteFile("/opt/set/setup.txt", data, fileSize);

    auto w = std::make_unique<Works>();
    auto rec = std::make_unique<SetupRecord>();
    w->setup = rec.get();
    readSetup(w.get());
    for (int frames : {w->chunkFrames.load(), w->captureChunkFrames.load()})
        if (frames < 1 || frames > kMaxChunkFrames)
            fuzzFail("the settings give a chunk the audio buffers cannot hold", std::to_string(frames));

    // Remote mode with a client accepted, as the server and the two audio threads leave it.
    createAudioCodecs(w.get());
    pthread_mutex_t wsMutex = PTHREAD_MUTEX_INITIALIZER;
    ExtIoParams params{};
    params.audioOn = 1;
    int sock[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0)
        return 0;
    fcntl(sock[1], F_SETFL, O_NONBLOCK);
    w->wsMutex = &wsMutex;
    w->params = &params;
    w->wsSocket = sock[0];
    w->wsConnected = 1;
    setSetupFlag(rec->EnableWrite, '1');
    w->playRing = playRingStorage();
    w->playbackReady = 1;
    playRingReset(w.get());

    // Capture: the chunk as the capture thread holds it, kMaxChunkFrames stereo frames of room.
    const int frames = audioChunkFrames(w->captureChunkFrames.load());
    std::vector<int16_t> tone(size_t(kMaxChunkFrames) * 2);
    for (int i = 0; i < frames; ++i)
        tone[size_t(2 * i)] = tone[size_t(2 * i + 1)] = int16_t(8000 * std::sin(i * 0.13));
    const bool sent = sendWebSockAudioFrame(w.get(), tone.data(), frames) == 0;
    const std::vector<uint8_t> out = received(sock[1]);
    if (sent) {
        if (out.size() < 6 || (size_t(out[2]) << 8 | out[3]) + 4 != out.size())
            fuzzFail("a sent audio frame does not hold the length it names", std::to_string(out.size()));
        if (w->audioCompressCur.load() == 0 && out.size() != 6 + size_t(frames) * 4)
            fuzzFail("a raw chunk is not sent whole", std::to_string(out.size()));
    }

    // Playback: the client's chunk, then a lap of the reader round the ring.
    remoteAudioChunk(w.get(), chunk, int(chunkSize));
    if (w->playWriteSlot.load() < 0 || w->playWriteSlot.load() >= kPlaySlots)
        fuzzFail("the writer left the ring", std::to_string(w->playWriteSlot.load()));
    w->playStarted = 1;
    for (int p = 0; p < kPlaySlots * kMaxChunkFrames / periodsize + 1; ++p)
        playPeriodDone(w.get());

    destroyAudioCodecs(w.get());
    close(sock[0]);
    close(sock[1]);
    return 0;
}
