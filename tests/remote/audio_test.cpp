#include "remote/audio.h"

#include "remote/remote_fixture.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>

namespace {

struct AudioTest : ::testing::Test, RemoteFixture {
    void SetUp() override {
        w->audioCompress = 30000;
        createAudioCodecs(w.get());
        w->playRing = playRingStorage();
        memset(w->playRing, 0, size_t(kPlaySlots) * kMaxChunkFrames * 4);
        setSetupFlag(setup.EnableWrite, '1');
        w->playbackReady = 1;
        params.audioOn = 1;
        w->chunkFrames = 480;
        w->bufferChunks = 10;
        w->playStarted = 0;
        playRingReset(w.get());
    }
    void TearDown() override { destroyAudioCodecs(w.get()); }

    Bytes cf(int32_t bitrate, int32_t compress, int32_t capUs, int32_t playUs, int32_t buffering) {
        Bytes d{0, 0};
        for (int32_t v : {bitrate, compress, capUs, playUs, buffering})
            putBe32(d, uint32_t(v));
        return d;
    }
};

TEST_F(AudioTest, ConfigurationArithmeticAndLimits) {
    Bytes d = cf(16000, 1, 20000, 10000, 12);
    remoteAudioConfig(w.get(), d.data(), int(d.size()));
    EXPECT_EQ(w->captureChunkFrames.load(), 960);
    EXPECT_EQ(w->chunkFrames.load(), 480);
    EXPECT_EQ(w->audioCompressCur.load(), 16000);
    EXPECT_EQ(w->audioCompress.load(), 1);
    EXPECT_EQ(w->bufferChunks.load(), 12);
    EXPECT_EQ(w->bufferChunksChanged.load(), 1);
    opus_int32 rate = 0;
    opus_encoder_ctl(w->opusEncoder, OPUS_GET_BITRATE(&rate));
    EXPECT_EQ(rate, 16000) << "the encoder takes the new bitrate";

    d = cf(0, 0, 2500, 5000, 3);
    remoteAudioConfig(w.get(), d.data(), int(d.size()));
    EXPECT_EQ(w->captureChunkFrames.load(), 120);
    EXPECT_EQ(w->chunkFrames.load(), 240);
    EXPECT_EQ(w->audioCompressCur.load(), 0);

    // Sizes that do not fit the ring or the capture buffer are refused whole.
    for (Bytes bad : {cf(0, 0, 40000, 10000, 10), cf(0, 0, 10000, 0, 10), cf(0, 0, 10000, 10000, 100),
                      cf(0, 0, 10000, 10000, 0)}) {
        remoteAudioConfig(w.get(), bad.data(), int(bad.size()));
        EXPECT_EQ(w->captureChunkFrames.load(), 120);
        EXPECT_EQ(w->chunkFrames.load(), 240);
        EXPECT_EQ(w->bufferChunks.load(), 3);
    }
    EXPECT_EQ(logCount("audio configuration refused"), 4);
}

TEST_F(AudioTest, CodecsAtStartUseTheSettingsBitrate) {
    opus_int32 rate = 0;
    opus_encoder_ctl(w->opusEncoder, OPUS_GET_BITRATE(&rate));
    EXPECT_EQ(rate, 30000);
    EXPECT_EQ(w->audioCompressCur.load(), 30000);
    EXPECT_EQ(logCount("failed to set bitrate"), 0);
}

TEST_F(AudioTest, PrebufferThenPlayAndSilenceForADamagedPacket) {
    // Any non-null handle stands for an open device: the handler only tests it.
    w->playbackPcm = reinterpret_cast<snd_pcm_t*>(1);
    w->audioCompress = 1;
    int16_t pcm[480 * 2];
    for (int i = 0; i < 960; ++i)
        pcm[i] = int16_t(i % 2 ? 3000 : -3000);
    uint8_t packet[1000];
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, nullptr);
    int n = opus_encode(enc, pcm, 480, packet, sizeof packet);
    ASSERT_GT(n, 0);
    for (int k = 1; k <= 10; ++k) {
        remoteAudioChunk(w.get(), packet, n);
        EXPECT_EQ(w->playStarted.load(), 0) << "chunk " << k;
    }
    remoteAudioChunk(w.get(), packet, n);
    EXPECT_EQ(w->playStarted.load(), 1) << "the 11th chunk starts the playback";
    EXPECT_EQ(w->playWriteSlot.load(), 11);
    bool sound = false;
    for (int i = 0; i < 960; ++i)
        sound |= w->playRing[10 * 960 + i] != 0;
    EXPECT_TRUE(sound);

    const uint8_t junk[3] = {0xFF, 0xFF, 0xFF};
    memset(w->playRing + 11 * 960, 0x55, 960 * 2);
    remoteAudioChunk(w.get(), junk, 3);
    for (int i = 0; i < 960; ++i)
        ASSERT_EQ(w->playRing[11 * 960 + i], 0) << "a damaged packet plays as silence";
    opus_encoder_destroy(enc);

    // Nothing is stored while the transceiver's audio is off.
    params.audioOn = -1;
    remoteAudioChunk(w.get(), packet, n);
    EXPECT_EQ(w->playWriteSlot.load(), 12);
    w->playbackPcm = nullptr;
}

TEST_F(AudioTest, ReaderWrapsAndRecentresTheWriter) {
    const int periods = 480 * kPlaySlots / periodsize;
    struct Case {
        int writer;
        int after;
        const char* log;
    } cases[] = {{25, 10, "too much sound 20"}, {4, 10, "sound exausted"}, {12, 12, nullptr}};
    w->playStarted = 1;
    for (const Case& c : cases) {
        w->playReadPos = periods - 2;
        w->playWriteSlot = c.writer;
        playPeriodDone(w.get());
        EXPECT_EQ(w->playWriteSlot.load(), c.writer) << "no check before the wrap";
        playPeriodDone(w.get());
        EXPECT_EQ(w->playReadPos.load(), 0);
        EXPECT_EQ(w->playWriteSlot.load(), c.after) << c.writer;
        if (c.log) {
            EXPECT_EQ(logCount(c.log), 1);
        }
    }
    w->bufferChunksChanged = 1;
    w->playReadPos = periods - 1;
    w->playWriteSlot = 15;
    playPeriodDone(w.get());
    EXPECT_EQ(w->playWriteSlot.load(), 10);
    EXPECT_EQ(w->bufferChunksChanged.load(), 0);

    w->playStarted = 0;
    w->playReadPos = 7;
    playPeriodDone(w.get());
    EXPECT_EQ(w->playReadPos.load(), 0) << "before the start the reader stays at the first period";
}

TEST_F(AudioTest, CapturedChunkGoesOutRawOrCoded) {
    w->wsConnected = 1;
    w->captureChunkFrames = 480;
    w->audioCompressCur = 0;
    std::vector<int16_t> chunk(960, 1000);
    ASSERT_EQ(sendWebSockAudioFrame(w.get(), chunk.data(), w->captureChunkFrames.load()), 0);
    Bytes f = fromServer();
    ASSERT_EQ(f.size(), 1926u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x82, 126, 0x07, 0x82, 'S', 'O'}));

    w->audioCompressCur = 30000;
    ASSERT_EQ(sendWebSockAudioFrame(w.get(), chunk.data(), w->captureChunkFrames.load()), 0);
    f = fromServer();
    ASSERT_GT(f.size(), 6u);
    size_t n = size_t(f[2]) << 8 | f[3];
    EXPECT_EQ(n + 4, f.size());
    int16_t out[960 * 2];
    EXPECT_EQ(opus_decode(w->opusDecoder, f.data() + 6, int(f.size() - 6), out, 960, 0), 480);

    w->wsConnected = 0;
    EXPECT_EQ(sendWebSockAudioFrame(w.get(), chunk.data(), w->captureChunkFrames.load()), -1);
    EXPECT_TRUE(fromServer().empty());
}

// The largest chunk the settings reader lets through, both ways and in both codings, in the
// buffers the program really has: the capture thread's chunk of kMaxChunkFrames frames, the
// ring's storage.
struct LargestChunk : ::testing::Test, RemoteFixture {
    void start(int compress) {
        root.write("/opt/set/setup.txt", "EnableWrite: 1\nAudioCompress: " + std::to_string(compress) +
                                             "\nChunkTime: 1000.000000\nBufferingTime: 100.000000\n");
        readSetup(w.get());
        createAudioCodecs(w.get());
        // What the server sets when a client is accepted.
        w->wsSocket = sock[0];
        w->wsConnected = 1;
        w->playRing = playRingStorage();
        memset(w->playRing, 0, size_t(kPlaySlots) * kMaxChunkFrames * 4);
        w->playbackReady = 1;
        params.audioOn = 1;
        playRingReset(w.get());
    }
    void TearDown() override { destroyAudioCodecs(w.get()); }

    // A 1 kHz tone, as the capture thread and the client's microphone deliver it.
    static std::vector<int16_t> tone(int frames) {
        std::vector<int16_t> s(size_t(std::max(frames, kMaxChunkFrames)) * 2, 0);
        for (int i = 0; i < frames; ++i)
            s[size_t(2 * i)] = s[size_t(2 * i + 1)] = int16_t(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
        return s;
    }
    static bool sound(const int16_t* s, int frames) {
        for (int i = 0; i < frames * 2; ++i)
            if (s[i] != 0)
                return true;
        return false;
    }

    void roundTrip(int compress) {
        start(compress);
        EXPECT_EQ(logCount("ChunkTime: -1000.000000- is outside 1..20, 20 is used"), 1);
        const int frames = w->captureChunkFrames.load();
        ASSERT_EQ(frames, kMaxChunkFrames);
        ASSERT_EQ(w->chunkFrames.load(), kMaxChunkFrames);
        const std::vector<int16_t> in = tone(frames);

        // Capture: the station's chunk reaches the client whole.
        ASSERT_EQ(sendWebSockAudioFrame(w.get(), in.data(), frames), 0);
        Bytes f = fromServer();
        ASSERT_GT(f.size(), 6u);
        EXPECT_EQ(size_t(f[2]) << 8 | f[3], f.size() - 4);
        std::vector<int16_t> heard(size_t(kMaxChunkFrames) * 2);
        if (compress) {
            OpusDecoder* dec = opus_decoder_create(48000, 2, nullptr);
            EXPECT_EQ(opus_decode(dec, f.data() + 6, int(f.size() - 6), heard.data(), kMaxChunkFrames, 0), frames);
            opus_decoder_destroy(dec);
            EXPECT_TRUE(sound(heard.data(), frames));
        } else {
            ASSERT_EQ(f.size(), 6u + size_t(frames) * 4);
            EXPECT_EQ(memcmp(f.data() + 6, in.data(), size_t(frames) * 4), 0);
        }

        // Playback: a lap of the writer round the ring, each chunk in its own slot.
        OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, nullptr);
        auto clientChunk = [&](int chunkFrames) {
            std::vector<int16_t> mic = tone(std::max(chunkFrames, frames));
            Bytes packet(size_t(chunkFrames) * 4);
            if (compress) {
                int n = opus_encode(enc, mic.data(), chunkFrames, packet.data(), int(packet.size()));
                EXPECT_GT(n, 0);
                packet.resize(size_t(std::max(n, 0)));
            } else {
                memcpy(packet.data(), mic.data(), packet.size());
            }
            remoteAudioChunk(w.get(), packet.data(), int(packet.size()));
        };
        for (int k = 0; k < kPlaySlots; ++k) {
            clientChunk(frames);
            ASSERT_EQ(w->playWriteSlot.load(), (k + 1) % kPlaySlots);
            const int16_t* slot = w->playRing + size_t(k) * size_t(frames) * 2;
            if (compress) {
                EXPECT_TRUE(sound(slot, frames)) << "slot " << k;
            } else {
                ASSERT_EQ(memcmp(slot, in.data(), size_t(frames) * 4), 0) << "slot " << k;
            }
        }
        // A packet of 60 ms does not fit a slot: it plays as a chunk of silence.
        if (compress) {
            clientChunk(2880);
            EXPECT_FALSE(sound(w->playRing, frames));
            EXPECT_TRUE(sound(w->playRing + size_t(frames) * 2, frames)) << "the next slot is left alone";
        }
        opus_encoder_destroy(enc);

        // The reader's lap is the ring's storage: one wrap after 200 slots of periods.
        w->playStarted = 1;
        int periods = 0;
        do {
            playPeriodDone(w.get());
            ++periods;
        } while (w->playReadPos.load() != 0 && periods <= 1000000);
        EXPECT_EQ(periods, kPlaySlots * kMaxChunkFrames / periodsize);
    }
};

TEST_F(LargestChunk, RoundTripRaw) {
    roundTrip(0);
}

TEST_F(LargestChunk, RoundTripOpus) {
    roundTrip(30000);
}

} // namespace
