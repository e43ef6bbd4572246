/*
 * Exercises the server's side of a WebSocket connection in the order a client meets it: the HTTP
 * handshake, the frame reader, the passphrase and the message handlers. Requests come from
 * in-memory streams and frames from MemReader, so short reads, interruptions and cut input can be
 * produced at will. The handler tests add RemoteFixture and feed one client frame at a time
 * through wsReadFrame and wsHandleFrame, with one WsConn kept between calls. A passphrase frame
 * has to come first, or the messages after it have no effect. Results are then read from the
 * context record, the pipes, the client's socket and the log.
 */
#include "remote/wsocket.h"

#include "remote/audio.h"
#include "remote/remote_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

namespace {

// A byte buffer read in pieces of at most `piece` bytes; `interrupts` reads fail with EINTR first.
struct MemReader {
    Bytes data;
    size_t pos = 0;
    // Seven bytes per read split even a 12-byte heartbeat frame in two, so a reader that counts on
    // getting all it asked for at once fails here.
    size_t piece = 7;
    int interrupts = 0;
    // Serves as the read callback of WsReader, with ctx carrying the object. Like read(2) it may
    // return less than asked and gives 0 at the end of the data. A simulated interruption returns
    // -1 with EINTR and consumes nothing.
    static ssize_t read(void* ctx, void* buf, size_t n) {
        MemReader* m = static_cast<MemReader*>(ctx);
        if (m->interrupts > 0) {
            --m->interrupts;
            errno = EINTR;
            return -1;
        }
        size_t k = std::min({n, m->piece, m->data.size() - m->pos});
        memcpy(buf, m->data.data() + m->pos, k);
        m->pos += k;
        return ssize_t(k);
    }
};

// Payload byte i is XORed with kMask[i % 4]; four different values make a wrong index show.
const uint8_t kMask[4] = {0x11, 0x22, 0x33, 0x44};

TEST(WsHandshake, AcceptValueOfTheProtocolExample) {
    // The value is a 20-byte SHA-1 digest in base64: 28 characters, plus the terminating zero.
    char out[29];
    wsAcceptValue("dGhlIHNhbXBsZSBub25jZQ==", out);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

struct HandshakeCase {
    const char* name;
    const char* request;
    int result;
    // Compared only when result is 0, so the refused cases leave it empty.
    const char* key;
};

class WsHandshakeLines : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(WsHandshakeLines, CompletesOnlyWithAllSevenLinesAndTheEmptyLine) {
    TempRoot root;
    const HandshakeCase& c = GetParam();
    std::string req = c.request;
    FILE* in = fmemopen(req.data(), req.size(), "r");
    // Preset to a text that no case expects, so a reader that returns 0 without storing the key is
    // caught.
    char key[kWsKeyMax + 1] = "unset";
    EXPECT_EQ(wsReadHandshake(in, key, 0), c.result);
    if (c.result == 0) {
        EXPECT_STREQ(key, c.key);
    }
    fclose(in);
}

// Three of the seven required lines. A case adds the others it wants and the empty line that ends
// the request. The case with the long key cannot use this, because the key is fixed here.
#define REQ_TAIL "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc==\r\nUpgrade: websocket\r\n"
// The first two cases show that the lines may come in any order and may end in a bare line feed.
// The refused ones each break one thing: no protocol line, a Connection line without keep-alive, a
// closing empty line without its line feed, or a key that is too long. The last argument turns the
// names into test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsHandshakeLines,
    ::testing::Values(
        HandshakeCase{"inOrder",
                      "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: chat\r\nConnection: keep-alive, "
                      "Upgrade\r\n" REQ_TAIL "\r\n",
                      0, "abc=="},
        HandshakeCase{"anyOrderBareLf",
                      "Upgrade: websocket\nSec-WebSocket-Key: k2\nConnection: keep-alive, Upgrade\nHost: "
                      "y\nSec-WebSocket-Protocol: chat\nGET /x HTTP/1.1\nSec-WebSocket-Version: 13\n\n",
                      0, "k2"},
        HandshakeCase{"noProtocol",
                      "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n" REQ_TAIL "\r\n", -1,
                      ""},
        HandshakeCase{
            "plainConnectionUpgrade",
            "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: chat\r\nConnection: Upgrade\r\n" REQ_TAIL
            "\r\n",
            -1, ""},
        HandshakeCase{"lastLineWithoutLineFeed",
                      "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: chat\r\nConnection: keep-alive, "
                      "Upgrade\r\n" REQ_TAIL "\r",
                      -1, ""},
        HandshakeCase{"keyTooLong",
                      "GET / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: chat\r\nConnection: keep-alive, "
                      "Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                      "01234567890123456789012345678901234567890123456789012345678901234567890123456789012345"
                      "67890123456789"
                      "\r\nUpgrade: websocket\r\n\r\n",
                      -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsHandshake, ReplyCarriesTheAcceptValueAndTheChatProtocol) {
    TempRoot root;
    char buf[512] = {};
    FILE* out = fmemopen(buf, sizeof buf, "w");
    ASSERT_EQ(wsSendHandshakeReply(out, "dGhlIHNhbXBsZSBub25jZQ=="), 0);
    // Closing flushes the stream; until then the reply may sit in the stream's own buffer and not
    // in buf.
    fclose(out);
    EXPECT_STREQ(
        buf, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
}

// --- frame reader ------------------------------------------------------------------------------

struct FrameCase {
    const char* name;
    Bytes wire;
    // When this is -1 the fields below are not compared.
    int result;
    WsForm form;
    int len;     // bytes of the frame
    int dataLen; // data after the tag (binary) or payload (text)
};

// The announced count n is independent of the fill bytes really present, so a frame can claim more
// than it carries. The count includes the two tag bytes: a complete frame with n = 1020 has 1018
// fill bytes.
Bytes withCount16(uint16_t n, size_t fill) {
    Bytes f{0x82, 126, uint8_t(n >> 8), uint8_t(n), 'S', 'O'};
    f.resize(f.size() + fill, 0x5A);
    return f;
}

class WsFrameReader : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WsFrameReader, ReadsEachLengthFormAndRefusesWhatDoesNotFit) {
    TempRoot root;
    const FrameCase& c = GetParam();
    MemReader m;
    m.data = c.wire;
    WsReader rd{MemReader::read, &m, 0};
    // The buffer sits between two guard areas that must stay untouched.
    std::vector<uint8_t> mem(3 * kWsBufSize, 0xEE);
    // B is the middle third, so a write past either end lands in a guard area as large as the
    // buffer itself.
    uint8_t* B = mem.data() + kWsBufSize;
    WsFrame fr{};
    ASSERT_EQ(wsReadFrame(&rd, B, &fr), c.result);
    // Checked before the result is looked at, because a refused length is where an overrun would
    // most likely come from.
    for (int i = 0; i < kWsBufSize; ++i) {
        ASSERT_EQ(mem[size_t(i)], 0xEE);
        ASSERT_EQ(mem[size_t(2 * kWsBufSize + i)], 0xEE);
    }
    if (c.result != 0)
        return;
    EXPECT_EQ(fr.form, c.form);
    EXPECT_EQ(fr.len, c.len);
    EXPECT_EQ(fr.dataLen, c.dataLen);
    EXPECT_EQ(m.pos, size_t(c.len)) << "the reader takes exactly one frame";
}

// The heartbeat frame takes 12 bytes and another follows directly, so a reader that takes more
// than its own frame leaves pos above 12.
Bytes twoFrames() {
    Bytes f = clientShort("HB", Bytes(8, 1));
    Bytes g = clientShort("ST", bytesOf("TARQFD3"));
    f.insert(f.end(), g.begin(), g.end());
    return f;
}

// The limit follows from the count: 1020 plus four header bytes is 1024, the largest frame
// accepted, and 1021 is refused. A count of 1 cannot hold the two-byte tag. In a text frame the
// count leaves out the four mask bytes, so "secret" has count 6 and a frame of 2 + 4 + 6 = 12
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsFrameReader,
    ::testing::Values(
        FrameCase{"shortBinary", twoFrames(), 0, WS_SHORT, 12, 8},
        FrameCase{"shortBinaryLongest", clientShort("CA", Bytes(123, 'x')), 0, WS_SHORT, 127, 123},
        FrameCase{"shortText", clientText("secret", kMask), 0, WS_SHORT, 12, 6},
        FrameCase{"shortTextEmpty", clientText("", kMask), 0, WS_SHORT, 6, 0},
        FrameCase{"len16", clientLong("SO", Bytes(300, 7)), 0, WS_LEN16, 306, 300},
        FrameCase{"len16FillsTheBuffer", withCount16(1020, 1018), 0, WS_LEN16, 1024, 1018},
        FrameCase{"len16OneTooMany", withCount16(1021, 1019), -1, WS_LEN16, 0, 0},
        FrameCase{"len16Huge", withCount16(0xFFFF, 2000), -1, WS_LEN16, 0, 0},
        FrameCase{"len16NoTag", withCount16(1, 1), -1, WS_LEN16, 0, 0},
        FrameCase{"len32Fits", Bytes{0x82, 127, 0, 0, 0, 6, 'X', 'Y', 1, 2, 3, 4}, 0, WS_LEN32, 10, 4},
        FrameCase{"len32Huge", Bytes{0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 'X', 'Y'}, -1, WS_LEN32, 0, 0},
        FrameCase{"headerCut", Bytes{0x82, 10, 'H'}, -1, WS_SHORT, 0, 0},
        FrameCase{"restCut", Bytes{0x82, 10, 'H', 'B', 1, 2}, -1, WS_SHORT, 0, 0},
        FrameCase{"len16RestCut", withCount16(100, 10), -1, WS_LEN16, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsFrameReaderLogs, OversizedAndCutFramesSayWhy) {
    TempRoot root;
    // Each run has a fresh reader and buffer, but the log belongs to root and grows through the
    // test, so a count also covers the runs before it.
    auto run = [&](Bytes wire, int interrupts = 0) {
        MemReader m;
        m.data = std::move(wire);
        m.interrupts = interrupts;
        WsReader rd{MemReader::read, &m, 0};
        uint8_t B[kWsBufSize];
        WsFrame fr{};
        return wsReadFrame(&rd, B, &fr);
    };
    auto count = [&](const std::string& needle) {
        int n = 0;
        for (const auto& l : root.logLines())
            n += l.find(needle) != std::string::npos;
        return n;
    };
    EXPECT_EQ(run(withCount16(2000, 2000)), -1);
    EXPECT_EQ(count("frame of 2004 bytes does not fit"), 1);
    Bytes text = clientText("abcdef", kMask);
    // Takes away half of the six payload bytes and leaves header and mask whole, which gives the
    // "3 instead of 6" below.
    text.resize(text.size() - 3);
    EXPECT_EQ(run(text), -1);
    EXPECT_EQ(count("wrong message length: is 3 instead of 6"), 1);
    EXPECT_EQ(run(Bytes{0x82, 4}), -1);
    EXPECT_EQ(count("TCP read Error 1a"), 1);
    EXPECT_EQ(count("TCP read Error 2a"), 1);
    // Interrupted header reads are retried, ten times at most.
    EXPECT_EQ(run(clientShort("HB", Bytes(8, 0)), 9), 0);
    // With nine interruptions the tenth attempt still gets data; a tenth interruption uses up the
    // last attempt and the frame is given up.
    EXPECT_EQ(run(clientShort("HB", Bytes(8, 0)), 10), -1);
    EXPECT_EQ(count("TCP read Error 1b count exceeded"), 1);
}

// --- passphrase and handlers ----------------------------------------------------------------------

TEST(WsPassphrase, ConstantTimeComparisonAdmitsOnlyTheStoredText) {
    auto ok = [](const char* stored, const std::string& given) {
        return wsPassphraseOk(stored, reinterpret_cast<const uint8_t*>(given.data()), given.size());
    };
    EXPECT_TRUE(ok("Secret-1", "Secret-1"));
    // The explicit length 13 keeps the zero and the text after it; built from the literal alone,
    // the string would end at the zero.
    EXPECT_TRUE(ok("Secret-1", std::string("Secret-1\0junk", 13))) << "compared as a zero-terminated text";
    EXPECT_FALSE(ok("Secret-1", "Secret-"));
    EXPECT_FALSE(ok("Secret-1", "Secret-12"));
    EXPECT_FALSE(ok("Secret-1", ""));
    EXPECT_FALSE(ok("", "")) << "an empty passphrase admits nobody";
    EXPECT_FALSE(ok("", "anything"));
    // The given text begins with the stored one, so a comparison that stopped at the stored length
    // would accept it.
    EXPECT_FALSE(ok("x", std::string(200, 'x')));
}

struct HandlerTest : ::testing::Test, RemoteFixture {
    uint8_t B[kWsBufSize];
    // Kept between calls of feed, as a connection's state must last from frame to frame. Assigning
    // a new WsConn stands for a new client.
    WsConn conn{0, 0, 0};

    // Reads one client frame from bytes and runs its handler as the server loop does.
    int feed(const Bytes& wire) {
        MemReader m;
        m.data = wire;
        WsReader rd{MemReader::read, &m, 0};
        WsFrame fr{};
        // -2 keeps a frame that could not be read apart from a handler's own -1.
        if (wsReadFrame(&rd, B, &fr) != 0)
            return -2;
        return wsHandleFrame(w.get(), &conn, B, fr);
    }
    // Sends the passphrase as a client would, so that conn and the context record both reach the
    // state the message handlers need. A failed assertion leaves only this helper, not the test
    // that called it.
    void login() {
        snprintf(w->passphrase, sizeof w->passphrase, "%s", "Right-Pass");
        ASSERT_EQ(feed(clientText("Right-Pass", kMask)), 0);
        ASSERT_EQ(w->wsConnected.load(), 1);
    }
};

TEST_F(HandlerTest, PassphraseRightWrongAndEmpty) {
    snprintf(w->passphrase, sizeof w->passphrase, "%s", "Right-Pass");
    // Comes back below, negated, as the -10 in playPrebuffer.
    w->bufferChunks = 10;
    EXPECT_EQ(feed(clientText("Right-Pass", kMask)), 0);
    EXPECT_EQ(w->wsConnected.load(), 1);
    EXPECT_EQ(w->playPrebuffer.load(), -10) << "the playback ring starts over for the new client";
    EXPECT_EQ(logCount("Receiving data"), 1);
    EXPECT_EQ(feed(clientText("ignored later", kMask)), 0) << "later text frames are ignored";

    // Without a fresh WsConn the next text frame would count as a later one and be ignored instead
    // of checked.
    conn = WsConn{0, 0, 0};
    w->wsConnected = 0;
    EXPECT_EQ(feed(clientText("Wrong-Pass", kMask)), -1);
    EXPECT_EQ(conn.wrongPass, 1);
    EXPECT_EQ(w->wsConnected.load(), 0);
    EXPECT_EQ(w->wsSocket.load(), 0);

    conn = WsConn{0, 0, 0};
    // Stored and given text are now both empty and would compare as equal; the login must fail all
    // the same.
    w->passphrase[0] = 0;
    EXPECT_EQ(feed(clientText("", kMask)), -1);
    EXPECT_EQ(w->wsConnected.load(), 0);
    // Neither the accepted nor the refused passphrase may appear in the log.
    for (const auto& l : root.logLines()) {
        EXPECT_EQ(l.find("Right-Pass"), std::string::npos) << l;
        EXPECT_EQ(l.find("Wrong-Pass"), std::string::npos) << l;
    }
}

// The messages sent here would otherwise change remoteCmd, write to a port or be answered. Each
// must return 0, which keeps the connection up, and leave no trace. The number of log lines is
// compared as well, so a peer that has not logged in cannot make the log grow.
TEST_F(HandlerTest, FramesBeforeThePassphraseDoNothingAndLogNothing) {
    snprintf(w->remoteCmd, sizeof w->remoteCmd, "%s", "before");
    const size_t linesBefore = root.logLines().size();
    EXPECT_EQ(feed(clientShort("ST", bytesOf("TARQFD5"))), 0);
    EXPECT_EQ(feed(clientShort("CA", bytesOf("FA;"))), 0);
    EXPECT_EQ(feed(clientShort("PA", Bytes{1, 2})), 0);
    EXPECT_EQ(feed(clientShort("HB", Bytes(8, 9))), 0);
    EXPECT_EQ(feed(clientLong("SO", Bytes(40, 1))), 0);
    // Frame kinds no client sends, each with another first byte (room for a text frame's mask).
    for (int first = 0x83; first < 0x100; first += 7)
        EXPECT_EQ(feed(Bytes{uint8_t(first), 2, 'P', 'O', 0, 0, 0, 0}), 0) << first;
    EXPECT_EQ(feed(Bytes{0x82, 127, 0, 0, 0, 4, 'S', 'O', 0, 0}), 0);
    EXPECT_STREQ(w->remoteCmd, "before");
    EXPECT_TRUE(onCat().empty());
    EXPECT_TRUE(onSer().empty());
    EXPECT_TRUE(fromServer().empty());
    EXPECT_EQ(root.logLines().size(), linesBefore) << ::testing::PrintToString(root.logLines());
}

TEST_F(HandlerTest, PeerBytesInTheLogAreAShortPrintableExcerpt) {
    login();
    Bytes pa{'P', 'A', 0x00, 0x1B, '[', '2', 'J', 0xFF};
    pa.resize(100, 'z');
    // clientShort adds the tag itself, so the two tag bytes at the start of pa are left out.
    EXPECT_EQ(feed(clientShort("PA", Bytes(pa.begin() + 2, pa.end()))), 0);
    const std::vector<std::string> lines = root.logLines();
    bool seen = false;
    for (const auto& l : lines) {
        if (l.find("S BUFFER WEB SERVER") == std::string::npos)
            continue;
        seen = true;
        // Bytes that cannot be printed appear as hex escapes: 0x1B becomes the four characters
        // \x1b, so a control sequence from the peer cannot act on a terminal that shows the log.
        EXPECT_NE(l.find("PA\\x00\\x1b[2J\\xffzzz"), std::string::npos) << l;
        EXPECT_NE(l.find("..."), std::string::npos) << l;
        EXPECT_LT(l.size(), 160u) << l;
        for (unsigned char c : l)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
    }
    // Without this the test would pass when no excerpt was logged at all.
    EXPECT_TRUE(seen);
}

TEST_F(HandlerTest, EachMessageReachesItsPort) {
    login();
    EXPECT_EQ(feed(clientShort("CA", bytesOf("FA00014074000;"))), 0);
    EXPECT_EQ(onCat(), bytesOf("FA00014074000;"));
    EXPECT_EQ(feed(clientShort("CA", bytesOf("XX;FA;"))), 0);
    EXPECT_TRUE(onCat().empty()) << "XX; marks a message that is not forwarded";

    EXPECT_EQ(feed(clientShort("SC", Bytes{1, 2, 3})), 0);
    EXPECT_EQ(onSer(), (Bytes{1, 2, 3}));
    EXPECT_EQ(feed(clientShort("PA", Bytes{4, 5})), 0);
    EXPECT_EQ(onSer(), (Bytes{4, 5}));

    EXPECT_EQ(feed(clientShort("ST", bytesOf("TARQFD7"))), 0);
    EXPECT_STREQ(w->remoteCmd, "TARQFD7");
    EXPECT_EQ(w->divide.load(), 7);

    // Nine bytes of data: seconds and microseconds, each as a big-endian 32-bit number, then the
    // key character.
    Bytes cw;
    putBe32(cw, 1700000000);
    putBe32(cw, 250000);
    cw.push_back('T');
    // Starting at the last slot, the event is stored there and the index goes back to 0.
    w->cwWrite = kCwRingSize - 1;
    EXPECT_EQ(feed(clientShort("CW", cw)), 0);
    EXPECT_EQ(w->cwWrite.load(), 0) << "the ring wraps";
    // The local variable cw hides the fixture's ring of the same name, hence this->.
    EXPECT_EQ(this->cw[kCwRingSize - 1].clientSec, 1700000000);
    EXPECT_EQ(this->cw[kCwRingSize - 1].clientUsec, 250000);
    EXPECT_EQ(this->cw[kCwRingSize - 1].key, 'T');
    EXPECT_GT(this->cw[kCwRingSize - 1].localSec, 1700000000);

    EXPECT_EQ(feed(clientShort("HB", bytesOf("12345678extra"))), 0);
    Bytes hb = fromServer();
    ASSERT_EQ(hb.size(), 20u);
    EXPECT_EQ(Bytes(hb.begin(), hb.begin() + 4), (Bytes{0x82, 18, 'H', 'B'}));
    // The 18 counted bytes are the tag, eight bytes not checked here and the first eight of the
    // request; "extra" is not echoed.
    EXPECT_EQ(Bytes(hb.begin() + 12, hb.end()), bytesOf("12345678"));

    EXPECT_EQ(feed(clientLong("SP", Bytes(20, 0))), 0);
    EXPECT_EQ(feed(Bytes{0x8A, 2, 'P', 'O'}), 0);
    // After the login an unknown frame kind is logged, where before it passed in silence; the
    // result is 0 either way.
    EXPECT_EQ(logCount("wrong message type: 8a"), 1) << "the connection stays";
    EXPECT_EQ(feed(Bytes{0x82, 127, 0, 0, 0, 4, 'S', 'O', 0, 0}), 0);
    EXPECT_EQ(logCount("wrong message type: 82"), 1);
}

TEST_F(HandlerTest, PortWriteErrors) {
    login();
    // With no read end left, writing to the pipe fails with EPIPE, since the fixture ignores
    // SIGPIPE.
    close(ser[0]);
    // Keeps the fixture's destructor from closing the number again, when it might already belong
    // to another descriptor.
    ser[0] = -1;
    EXPECT_EQ(feed(clientShort("SC", Bytes{1})), -1);
    EXPECT_EQ(logCount("TCP read Error 7a"), 1);
    EXPECT_EQ(feed(clientShort("PA", Bytes{1})), -1);
    EXPECT_EQ(logCount("TCP read Error 8a"), 1);
    close(cat[0]);
    cat[0] = -1;
    EXPECT_EQ(feed(clientShort("CA", bytesOf("FA;"))), 0) << "a CAT write error leaves the connection up";
    // Two, because the failed SC write above logged the same text.
    EXPECT_EQ(logCount("TCP read Error 7a"), 2);
    // and ends the CAT bridge, which closes its port
    EXPECT_EQ(w->catFD.load(), -1);
    EXPECT_EQ(w->remoteRestart.load(), 1);
    cat[1] = -1;
}

TEST_F(HandlerTest, ConnectionEndPutsTheTransceiverBackToReceive) {
    login();
    // The result tells whether the server may go on: 0 when the CAT port took the receive command,
    // -1 when writing it failed.
    EXPECT_EQ(wsConnectionEnd(w.get()), 0);
    EXPECT_EQ(onCat(), bytesOf("RX;"));
    EXPECT_EQ(w->wsConnected.load(), 0);
    close(cat[0]);
    cat[0] = -1;
    // The receive command is tried again although wsConnected is already 0, which is how this
    // second call meets the closed pipe.
    EXPECT_EQ(wsConnectionEnd(w.get()), -1) << "the server ends when the CAT port is gone";
    EXPECT_EQ(logCount("TCP CAT RX error"), 1);
    EXPECT_EQ(w->catFD.load(), -1) << "and so does the CAT bridge";
    cat[1] = -1;
}

} // namespace
