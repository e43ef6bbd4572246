#include "remote/audio.h"

#include "remote/remote_fixture.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <alsa/asoundlib.h>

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
    ASSERT_EQ(sendWebSockAudioFrame(w.get(), chunk.data()), 0);
    Bytes f = fromServer();
    ASSERT_EQ(f.size(), 1926u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x82, 126, 0x07, 0x82, 'S', 'O'}));

    w->audioCompressCur = 30000;
    ASSERT_EQ(sendWebSockAudioFrame(w.get(), chunk.data()), 0);
    f = fromServer();
    ASSERT_GT(f.size(), 6u);
    size_t n = size_t(f[2]) << 8 | f[3];
    EXPECT_EQ(n + 4, f.size());
    int16_t out[960 * 2];
    EXPECT_EQ(opus_decode(w->opusDecoder, f.data() + 6, int(f.size() - 6), out, 960, 0), 480);

    w->wsConnected = 0;
    EXPECT_EQ(sendWebSockAudioFrame(w.get(), chunk.data()), -1);
    EXPECT_TRUE(fromServer().empty());
}

} // namespace
