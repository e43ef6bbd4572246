/*
 * Checks, byte by byte, the frames the server sends to its client and the status record that
 * travels in one of them. The sender tests call a send function on the fixture's context record,
 * which writes to one end of a socket pair, and read the other end back as the client would. SetUp
 * marks a client as connected, because without one the send functions return -1. One test leaves
 * the client's end unread until frames are refused, then empties it and walks the stream frame by
 * frame.
 */
#include "remote/frames.h"

#include "amplifier/conversions.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "remote/remote_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct FramesTest : ::testing::Test, RemoteFixture {
    void SetUp() override { w->wsConnected = 1; }
};

// A line of 1706 bytes needs three full pieces of 512 and a last one with 170 (1706 - 1536). The
// pieces have the same size on the wire, so the last is filled up with zeros, and the total length
// in its header tells data from filling.
TEST_F(FramesTest, SpectrumLineOf1706BytesGoesOutInFourPieces) {
    Bytes line(1706);
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(sendWebSockSerSpectrFrame(w.get(), line.data(), int(line.size())), 0);
    Bytes out = fromServer();
    ASSERT_EQ(out.size(), 4u * kSpectrumPieceFrame);
    for (uint32_t k = 0; k < 4; ++k) {
        const uint8_t* f = out.data() + k * kSpectrumPieceFrame;
        // 126 announces a 16-bit length, and 0x020A is 522: two tag bytes, eight bytes of numbers
        // and 512 of data. The four bytes before the tag bring a piece to 526.
        EXPECT_EQ(Bytes(f, f + 6), (Bytes{0x82, 126, 0x02, 0x0A, 'S', 'P'}));
        Bytes hdr;
        putBe32(hdr, 1706);
        putBe32(hdr, k * 512);
        EXPECT_EQ(Bytes(f + 6, f + 14), hdr);
        size_t n = k < 3 ? 512 : 170;
        EXPECT_EQ(Bytes(f + 14, f + 14 + n), Bytes(line.begin() + k * 512, line.begin() + k * 512 + n));
        EXPECT_EQ(Bytes(f + 14 + n, f + kSpectrumPieceFrame), Bytes(512 - n, 0)) << "piece " << k;
    }
}

TEST_F(FramesTest, ShortFramesAndTheirLimits) {
    // The text has 14 characters but 13 are passed, so the semicolon must stay behind. Length byte
    // 15 covers tag and text.
    ASSERT_EQ(sendWebSockCatFrame(w.get(), "FA00014074000;", 13), 0);
    Bytes out = fromServer();
    ASSERT_EQ(out.size(), 17u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x82, 15, 'C', 'A'}));
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), bytesOf("FA00014074000"));

    const uint8_t cfg[22] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(sendWebSockCfgFrame(w.get(), cfg, 18), 0);
    out = fromServer();
    ASSERT_EQ(out.size(), 22u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x82, 20, 'C', 'F'}));
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), Bytes(cfg, cfg + 18));

    // A payload whose length byte would reach 126 cannot go in the short form.
    Bytes big(124, 'x');
    // 124 + 2 is 126, the marker of the long form; 123 gives 125 and a frame of 127 bytes. The
    // refused call must send nothing, since the read below finds just the accepted frame.
    EXPECT_EQ(sendWebSockSerParFrame(w.get(), big.data(), 124), -1);
    EXPECT_EQ(sendWebSockSerParFrame(w.get(), big.data(), 123), 0);
    EXPECT_EQ(fromServer().size(), 127u);
}

TEST_F(FramesTest, CatAnswersTooLongForTheShortFormGoLong) {
    // 123 characters still fit the short form; the bridge takes answers of up to 199.
    for (int n : {123, 124, 199}) {
        const std::string answer = std::string(size_t(n - 1), 'x') + ";";
        ASSERT_EQ(sendWebSockCatFrame(w.get(), answer.data(), n), 0) << n;
        Bytes out = fromServer();
        // Two more length bytes from 124 characters on. Even for 199 the length is 201, so the
        // high byte stays 0.
        const size_t head = n < 124 ? 4 : 6;
        ASSERT_EQ(out.size(), head + size_t(n)) << n;
        if (n < 124) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x82, uint8_t(n + 2), 'C', 'A'}));
        } else {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x82, 126, 0, uint8_t(n + 2), 'C', 'A'}));
        }
        EXPECT_EQ(Bytes(out.begin() + long(head), out.end()), bytesOf(answer)) << n;
    }
}

TEST_F(FramesTest, AClientThatDoesNotReadNeverHoldsASenderAndGetsOnlyWholeFrames) {
    int small = 4096;
    // A small send buffer fills soon, so the queue behind the socket comes into use early.
    setsockopt(sock[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char rec[60];
    CreaBufferDiStato(w.get(), rec);
    Bytes line(1706, 5);
    // Status records and spectrum pieces, as the refresh loop and the link send them, until the
    // socket and the queue behind it are full and frames are dropped.
    int accepted = 0, statuses = 0, spectra = 0, dropped = 0;
    // Ends after 50 refusals; the bound of 20000 stops the loop if the queue never refuses.
    for (int i = 0; i < 20000 && dropped < 50; ++i) {
        const bool spectrum = i % 5 == 4;
        const int rc = spectrum ? sendWebSockSerSpectrFrame(w.get(), line.data(), int(line.size()))
                                : sendWebSockStatusFrame(w.get(), rec, kStatusRecordLen);
        if (rc == 0) {
            ++accepted;
            (spectrum ? spectra : statuses)++;
        } else {
            ++dropped;
        }
    }
    ASSERT_GE(dropped, 50) << "the queue never filled";
    EXPECT_GT(w->wsOut.pending.load(), 0);
    // The time passed in lies 2500 ms ahead, which makes the client look stalled without a real
    // wait. Once the queue is empty the result is 0.
    EXPECT_EQ(wsOutService(w.get(), platMonotonicMs() + 2500) > 2000, true) << "the client is behind";

    // The client reads at last: the stream is whole frames one after another, none cut.
    Bytes out;
    // Reading alone does not empty the queue: it makes room in the socket, and wsOutService then
    // moves queued bytes there. What the last call wrote is read after the loop.
    for (int round = 0; round < 200 && (out.empty() || w->wsOut.pending.load() > 0); ++round) {
        Bytes more = drain(sock[1], 20);
        out.insert(out.end(), more.begin(), more.end());
        wsOutService(w.get(), platMonotonicMs());
    }
    Bytes more = drain(sock[1], 20);
    out.insert(out.end(), more.begin(), more.end());
    EXPECT_EQ(w->wsOut.pending.load(), 0);
    EXPECT_EQ(wsOutService(w.get(), platMonotonicMs()), 0);
    int st = 0, sp = 0;
    size_t at = 0;
    while (at + 4 <= out.size()) {
        ASSERT_EQ(out[at], 0x82) << "frame boundary lost at " << at;
        const bool longForm = out[at + 1] == 126;
        // The length field counts what follows it: a spectrum piece takes 4 + 522 = 526 bytes, a
        // status frame 2 + 60 = 62.
        const size_t len = longForm ? 4 + (size_t(out[at + 2]) << 8 | out[at + 3]) : 2 + size_t(out[at + 1]);
        ASSERT_LE(at + len, out.size()) << "a frame was cut";
        const char t0 = char(out[at + (longForm ? 4 : 2)]), t1 = char(out[at + (longForm ? 5 : 3)]);
        st += t0 == 'S' && t1 == 'T';
        sp += t0 == 'S' && t1 == 'P';
        at += len;
    }
    EXPECT_EQ(at, out.size());
    // Equality works both ways: a refused record left no bytes and no accepted one was lost.
    EXPECT_EQ(st, statuses);
    // A spectrum line counts as sent when all its pieces went; a line cut short by the full queue
    // still sent its first pieces.
    EXPECT_GE(sp, 4 * spectra);
}

TEST_F(FramesTest, NothingIsSentWithoutAClientOrWithTheLockHeld) {
    w->wsConnected = 0;
    char rec[60];
    CreaBufferDiStato(w.get(), rec);
    EXPECT_EQ(sendWebSockStatusFrame(w.get(), rec, kStatusRecordLen), -1);
    EXPECT_EQ(sendWebSockCatFrame(w.get(), "X;", 2), -1);
    Bytes line(854, 1);
    EXPECT_EQ(sendWebSockSerSpectrFrame(w.get(), line.data(), 854), -1);
    EXPECT_TRUE(fromServer().empty());

    w->wsConnected = 1;
    pthread_mutex_lock(&wsMutex);
    // The main thread holds the lock while another sends. The join comes before the unlock, so a
    // sender that waited for the lock would hang the test.
    std::thread t([&] { EXPECT_EQ(sendWebSockStatusFrame(w.get(), rec, kStatusRecordLen), -1); });
    t.join();
    pthread_mutex_unlock(&wsMutex);
    EXPECT_EQ(logCount("mutex cannot be locked d"), 1);
    EXPECT_TRUE(fromServer().empty());
    EXPECT_EQ(sendWebSockStatusFrame(w.get(), rec, kStatusRecordLen), 0);
    Bytes st = fromServer();
    // Two header bytes, the tag and 58 record bytes; the semicolon and zero at the end of rec are
    // not sent.
    ASSERT_EQ(st.size(), 62u);
    EXPECT_EQ(Bytes(st.begin(), st.begin() + 4), (Bytes{0x82, 60, 'S', 'T'}));
}

TEST_F(FramesTest, StatusRecordFields) {
    w->bandCount = 2;
    snprintf(w->bandTable[0].name, 8, "%s", "160m");
    w->bandTable[0].fStart = 1800000;
    w->bandTable[0].fStop = 2000000;
    snprintf(w->bandTable[1].name, 8, "%s", "6m");
    w->bandTable[1].fStart = 50000000;
    w->bandTable[1].fStop = 54000000;
    w->freqHz = 2000000; // the upper limit is inside
    w->ModeWorkIdx = 2;
    w->attenuator = 3;
    w->antennaIdx = 1;
    w->ampBypass = 1;
    w->tuneEnabled = 0;
    w->tuneBypass = 1;
    w->tuneRunning = 1;
    w->swr = 1.5f;
    w->fwdPower = 512.25f;
    w->pwrIn = 12.5f;
    w->tempBoard = 41.0f;
    w->tempHeatsink = 43.5f;
    w->tinyVamp = 200;
    w->ampCurrentRaw = 4096.0f;
    w->bankIdx = 7;
    snprintf(w->fwVersion, sizeof w->fwVersion, "%s", "02.10");
    w->errorMute = 0;
    AddErrore(w.get(), 3);
    AddErrore(w.get(), 16);

    char rec[60];
    CreaBufferDiStato(w.get(), rec);
    char volts[8];
    // Running the raw value through the conversion function leaves the field's place and format to
    // be checked, not the scale.
    snprintf(volts, sizeof volts, "%4.1f", double(CalvTensVadcAmp(w.get(), 200)));
    std::string expect = std::string("160m") + "2311B1" + "001.50" + "512.25" + "012.50" + "43.5" +
                         std::string(volts, 4) + "14.1" + "07";
    EXPECT_EQ(std::string(rec, 42), expect);
    EXPECT_EQ(rec[42], 17) << "the newest listed error plus 1";
    EXPECT_STREQ(rec + 43, "01.053 02.10");
    EXPECT_EQ(rec[57], 1);
    EXPECT_EQ(rec[58], ';');
    EXPECT_EQ(rec[59], 0);

    w->freqHz = 2000001;
    w->tuneEnabled = 0x80;
    w->tuneRunning = 0;
    w->fwdPower = 12345.5f; // wider than its field: the next field cuts it
    w->ModeWorkIdx = 5;
    DeleteErrore(w.get(), 3);
    DeleteErrore(w.get(), 16);
    CreaBufferDiStato(w.get(), rec);
    // One hertz above the 160m limit no band matches, which gives dashes. With tuneEnabled set the
    // letter is N, although tuneBypass is still 1.
    EXPECT_EQ(std::string(rec, 10), "----0311N0");
    EXPECT_EQ(std::string(rec + 16, 6), "12345.");
    EXPECT_EQ(std::string(rec + 22, 6), "012.50");
    // Without an error this is the character '0'; with one it was the raw number 16 + 1.
    EXPECT_EQ(rec[42], '0');
    EXPECT_EQ(rec[57], 0);

    w->freqHz = 52000000;
    CreaBufferDiStato(w.get(), rec);
    EXPECT_EQ(std::string(rec, 4), "6m  ") << "short names are padded with blanks";
}

} // namespace
