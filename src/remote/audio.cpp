#include "remote/audio.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "remote/frames.h"
#include "settings/setup.h"

#include <alsa/asoundlib.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

int16_t ringStorage[kPlaySlots * kMaxChunkFrames * 2];

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

char flagOf(Works* w, char SetupRecord::*field) {
    return w->setup ? setupFlag(w->setup->*field) : '0';
}

bool runWhile(Works* w, char SetupRecord::*field) {
    return w->runFlag.load() && flagOf(w, field) == '1';
}

// Periods in the ring at the current chunk size.
int ringPeriods(Works* w) {
    int r = audioChunkFrames(w->chunkFrames.load()) * kPlaySlots / periodsize;
    return r > 0 ? r : 1;
}

int16_t* periodAt(Works* w, int pos) {
    return w->playRing + size_t(pos) * periodsize * 2;
}

// The ring is filled by the WebSocket receiver and played and cleared by the playback thread (or
// the device's signal-driven callback, where no lock may be taken) with nothing between them but
// the ring positions: each byte is moved as a relaxed atomic, plain loads and stores on the board.
void ringPut(uint8_t* at, const uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; ++i)
        std::atomic_ref<uint8_t>(at[i]).store(from[i], std::memory_order_relaxed);
}

void ringZero(uint8_t* at, size_t n) {
    for (size_t i = 0; i < n; ++i)
        std::atomic_ref<uint8_t>(at[i]).store(0, std::memory_order_relaxed);
}

// Copies `count` periods from `pos` on out of the ring; with clear, leaves silence behind them.
void takePeriods(Works* w, int pos, int count, int16_t* out, bool clear) {
    uint8_t* at = reinterpret_cast<uint8_t*>(periodAt(w, pos));
    uint8_t* to = reinterpret_cast<uint8_t*>(out);
    for (size_t i = 0; i < size_t(count) * periodsize * 4; ++i) {
        std::atomic_ref<uint8_t> b(at[i]);
        to[i] = b.load(std::memory_order_relaxed);
        if (clear)
            b.store(0, std::memory_order_relaxed);
    }
}

void clearPeriod(Works* w, int pos) {
    ringZero(reinterpret_cast<uint8_t*>(periodAt(w, pos)), periodsize * 2 * sizeof(int16_t));
}

void MyError(const char*, int, const char*, int, const char*, ...) {}

} // namespace

int audioChunkFrames(int32_t frames) {
    return frames < 1 ? 1 : frames > kMaxChunkFrames ? kMaxChunkFrames : frames;
}

int16_t* playRingStorage() {
    return ringStorage;
}

void createAudioCodecs(Works* w) {
    // The settings were read before this runs: the encoder starts with their bitrate (a fresh
    // start has the default 30000 there) instead of a value nobody set yet.
    w->audioCompressCur = w->audioCompress.load();
    int err = 0;
    w->opusEncoder = opus_encoder_create(w->audioRate, 2, OPUS_APPLICATION_AUDIO, &err);
    if (err != OPUS_OK || !w->opusEncoder) {
        platLog(PLAT_LOG_ERR, "failed to create an encoder: %s", opus_strerror(err));
        w->opusEncoder = nullptr;
        w->audioCompressCur = 0;
    }
    // A bitrate of 0 means raw audio: there is nothing to set then.
    if (w->opusEncoder && w->audioCompressCur.load() != 0) {
        err = opus_encoder_ctl(w->opusEncoder, OPUS_SET_BITRATE(w->audioCompressCur.load()));
        if (err != OPUS_OK)
            platLog(PLAT_LOG_ERR, "failed to set bitrate: %s", opus_strerror(err));
    }
    w->opusDecoder = opus_decoder_create(w->audioRate, 2, &err);
    if (err != OPUS_OK || !w->opusDecoder) {
        platLog(PLAT_LOG_ERR, "failed to create decoder: %s", opus_strerror(err));
        w->opusDecoder = nullptr;
        w->audioCompress = 0;
    }
}

void destroyAudioCodecs(Works* w) {
    if (w->opusEncoder)
        opus_encoder_destroy(w->opusEncoder);
    if (w->opusDecoder)
        opus_decoder_destroy(w->opusDecoder);
    w->opusEncoder = nullptr;
    w->opusDecoder = nullptr;
}

void playRingReset(Works* w) {
    w->playPrebuffer = -w->bufferChunks.load();
    w->playWriteSlot = 0;
    w->playReadPos = 0;
}

void remoteAudioConfig(Works* w, const uint8_t* d, int n) {
    if (n < 22) {
        platLog(PLAT_LOG_ERR, "audio configuration of %d bytes refused", n);
        return;
    }
    const int32_t bitrate = int32_t(be32(d + 2));
    const int32_t compress = int32_t(be32(d + 6));
    const int64_t capFrames = int64_t(be32(d + 10)) * 120 / 2500;
    const int64_t playFrames = int64_t(be32(d + 14)) * 120 / 2500;
    const int32_t buffering = int32_t(be32(d + 18));
    // The chunk sizes index the ring and size the capture reads, and the buffering moves the
    // writer in the ring: values from the network that do not fit are not taken.
    if (capFrames < 1 || capFrames > kMaxChunkFrames || playFrames < 1 || playFrames > kMaxChunkFrames ||
        buffering < 1 || buffering > kMaxBufferChunks || bitrate < 0) {
        platLog(PLAT_LOG_ERR, "audio configuration refused: chunks %d/%d frames, buffering %d",
                int(capFrames), int(playFrames), int(buffering));
        return;
    }
    w->audioCompress = compress;
    w->audioCompressCur = bitrate;
    if (w->opusEncoder && bitrate != 0) {
        // The capture thread encodes under the lock; the encoder is not changed beneath it.
        bool locked = wsLockTry(w) == 0;
        int err = opus_encoder_ctl(w->opusEncoder, OPUS_SET_BITRATE(bitrate));
        if (locked)
            wsUnlock(w);
        if (err != OPUS_OK)
            platLog(PLAT_LOG_ERR, "failed to set bitrate: %s", opus_strerror(err));
    }
    w->captureChunkFrames = int32_t(capFrames);
    w->chunkFrames = int32_t(playFrames);
    if (buffering != w->bufferChunks.load())
        w->bufferChunksChanged = 1;
    w->bufferChunks = buffering;
}

void remoteAudioChunk(Works* w, const uint8_t* data, int n) {
    if (flagOf(w, &SetupRecord::EnableWrite) != '1' || w->playbackReady.load() != 1 || !w->playRing)
        return;
    if (!w->params || std::atomic_ref<int32_t>(w->params->audioOn).load() <= 0)
        return;
    const int frames = audioChunkFrames(w->chunkFrames.load());
    int slot = w->playWriteSlot.load();
    if (slot < 0 || slot >= kPlaySlots)
        slot = 0;
    uint8_t* ring = reinterpret_cast<uint8_t*>(w->playRing);
    const size_t ringBytes = size_t(frames) * kPlaySlots * 4;
    if (w->audioCompress.load() == 0 || !w->opusDecoder) {
        size_t at = size_t(slot) * size_t(frames) * 4;
        size_t room = ringBytes - at;
        ringPut(ring + at, data, size_t(n) < room ? size_t(n) : room);
    } else {
        int16_t pcm[kMaxChunkFrames * 2];
        // A packet longer than the slot is refused by the decoder rather than written past pcm.
        const int room = std::min(frames, int(std::size(pcm) / 2));
        int m = opus_decode(w->opusDecoder, data, n, pcm, room, 0);
        if (m < 0) {
            // A damaged packet plays as one chunk of silence.
            ringZero(ring + size_t(slot) * size_t(frames) * 4, size_t(frames) * 4);
        } else {
            // Samples are stored low byte first, as the device takes them.
            uint8_t bytes[kMaxChunkFrames * 4];
            for (int i = 0; i < m * 2; ++i) {
                bytes[2 * i] = uint8_t(pcm[i] & 0xFF);
                bytes[2 * i + 1] = uint8_t((uint16_t(pcm[i]) >> 8) & 0xFF);
            }
            ringPut(ring + size_t(m) * size_t(slot) * 4, bytes, size_t(m) * 4);
        }
    }
    if (w->playbackPcm) {
        if (w->playPrebuffer.load() < 0) {
            w->playReadPos = 0;
            w->playPrebuffer.fetch_add(1);
        } else {
            w->playStarted = 1;
        }
    }
    w->playWriteSlot = (slot + 1) % kPlaySlots;
}

void playPeriodDone(Works* w) {
    if (w->playStarted.load() == 0) {
        w->playReadPos = 0;
        return;
    }
    int pos = (w->playReadPos.load() + 1) % ringPeriods(w);
    w->playReadPos = pos;
    if (pos != 0)
        return;
    const int want = w->bufferChunks.load();
    const int writer = w->playWriteSlot.load();
    if (writer >= 2 * want) {
        platLog(PLAT_LOG_INFO, "too much sound %d", 2 * want);
        w->playWriteSlot = want;
    } else if (writer < want / 2) {
        platLog(PLAT_LOG_INFO, "sound exausted");
        w->playWriteSlot = want;
    }
    if (w->bufferChunksChanged.load()) {
        w->bufferChunksChanged = 0;
        w->playWriteSlot = want;
    }
}

void playbackFeed(Works* w, snd_pcm_t* pcm) {
    const int P = periodsize;
    int16_t period[periodsize * 2];
    // A chunk size changed by the client can leave the read position beyond the smaller ring.
    if (w->playReadPos.load() >= ringPeriods(w))
        w->playReadPos = 0;
    if (w->playStarted.load() == 0)
        clearPeriod(w, w->playReadPos.load());
    snd_pcm_sframes_t a = snd_pcm_avail_update(pcm);
    if (a < 0) {
        platLog(PLAT_LOG_ERR, "prepare to output audio interface failed %d (%d - %s)",
                int(w->playReadPos.load()), int(a), snd_strerror(int(a)));
        snd_pcm_prepare(pcm);
        takePeriods(w, w->playReadPos.load(), 1, period, false);
        snd_pcm_sframes_t r = snd_pcm_writei(pcm, period, P);
        platErr("1");
        if (r < 0)
            platErr("Mic 1 send error %d (%s)", int(r), snd_strerror(int(r)));
        a = snd_pcm_avail_update(pcm);
    }
    while (a >= P) {
        const int pos = w->playReadPos.load();
        takePeriods(w, pos, 1, period, true);
        snd_pcm_sframes_t r = snd_pcm_writei(pcm, period, P);
        if (r != P) {
            if (r == -EPIPE) {
                // The period the device refused is played once it runs again.
                snd_pcm_prepare(pcm);
                r = snd_pcm_writei(pcm, period, P);
                platErr("3");
                if (r < 0)
                    platErr("Mic 2 send error %d (%s)", int(r), snd_strerror(int(r)));
            } else {
                platErr("Mic 3 send error %d (%s)", int(r), r < 0 ? snd_strerror(int(r)) : "short write");
                return;
            }
        }
        playPeriodDone(w);
        a = snd_pcm_avail_update(pcm);
    }
}

void MyRecCallback(snd_async_handler_t* handler) {
    Works* w = static_cast<Works*>(snd_async_handler_get_callback_private(handler));
    playbackFeed(w, snd_async_handler_get_pcm(handler));
}

int sendWebSockAudioFrame(Works* w, const int16_t* samples, int frames) {
    if (!w->wsConnected.load())
        return -1;
    usleep(10);
    if (wsLockTry(w) != 0) {
        platLog(PLAT_LOG_ERR, "mutex cannot be locked h");
        return -1;
    }
    frames = audioChunkFrames(frames);
    static uint8_t frame[6 + kMaxChunkFrames * 4];
    int n = frames * 4;
    if (w->audioCompressCur.load() != 0 && w->opusEncoder) {
        n = opus_encode(w->opusEncoder, samples, frames, frame + 6, frames * 4);
        if (n < 0) {
            // Logged under the site's line budget: a broken encoder fails on every chunk.
            platLog(PLAT_LOG_ERR, "encode failed: %s", opus_strerror(n));
            wsUnlock(w);
            return -1;
        }
    } else {
        memcpy(frame + 6, samples, size_t(n));
    }
    frame[0] = 0x82;
    frame[1] = 126;
    frame[2] = uint8_t((n + 2) >> 8);
    frame[3] = uint8_t(n + 2);
    frame[4] = 'S';
    frame[5] = 'O';
    int rc = wsSendFrameLocked(w, frame, size_t(n + 6));
    wsUnlock(w);
    return rc;
}

void ExitAUDIOread(Works* w) {
    platErr("th_leggi ERR\n");
    AddErrore(w, ERR_AUDIO_READ);
    if (w->capturePcm)
        snd_pcm_close(w->capturePcm);
    w->capturePcm = nullptr;
    w->remoteRestart = 1;
    if (w->setup)
        setSetupFlag(w->setup->EnableRead, '0');
}

void ExitAUDIOwrite(Works* w) {
    platLog(PLAT_LOG_ERR, "th_scrivi ERR");
    platErr("th_scrivi ERR\n");
    AddErrore(w, ERR_AUDIO_WRITE);
    if (w->playbackPcm)
        snd_pcm_close(w->playbackPcm);
    w->playbackPcm = nullptr;
    w->remoteRestart = 1;
    w->playbackReady = 0;
    if (w->setup)
        setSetupFlag(w->setup->EnableWrite, '0');
}

namespace {

// Logs a failed ALSA step at error level; true when the step failed.
bool failed(int rc, const char* fmt) {
    if (rc >= 0)
        return false;
    platLog(PLAT_LOG_ERR, fmt, snd_strerror(rc));
    return true;
}

// Opens a device, retrying every 100 ms up to 100 times. Returns the last error or 0.
int openRetry(snd_pcm_t** pcm, const char* dev, snd_pcm_stream_t dir, int* attempts, Works* w,
              char SetupRecord::*flag) {
    int rc = 0;
    for (*attempts = 1; *attempts <= 100; ++*attempts) {
        rc = snd_pcm_open(pcm, dev, dir, 0);
        if (rc >= 0)
            return 0;
        if (!runWhile(w, flag))
            break;
        platSleepMs(100);
    }
    if (*attempts > 100)
        *attempts = 100;
    return rc;
}

int setupCapture(Works* w, snd_pcm_t* pcm, int channels) {
    snd_pcm_hw_params_t* hw = nullptr;
    if (failed(snd_pcm_hw_params_malloc(&hw), "cannot allocate capture hardware parameter structure (%s)"))
        return -1;
    platLog(PLAT_LOG_INFO, "capture hw_params allocated");
    int rc = -1;
    unsigned rate = unsigned(w->audioRate.load());
    do {
        if (failed(snd_pcm_hw_params_any(pcm, hw),
                   "cannot initialize capture hardware parameter structure (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "capture hw_params initialized");
        if (failed(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED),
                   "cannot set capture access type (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "capture hw_params access SND_PCM_ACCESS_RW_INTERLEAVED set");
        if (failed(snd_pcm_hw_params_set_format(pcm, hw, snd_pcm_format_t(w->audioFormat.load())),
                   "cannot set capture sample format (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "capture hw_params SND_PCM_FORMAT_S16_LE format set");
        if (failed(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr),
                   "cannot set capture sample rate (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "capture hw_params rate set to %d", int(rate));
        if (failed(snd_pcm_hw_params_set_channels(pcm, hw, unsigned(channels)),
                   "cannot set capture channel count (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "capture hw_params number of channels set to %d", channels);
        if (failed(snd_pcm_hw_params(pcm, hw), "cannot set capture parameters (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "capture hw_params set");
        rc = 0;
    } while (false);
    snd_pcm_hw_params_free(hw);
    if (rc != 0)
        return -1;
    platLog(PLAT_LOG_INFO, "capture hw_params freed");
    if (failed(snd_pcm_prepare(pcm), "cannot prepare capture audio interface for use (%s)"))
        return -1;
    platLog(PLAT_LOG_INFO, "capture audio interface prepared");
    return 0;
}

} // namespace

void* th_leggi(void* arg) {
    Works* w = static_cast<Works*>(arg);
    const char* dev = w->setup ? w->setup->AudioIn : "default";
    int channels = w->setup ? atoi(w->setup->InChannels) : 2;
    // Mono and multi-channel interfaces are read as they are and sent as stereo: the frames and
    // the encoder are stereo.
    if (channels < 1 || channels > 8)
        channels = 2;
    w->inChannels = channels;
    snd_lib_error_set_handler(MyError);
    platSystem("/usr/bin/myamixer");

    int attempts = 0;
    snd_pcm_t* pcm = nullptr;
    int rc = openRetry(&pcm, dev, SND_PCM_STREAM_CAPTURE, &attempts, w, &SetupRecord::EnableRead);
    if (rc < 0) {
        platLog(PLAT_LOG_ERR, "cannot open capture audio device '%s' (%s) after %d/10\"", dev,
                snd_strerror(rc), attempts);
        ExitAUDIOread(w);
        return nullptr;
    }
    w->capturePcm = pcm;
    platLog(PLAT_LOG_INFO, "capture audio interface %s opened", dev);
    if (setupCapture(w, pcm, channels) != 0) {
        ExitAUDIOread(w);
        return nullptr;
    }

    std::vector<int16_t> raw(size_t(kMaxChunkFrames) * size_t(channels));
    std::vector<int16_t> stereo(size_t(kMaxChunkFrames) * 2);
    while (runWhile(w, &SetupRecord::EnableRead)) {
        // One size for the read and the send: a "CF" may change it in between.
        const int frames = audioChunkFrames(w->captureChunkFrames.load());
        snd_pcm_sframes_t r = snd_pcm_readi(pcm, raw.data(), snd_pcm_uframes_t(frames));
        if (r < 0) {
            platLog(PLAT_LOG_ERR, "error reading pcm handler (%s)", snd_strerror(int(r)));
            ExitAUDIOread(w);
            return nullptr;
        }
        const int16_t* chunk = raw.data();
        if (channels != 2) {
            for (int i = 0; i < frames; ++i) {
                const int16_t* f = &raw[size_t(i) * size_t(channels)];
                stereo[size_t(2 * i)] = f[0];
                stereo[size_t(2 * i + 1)] = channels > 1 ? f[1] : f[0];
            }
            chunk = stereo.data();
        }
        sendWebSockAudioFrame(w, chunk, frames);
    }
    if (failed(snd_pcm_drop(pcm), "cannot drop capture pcm handler (%s)") ||
        failed(snd_pcm_drain(pcm), "cannot drain capture pcm handler (%s)")) {
        ExitAUDIOread(w);
        return nullptr;
    }
    platLog(PLAT_LOG_INFO, "capture audio interface closed");
    snd_pcm_close(pcm);
    w->capturePcm = nullptr;
    if (w->setup)
        setSetupFlag(w->setup->EnableRead, '0');
    platErr("th_leggi END\n");
    return nullptr;
}

namespace {

int setupPlayback(Works* w, snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw = nullptr;
    if (failed(snd_pcm_hw_params_malloc(&hw), "cannot allocate playback hardware parameter structure (%s)"))
        return -1;
    platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params allocated");
    unsigned rate = unsigned(w->audioRate.load());
    snd_pcm_uframes_t bufferSize = snd_pcm_uframes_t(w->audioBuffers.load()) * periodsize * 4;
    snd_pcm_uframes_t periodSize = periodsize * 4;
    int rc = -1;
    do {
        if (failed(snd_pcm_hw_params_any(pcm, hw),
                   "cannot initialize playback hardware parameter structure (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params initialized");
        if (failed(snd_pcm_hw_params_set_rate_resample(pcm, hw, 1),
                   "th_scrivi cannot set playback resample to yes (%s)"))
            break;
        if (failed(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED),
                   "th_scrivi cannot set playback access type (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params access SND_PCM_ACCESS_RW_INTERLEAVED set");
        if (failed(snd_pcm_hw_params_set_format(pcm, hw, snd_pcm_format_t(w->audioFormat.load())),
                   "th_scrivi cannot set playback sample format (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params SND_PCM_FORMAT_S16_LE format set ");
        if (failed(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr),
                   "th_scrivi cannot set playback sample rate (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params rate set to %d", int(rate));
        if (failed(snd_pcm_hw_params_set_channels(pcm, hw, 2), "Cannot set playback channel count (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params number of channels set to 2");
        int e = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &bufferSize);
        if (e < 0) {
            platLog(PLAT_LOG_ERR, "th_scrivi Cannot set buffersize %d (%s)", int(bufferSize),
                    snd_strerror(e));
            break;
        }
        e = snd_pcm_hw_params_set_period_size_near(pcm, hw, &periodSize, nullptr);
        if (e < 0) {
            platLog(PLAT_LOG_ERR, "th_scrivi Cannot set periodsize %d (%s)", int(periodSize),
                    snd_strerror(e));
            break;
        }
        if (failed(snd_pcm_hw_params(pcm, hw), "th_scrivi cannot set playback parameters (%s)"))
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params set");
        rc = 0;
    } while (false);
    snd_pcm_hw_params_free(hw);
    if (rc != 0)
        return -1;
    platLog(PLAT_LOG_INFO, "th_scrivi playback hw_params freed");

    snd_pcm_sw_params_t* sw = nullptr;
    if (failed(snd_pcm_sw_params_malloc(&sw),
               "th_scrivi cannot allocate playback software parameter structure (%s)"))
        return -1;
    platLog(PLAT_LOG_INFO, "th_scrivi playback sw_params allocated");
    rc = -1;
    do {
        if (snd_pcm_sw_params_current(pcm, sw) < 0)
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback sw_params current");
        if (snd_pcm_sw_params_set_start_threshold(
                pcm, sw, snd_pcm_uframes_t(w->audioBuffers.load() - 1) * periodsize * 4) < 0) {
            platLog(PLAT_LOG_ERR, "th_scrivi start threshold not successful");
            break;
        }
        platLog(PLAT_LOG_INFO, "th_scrivi start threshold set");
        if (snd_pcm_sw_params_set_avail_min(pcm, sw, periodsize * 4) < 0) {
            platLog(PLAT_LOG_ERR, "th_scrivi avail min not successful");
            break;
        }
        platLog(PLAT_LOG_INFO, "th_scrivi avail min set");
        if (snd_pcm_sw_params(pcm, sw) < 0)
            break;
        platLog(PLAT_LOG_INFO, "th_scrivi playback sw_params set");
        rc = 0;
    } while (false);
    snd_pcm_sw_params_free(sw);
    if (rc == 0)
        platLog(PLAT_LOG_INFO, "th_scrivi playback sw_params freed");
    return rc;
}

bool connectedAndWriting(Works* w) {
    return w->wsConnected.load() && runWhile(w, &SetupRecord::EnableWrite);
}

// Devices without asynchronous notification (plugins, clockless PCMs) are fed from here: the
// same feeding as the callback, whenever the device's descriptors say it can take data.
void pollLoop(Works* w, snd_pcm_t* pcm) {
    int n = snd_pcm_poll_descriptors_count(pcm);
    std::vector<pollfd> fds(size_t(n > 0 ? n : 1));
    n = snd_pcm_poll_descriptors(pcm, fds.data(), unsigned(fds.size()));
    while (connectedAndWriting(w)) {
        int r = poll(fds.data(), nfds_t(n), 10);
        if (r <= 0)
            continue;
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(pcm, fds.data(), unsigned(n), &revents);
        if (revents & (POLLOUT | POLLERR))
            playbackFeed(w, pcm);
    }
}

} // namespace

void* th_scrivi(void* arg) {
    Works* w = static_cast<Works*>(arg);
    for (int i = 0; i < 30 && w->runFlag.load(); ++i)
        platSleepMs(100);
    w->playbackReady = 0;
    w->playRing = ringStorage;
    const char* dev = w->setup ? w->setup->AudioOut : "default";

    while (w->runFlag.load()) {
        if (flagOf(w, &SetupRecord::EnableWrite) != '1') {
            // Remote mode ended: the program closes with it.
            w->runFlag = 0;
            return nullptr;
        }
        int attempts = 0;
        snd_pcm_t* pcm = nullptr;
        int rc = openRetry(&pcm, dev, SND_PCM_STREAM_PLAYBACK, &attempts, w, &SetupRecord::EnableWrite);
        if (rc < 0) {
            platErr("cannot open output audio device %s (%s)\n", dev, snd_strerror(rc));
            platLog(PLAT_LOG_ERR, "th_scrivi cannot open output audio device %s (%s)", dev, snd_strerror(rc));
            ExitAUDIOwrite(w);
            return nullptr;
        }
        w->playbackPcm = pcm;
        platLog(PLAT_LOG_INFO, "output audio interface %s opened", dev);
        if (setupPlayback(w, pcm) != 0) {
            ExitAUDIOwrite(w);
            return nullptr;
        }
        w->playReadPos = 0;
        w->playWriteSlot = 0;
        platSleepMs(2);
        w->playbackReady = 1;

        while (!w->wsConnected.load() && runWhile(w, &SetupRecord::EnableWrite))
            platSleepMs(10);
        while (connectedAndWriting(w)) {
            int e = snd_pcm_prepare(pcm);
            if (e >= 0)
                break;
            platLog(PLAT_LOG_ERR, "th_scrivi cannot prepare output audio interface for use (%s)",
                    snd_strerror(e));
            platSleepMs(1000);
        }
        platLog(PLAT_LOG_INFO, "th_scrivi output audio interface prepared");
        while (!w->playStarted.load() && connectedAndWriting(w))
            platSleepMs(1);

        snd_async_handler_t* handler = nullptr;
        if (w->playStarted.load() && connectedAndWriting(w)) {
            std::vector<int16_t> first(size_t(periodsize) * 4 * 2);
            takePeriods(w, 0, 4, first.data(), false);
            snd_pcm_writei(pcm, first.data(), periodsize * 4);
            int e = snd_async_add_pcm_handler(&handler, pcm, MyRecCallback, w);
            if (e < 0 && e != -ENOSYS) {
                platLog(PLAT_LOG_ERR, "th_scrivi add handler not successful");
                ExitAUDIOwrite(w);
                return nullptr;
            }
            platLog(PLAT_LOG_INFO, "th_scrivi pcm callback set");
            if (e == -ENOSYS)
                handler = nullptr;
            if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING && snd_pcm_start(pcm) < 0) {
                platLog(PLAT_LOG_ERR, "th_scrivi start handler not successful");
                ExitAUDIOwrite(w);
                return nullptr;
            }
            platLog(PLAT_LOG_INFO, "th_scrivi pcm callback started");
            if (handler) {
                while (connectedAndWriting(w))
                    platSleepMs(10);
            } else {
                pollLoop(w, pcm);
            }
        }
        platLog(PLAT_LOG_INFO, "th_scrivi output audio interface to be stopped");
        if (handler)
            snd_async_del_handler(handler);
        // What is still queued is not the next client's audio.
        snd_pcm_drop(pcm);
        int e = snd_pcm_drain(pcm);
        if (e < 0 && e != -EBADFD) {
            platLog(PLAT_LOG_ERR, "th_scrivi cannot drain playback pcm handler (%s)", snd_strerror(e));
            ExitAUDIOwrite(w);
            return nullptr;
        }
        snd_pcm_close(pcm);
        w->playbackPcm = nullptr;
        w->playbackReady = 0;
        platLog(PLAT_LOG_INFO, "th_scrivi output audio interface closed");
    }
    return nullptr;
}
