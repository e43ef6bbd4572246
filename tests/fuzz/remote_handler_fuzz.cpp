// The remote message handler and the command dispatcher behind a logged-in connection: the
// input is a stream of client frames (read in pieces of a size taken from the first byte) that
// go through wsReadFrame and wsHandleFrame, so "ST" commands reach dispStat, "CF" the audio
// configuration, "SO" the playback ring, "CW" the key ring and "CA"/"SC"/"PA" the port pipes.
// Replies go to a client socket nobody reads, so the send queue fills as it would for a client
// that stopped reading.
#include "core/records.h"
#include "core/works.h"
#include "fuzz/fuzz_support.h"
#include "remote/audio.h"
#include "remote/frames.h"
#include "remote/wsocket.h"
#include "screens/errorkeys.h"
#include "settings/setup.h"
#include "transceiver/extio.h"

#include <fcntl.h>
#include <opus.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {


void drainPipe(int fd) {
    uint8_t buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

const char kPass[] = "Fuzz-Pass-7";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    static bool once = false;
    if (!once) {
        signal(SIGPIPE, SIG_IGN);
        once = true;
    }
    if (size < 1)
        return 0;
    const size_t piece = size_t(data[0] % 64) + 1;
    ++data;
    --size;

    auto w = std::make_unique<Works>();
    SetupRecord setup{};
    ExtIoParams params{};
    static CwEvent cw[kCwRingSize];
    pthread_mutex_t wsMutex = PTHREAD_MUTEX_INITIALIZER;
    InitGlobalVar(w.get());
    RegisterErrorRecovery();
    w->setup = &setup;
    initSetup(w.get());
    w->params = &params;
    w->wsMutex = &wsMutex;
    w->cwRing = cw;
    w->cwWrite = 0;
    snprintf(w->passphrase, sizeof w->passphrase, "%s", kPass);
    // Playback as the playback thread leaves it once its device is ready.
    setSetupFlag(setup.EnableWrite, '1');
    params.audioOn = 1;
    std::vector<int16_t> ring(size_t(kMaxChunkFrames) * kPlaySlots * 2);
    w->playRing = ring.data();
    int err = 0;
    w->opusDecoder = opus_decoder_create(48000, 2, &err);
    w->playbackReady = 1;

    int sock[2], cat[2], ser[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sock) != 0)
        return 0;
    if (pipe2(cat, O_NONBLOCK) != 0 || pipe2(ser, O_NONBLOCK) != 0)
        fuzzFail("no pipes", "");
    w->wsSocket = sock[0];
    w->catFD = cat[1];
    w->serFD = ser[1];

    static uint8_t B[kWsBufSize];
    WsConn conn{sock[0], 0, 0};
    // The passphrase frame, as the client sends it first.
    std::vector<uint8_t> login{0x81, uint8_t(strlen(kPass)), 1, 2, 3, 4};
    for (size_t i = 0; i < strlen(kPass); ++i)
        login.push_back(uint8_t(kPass[i]) ^ uint8_t(1 + i % 4));
    FuzzBytes lm{login.data(), login.size(), 0, login.size()};
    WsReader lrd{fuzzBytesRead, &lm, 0};
    WsFrame fr{};
    if (wsReadFrame(&lrd, B, &fr) != 0 || wsHandleFrame(w.get(), &conn, B, fr) != 0 || !w->wsConnected.load())
        fuzzFail("the passphrase was not accepted", "");

    FuzzBytes m{data, size, 0, piece};
    WsReader rd{fuzzBytesRead, &m, 0};
    while (wsReadFrame(&rd, B, &fr) == 0) {
        if (wsHandleFrame(w.get(), &conn, B, fr) != 0)
            break;
        drainPipe(cat[0]);
        drainPipe(ser[0]);
        const int len = w->wsOut.len;
        if (len < 0 || len > WsOutQueue::kBytes || w->wsOut.pending.load() != len)
            fuzzFail("send queue out of its bounds", std::to_string(len));
        const int cwAt = w->cwWrite.load();
        if (cwAt < 0 || cwAt >= kCwRingSize)
            fuzzFail("key ring index out of range", std::to_string(cwAt));
        const int cap = w->captureChunkFrames.load(), play = w->chunkFrames.load();
        if (cap < 1 || cap > kMaxChunkFrames || play < 1 || play > kMaxChunkFrames)
            fuzzFail("chunk size out of range", std::to_string(cap) + "/" + std::to_string(play));
        const int slot = w->playWriteSlot.load();
        if (slot < 0 || slot >= kPlaySlots)
            fuzzFail("playback slot out of range", std::to_string(slot));
        if (!w->wsConnected.load())
            break;
    }
    if (w->opusDecoder)
        opus_decoder_destroy(w->opusDecoder);
    for (int fd : {sock[0], sock[1], cat[0], cat[1], ser[0], ser[1]})
        close(fd);
    pthread_mutex_destroy(&wsMutex);
    return 0;
}
