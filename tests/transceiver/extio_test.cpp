/*
 * Checks the decoding of what the transceiver sends in three layers: the length digits of a block
 * head, the parameter block, and the spectrum line. The decoding tests build a block with
 * fullBlock, change single bytes, and pass the record from one decode into the next where the
 * earlier state matters. The link tests run Serial on its own thread against the other end of a
 * pseudo-terminal and wrap the same blocks with frame. That thread and the test share one Works
 * record, so results are awaited with eventually rather than read straight after a send.
 */
#include "transceiver/extio.h"

#include "core/records.h"
#include "core/works.h"
#include "errors/errors.h"
#include "settings/setup.h"
#include "transceiver/pty_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Hexadecimal nibbles, most significant first, as the transceiver sends them (0x30 + value).
Bytes nibbles(uint32_t v, int count) {
    // Digits above 9 run on through ':' to '?' and never become letters: nibbles(0x258, 3) gives
    // 0x32 0x35 0x38, while 14200000 (0x00D8ACC0) gives "00=8:<<0". Digits beyond count are lost
    // without notice.
    Bytes out;
    for (int i = count - 1; i >= 0; --i)
        out.push_back(uint8_t(0x30 + ((v >> (4 * i)) & 15)));
    return out;
}

// A complete parameter block of 31 bytes on VFO A, every optional field present.
Bytes fullBlock(uint32_t freq = 14200000) {
    // Byte 0 is the header, 1 to 8 the frequency, 23 to 25 the mode offset and 26 to 30 the shift.
    // Tests overwrite bytes by these positions, so a change of layout here reaches nearly all of
    // them.
    Bytes b(31);
    // Bit 6 alone: VFO A is active and the frequency belongs to it. Tests add 0x20 for VFO B
    // active, 0x10 for a frequency of VFO B and 0x01 for a memory channel.
    b[0] = 0x40;
    Bytes f = nibbles(freq, 8);
    std::copy(f.begin(), f.end(), b.begin() + 1);
    b[9] = 0x80 | 0x10 | 6;             // flag9b4, mode 6
    b[10] = 0x40 | 0x08 | 0x02 | 0x01;  // volume select 0, signs of bits 3 and 1, audio on
    b[11] = 0x40 | 0x20 | 0x10 | 7;     // antenna input, PTT out, squelch 7
    b[12] = 0x80 | (9 << 3) | 0x04 | 2; // level12b 9, flag12b2, level12a 2
    b[13] = 0x40 | 0x20 | 5;            // flag13b5, level13 5
    b[14] = 0x30 | 4;                   // NR 4
    b[15] = 0x30 | 3;                   // NB 3
    // The decoded filter values are one above what is sent: 0x11, 2, 0x0E, 5 and 3 become 0x12, 3,
    // 15, 6 and 4. The last byte carries two of them.
    b[16] = 0x60 | 0x11, b[17] = 0x60 | 0x02, b[18] = 0x30 | 0x0E, b[19] = 0x60 | (5 << 2) | 3;
    b[20] = 0x40 | 0x10 | 0x08 | (2 << 1) | 1; // ATT, LP, AN 2, bit 0
    // The level travels with 211 added, so 228 decodes to 17.
    b[21] = 211 + 17;
    b[22] = 0x80 | 33;           // volume 33 (bit 7 ignored)
    Bytes o = nibbles(0x258, 3); // 600 Hz
    std::copy(o.begin(), o.end(), b.begin() + 23);
    Bytes s = nibbles(0x00123, 5);
    std::copy(s.begin(), s.end(), b.begin() + 26);
    return b;
}

// Works on a copy of start, so a test can keep the earlier record and compare. With first set,
// controls that are off get start values; without it they depend on the record passed in. No Works
// is given, so only the record can change.
ExtIoParams decoded(const Bytes& b, bool first = true, ExtIoParams start = {}) {
    ExtIoParams p = start;
    decodeParameters(&p, first, int(b.size()), b.data(), nullptr);
    return p;
}

TEST(ExtIoLength, DigitsLeastSignificantFirst) {
    struct Case {
        const char* digits;
        int length;
        const char* text;
    } cases[] = {
        {"0040", 1024, "0400"},  {"?100", 0x1F, "001F"}, {"0000", 0, "0000"}, {"<;00", 188, "00BC"},
        {"?>60", 0x6EF, "06EF"}, {"????", 1999, "FFFF"}, {"1000", 1, "0001"},
    };
    for (auto& c : cases) {
        char text[5];
        EXPECT_EQ(extIoLength(reinterpret_cast<const uint8_t*>(c.digits), text), c.length) << c.digits;
        EXPECT_STREQ(text, c.text);
    }
    // Bytes that are no digits at all give no length.
    EXPECT_EQ(extIoLength(reinterpret_cast<const uint8_t*>("0@00"), nullptr), -1);
    // '@' is 0x40, one past the highest digit '?', and a space lies below '0', so both ends of the
    // digit range are tried. The result is -1 because 0 is a valid length. The text pointer may be
    // null.
    EXPECT_EQ(extIoLength(reinterpret_cast<const uint8_t*>("0 00"), nullptr), -1);
}

TEST(ExtIoLength, OversizedLengthIsCutAndLogged) {
    TempRoot root;
    // The caller gets the cut length, while the log line shows the 65535 that was sent.
    EXPECT_EQ(extIoLength(reinterpret_cast<const uint8_t*>("????"), nullptr), 1999);
    EXPECT_TRUE(logHas(root, "----------> 3SERIAL : ERROR dataLength 65535   FFFF!!!!!!"));
}

TEST(ExtIoParameters, EveryFieldOfACompleteBlock) {
    ExtIoParams p = decoded(fullBlock());
    EXPECT_EQ(p.hdrFlag6, 1);
    EXPECT_EQ(p.vfoBActive, 0);
    EXPECT_EQ(p.freqIsVfoB, 0);
    EXPECT_EQ(p.memMode, 0);
    EXPECT_EQ(p.mode2, 0);
    EXPECT_EQ(p.blockFreqHz, 14200000);
    EXPECT_EQ(p.vfoAFreqHz, 14200000);
    EXPECT_EQ(p.curFreqHz, 14200000);
    EXPECT_EQ(p.rxFreqHz, 14200000);
    // The record started out zeroed, so there is no earlier frequency yet; the next block moves
    // the present one here.
    EXPECT_EQ(p.prevRxFreqHz, 0);
    EXPECT_EQ(p.bixTx, 0);
    EXPECT_EQ(p.flag9b4, 1);
    EXPECT_EQ(p.modeCode, 6);
    EXPECT_EQ(p.modeVfoA, 6);
    EXPECT_EQ(p.modeCur, 6);
    EXPECT_EQ(p.volumeSel, 0);
    // A set sign bit decodes to -1 and a clear one to 1, never to 0. Byte 10 has bits 3 and 1 set
    // and bit 2 clear.
    EXPECT_EQ(p.sign10b3, -1);
    EXPECT_EQ(p.sign10b2, 1);
    EXPECT_EQ(p.sign10b1, -1);
    EXPECT_EQ(p.audioOn, 1);
    EXPECT_EQ(p.squelch, 7);
    EXPECT_EQ(p.antIn, 1);
    EXPECT_EQ(p.pttOut, 1);
    EXPECT_EQ(p.flag12b2, 1);
    EXPECT_EQ(p.level12a, 2);
    EXPECT_EQ(p.level12b, 9);
    EXPECT_EQ(p.flag13b5, 1);
    EXPECT_EQ(p.flag13b4, 0);
    EXPECT_EQ(p.level13, 5);
    EXPECT_EQ(p.filterSel, 5 + 5);
    EXPECT_EQ(p.nrLevel, 4);
    EXPECT_EQ(p.nbLevel, 3);
    EXPECT_EQ(p.filt1, 0x12);
    EXPECT_EQ(p.filt2, 3);
    EXPECT_EQ(p.filt3, 15);
    EXPECT_EQ(p.filt4, 6);
    EXPECT_EQ(p.filt5, 4);
    EXPECT_EQ(p.attOn, 1);
    EXPECT_EQ(p.lpOn, 1);
    EXPECT_EQ(p.anLevel, 2);
    EXPECT_EQ(p.flag20b0, 1);
    EXPECT_EQ(p.level21, 17);
    EXPECT_EQ(p.volume, 33);
    EXPECT_EQ(p.modeOffsetHz, 600);
    EXPECT_EQ(p.shiftHz, 0x123);
}

TEST(ExtIoParameters, FieldsWhoseMarkerBitsAreWrongKeepTheirValues) {
    ExtIoParams before = decoded(fullBlock());
    struct Case {
        int byte;
        uint8_t value;
        int32_t ExtIoParams::*field;
    } cases[] = {
        {9, 0x46, &ExtIoParams::modeCur},  {10, 0x80 | 0x01, &ExtIoParams::sign10b3},
        {11, 0x81, &ExtIoParams::squelch}, {12, 0x09, &ExtIoParams::level12a},
        {13, 0x05, &ExtIoParams::level13}, {14, 0x29, &ExtIoParams::nrLevel},
        {15, 0x49, &ExtIoParams::nbLevel}, {16, 0x21, &ExtIoParams::filt1},
        {18, 0x61, &ExtIoParams::filt1},   {20, 0x81, &ExtIoParams::anLevel},
    };
    for (auto& c : cases) {
        Bytes b = fullBlock();
        b[size_t(c.byte)] = c.value;
        // Each byte lacks the marker its field needs, and with first false the field must stay as
        // it was. Byte 11 as 0x81, for instance, has no bit 6; if it were taken all the same,
        // squelch would become 1 instead of 7.
        ExtIoParams after = decoded(b, false, before);
        EXPECT_EQ(after.*c.field, before.*c.field) << "byte " << c.byte;
    }
}

TEST(ExtIoParameters, ABlockWithAFrequencyOutsideEveryBandChangesNothing) {
    const ExtIoParams before = decoded(fullBlock(7100000));
    // The accepted range is 1 to 100000000 Hz with both ends included. The two largest values
    // would be negative as int32_t, so a check of the upper limit on a signed number alone would
    // let them through.
    struct Case {
        uint32_t hz;
        bool taken;
    } cases[] = {
        {0, false}, {100000001, false}, {0x80000000u, false}, {0xFFFFFFFFu, false},
        {100000000, true}, {1, true}, {1800000, true},
    };
    for (auto& c : cases) {
        Bytes b = fullBlock(c.hz);
        b[9] = 0x80 | 0x40 | 2; // transmitting in mode 2: only with the block
        const ExtIoParams after = decoded(b, false, before);
        if (c.taken) {
            EXPECT_EQ(after.curFreqHz, int32_t(c.hz)) << c.hz;
            EXPECT_EQ(after.bixTx, 1) << c.hz;
        } else {
            // The whole record is compared, so a mode or transmit flag taken from a refused block
            // fails here even though the frequency was kept.
            EXPECT_EQ(memcmp(&after, &before, sizeof after), 0) << c.hz;
        }
    }
}

TEST(ExtIoParameters, ShortBlocksUpdateOnlyWhatTheyReach) {
    ExtIoParams p = decoded(fullBlock());
    Bytes b = fullBlock(7100000);
    b[9] = 0x80 | 0x40 | 2; // transmitting in mode 2: must not be seen
    // Nine bytes are the header and all eight frequency digits: the frequency can be taken, but
    // byte 9 with the mode and transmit flag is out of reach.
    b.resize(9);
    p = decoded(b, false, p);
    EXPECT_EQ(p.curFreqHz, 7100000);
    EXPECT_EQ(p.prevRxFreqHz, 14200000);
    EXPECT_EQ(p.bixTx, 0);
    EXPECT_EQ(p.modeCur, 6);
    EXPECT_EQ(p.squelch, 7);
    // Shorter still: the frequency is left alone too.
    b.resize(5);
    // Only four of the eight digits are left, and a part of a frequency must not be used.
    p = decoded(b, false, p);
    EXPECT_EQ(p.curFreqHz, 7100000);
}

TEST(ExtIoParameters, VfoMemoryAndTransmitSlots) {
    Bytes a = fullBlock(14200000);
    ExtIoParams p = decoded(a);
    Bytes b = fullBlock(3600000);
    // Bit 4 chooses the slot that the frequency and mode are stored in, bit 5 the slot the current
    // values are read from. With bit 4 alone, slot B is filled while curFreqHz and modeCur stay
    // with A.
    b[0] = 0x40 | 0x10; // frequency of VFO B, VFO A still active
    b[9] = 0x80 | 1;
    p = decoded(b, false, p);
    EXPECT_EQ(p.vfoBFreqHz, 3600000);
    EXPECT_EQ(p.curFreqHz, 14200000);
    EXPECT_EQ(p.modeVfoB, 1);
    EXPECT_EQ(p.modeCur, 6);
    b[0] = 0x40 | 0x20 | 0x10; // VFO B active
    p = decoded(b, false, p);
    EXPECT_EQ(p.curFreqHz, 3600000);
    EXPECT_EQ(p.modeCur, 1);
    // Split: VFO A receives, the transmission is on VFO B.
    a[9] = 0x80 | 0x20 | 6;
    p = decoded(a, false, p);
    p.vfoBActive = 0;
    a[0] = 0x40;
    p = decoded(a, false, p);
    // In split, curFreqHz comes from slot B as the earlier blocks left it, because this block
    // carries only the frequency of VFO A.
    EXPECT_EQ(p.rxFreqHz, 14200000);
    EXPECT_EQ(p.curFreqHz, 3600000);
    // A memory channel.
    Bytes m = fullBlock(10125000);
    // The channel has a slot of its own, so going to memory does not overwrite VFO A. Bits 2 and 3
    // are mode2, here 3.
    m[0] = 0x40 | 0x01 | 0x0C;
    p = decoded(m, false, p);
    EXPECT_EQ(p.memFreqHz, 10125000);
    EXPECT_EQ(p.curFreqHz, 10125000);
    EXPECT_EQ(p.vfoAFreqHz, 14200000);
    EXPECT_EQ(p.mode2, 3);
}

TEST(ExtIoParameters, LevelRuleKeepsTheSettingWhileAControlIsOff) {
    Bytes b = fullBlock();
    ExtIoParams p = decoded(b);
    // Every level and flag off.
    Bytes off = b;
    // The marker bits stay set in these bytes, otherwise the fields would be skipped instead of
    // being read as off.
    off[11] = 0x40;
    off[12] = 0x80;
    off[13] = 0x40;
    off[14] = 0x30;
    off[15] = 0x30;
    off[20] = 0x40;
    off[22] = 0;
    // Off is stored as the last level negated. The second pass makes sure a value that is already
    // negative is not negated again, which would turn -7 back into 7 and show the control as on.
    for (int pass = 0; pass < 2; ++pass) {
        p = decoded(off, false, p);
        EXPECT_EQ(p.squelch, -7);
        EXPECT_EQ(p.level12a, -2);
        EXPECT_EQ(p.level12b, -9);
        EXPECT_EQ(p.level13, -5);
        EXPECT_EQ(p.nrLevel, -4);
        EXPECT_EQ(p.nbLevel, -3);
        EXPECT_EQ(p.attOn, -1);
        EXPECT_EQ(p.lpOn, -1);
        EXPECT_EQ(p.anLevel, -2);
        EXPECT_EQ(p.flag20b0, -1);
        EXPECT_EQ(p.volume, -33);
    }
    // Off from the very first block: the start values.
    ExtIoParams q = decoded(off);
    // With no earlier level to negate, each field has a fixed start value, and these differ: -1
    // for some, 0 for others, and a positive 50 for the volume.
    EXPECT_EQ(q.squelch, -1);
    EXPECT_EQ(q.nrLevel, -1);
    EXPECT_EQ(q.nbLevel, -1);
    EXPECT_EQ(q.attOn, -1);
    EXPECT_EQ(q.lpOn, -1);
    EXPECT_EQ(q.anLevel, -1);
    EXPECT_EQ(q.level12a, 0);
    EXPECT_EQ(q.level12b, 0);
    EXPECT_EQ(q.level13, 0);
    EXPECT_EQ(q.volume, 50);
    // Bits 4 and 5 of byte 10 select which volume byte 22 belongs to: 0 is volume, 1 volumeAux and
    // 2 volumeSide. The last has its own start value of 5.
    off[10] = 0x40 | 0x10 | 1;
    EXPECT_EQ(decoded(off).volumeAux, 50);
    off[10] = 0x40 | 0x20 | 1;
    EXPECT_EQ(decoded(off).volumeSide, 5);
    // And back on.
    p = decoded(b, false, p);
    EXPECT_EQ(p.squelch, 7);
    EXPECT_EQ(p.volume, 33);
}

TEST(ExtIoParameters, SignedShift) {
    // Five digits form a 20-bit two's complement number: 0x7FFFF is 524287, 0x80000 is -524288 and
    // 0xFFFE0 is -32. The first three rows leave out the 0x30, as only the low four bits of a
    // digit count.
    struct Case {
        uint8_t d[5];
        int32_t shift;
    } cases[] = {
        {{0x0F, 0x0F, 0x0F, 0x0F, 0x0F}, -1},      {{0x07, 0x0F, 0x0F, 0x0F, 0x0F}, 524287},
        {{0x08, 0x00, 0x00, 0x00, 0x00}, -524288}, {{'0', '0', '1', '0', '0'}, 256},
        {{'?', '?', '?', '>', '0'}, -32},
    };
    for (auto& c : cases) {
        Bytes b = fullBlock();
        std::copy(c.d, c.d + 5, b.begin() + 26);
        EXPECT_EQ(decoded(b).shiftHz, c.shift);
    }
}

TEST(ExtIoParameters, AudioOffRestartsThePlaybackRing) {
    auto w = std::make_unique<Works>();
    w->bufferChunks = 6;
    w->playWriteSlot = 3;
    w->playReadPos = 100;
    w->playStarted = 1;
    Bytes b = fullBlock();
    ExtIoParams p{};
    decodeParameters(&p, true, int(b.size()), b.data(), w.get());
    EXPECT_EQ(w->playStarted.load(), 1);
    // Bit 6 stays as the marker and bit 0 is cleared, so this is a real audio off. Both positions
    // and the started flag must then return to zero, and the prebuffer count becomes minus
    // bufferChunks, here -6.
    b[10] = 0x40;
    decodeParameters(&p, false, int(b.size()), b.data(), w.get());
    EXPECT_EQ(p.audioOn, -1);
    EXPECT_EQ(w->playPrebuffer.load(), -6);
    EXPECT_EQ(w->playWriteSlot.load(), 0);
    EXPECT_EQ(w->playReadPos.load(), 0);
    EXPECT_EQ(w->playStarted.load(), 0);
}

TEST(ExtIoSpectrum, RemoteLineStartsAtTheModeOffset) {
    // The expected starts fit 85 + Hz / 187.5, cut to whole points. Mode 6 adds the offset (85 +
    // 3.2 gives 88), mode 4 subtracts it (81) and mode 2 ignores it. A negative start wraps by
    // 1024: -20000 Hz gives -21.7 and so 1002. A start past 1024 is returned as it is.
    struct Case {
        int mode, offset, shift, start;
    } cases[] = {
        {6, 600, 0, 88},      {4, 600, 0, 81},      {2, 600, 0, 85},    {2, 0, 1000, 90},
        {2, 0, -20000, 1002}, {2, 0, 200000, 1151}, {2, 0, -400000, 0},
    };
    for (auto& c : cases) {
        ExtIoParams p{};
        p.modeCur = c.mode, p.modeOffsetHz = c.offset, p.shiftHz = c.shift;
        int s = remoteLineStart(&p);
        // The 0 in this row is not an expected result; so far below the line only a start that is
        // a valid index is required.
        if (c.shift == -400000) {
            EXPECT_GE(s, 0);
            EXPECT_LT(s, 1024);
        } else {
            EXPECT_EQ(s, c.start) << c.mode << " " << c.offset << " " << c.shift;
        }
    }
    uint8_t payload[1024], out[1024];
    // Neighbouring bytes differ and the pattern repeats only after 256 points, so a rotation by a
    // wrong amount shows up.
    for (int i = 0; i < 1024; ++i)
        payload[i] = uint8_t(i * 7);
    ExtIoParams p{};
    p.modeCur = 6, p.modeOffsetHz = 600;
    EXPECT_EQ(remoteSpectrumLine(&p, payload, 1024, out), 854);
    // With a start of 88, point 935 is the last byte of the payload and 936 the first after the
    // wrap.
    for (int k : {0, 1, 935, 936, 1023})
        EXPECT_EQ(out[k], payload[(88 + k) % 1024]) << k;
    p.shiftHz = 200000; // past the panorama: not rotated
    remoteSpectrumLine(&p, payload, 1024, out);
    EXPECT_EQ(0, memcmp(out, payload, 1024));
    EXPECT_EQ(remoteSpectrumLine(&p, payload, 100, out), 0);
    // A length above 1024 still gives one line. The array holds only 1024 bytes, so nothing may be
    // read beyond them whatever the length says.
    EXPECT_EQ(remoteSpectrumLine(&p, payload, 1999, out), 854);
}

// --- the link thread against the transceiver's end of a pseudo-terminal -------------------------

Bytes frame(uint8_t type, const Bytes& payload) {
    // The head is six bytes: the type, the type again as a digit, and four length digits, least
    // significant first. A parameter block of 31 bytes (0x1F) has "?100", a spectrum line of 1024
    // has "0040".
    Bytes out{type, uint8_t('0' + type)};
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(0x30 + ((payload.size() >> (4 * i)) & 15)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string text(const Bytes& b) {
    // Built from the range, because blocks contain zero bytes at which a C string would end.
    return std::string(b.begin(), b.end());
}

// The link thread works through pointers in Works to the members of this fixture, so it must have
// ended before they are destroyed.
struct ExtIoLinkTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    ExtIoParams params{};
    pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;
    float spectrum[kSpectrumPoints]{};
    SpectrumRec rec{spectrum, nullptr, {}};
    ThreadRunner runner;

    void SetUp() override {
        setup.EnableBix = '1';
        setup.FFTsource = '0';
        snprintf(setup.SerPort, sizeof setup.SerPort, "%s", "/dev/TARQSER");
        w->setup = &setup;
        w->runFlag = 1;
        w->params = &params;
        w->serMut = &mut;
        w->spectrumRec = &rec;
        // A negative descriptor means no open port; tests wait for it to reach 0 or more before
        // they send.
        w->serFD = -1;
        w->ModeWorkIdx = 1;
        InitErrorTable(w.get());
    }
    // Runs after a failed ASSERT too, so an early return from a test does not leave the thread
    // running.
    void TearDown() override { runner.stop(w.get()); }
    bool current(int32_t hz) {
        ExtIoParams copy{};
        getParameters(&copy, w.get());
        return copy.curFreqHz == hz;
    }
    // A point of the line, read under the lock the link writes it under.
    float point(int i) {
        pthread_mutex_lock(&mut);
        float v = spectrum[i];
        pthread_mutex_unlock(&mut);
        return v;
    }
};

TEST_F(ExtIoLinkTest, BlocksReachTheRecordAndTheSpectrum) {
    PtyPeer peer(root, "/dev/TARQSER");
    runner.start(Serial, w.get());
    ASSERT_TRUE(eventually([&] { return w->serFD.load() >= 0; }));
    Bytes line(1024, 72);
    // The line begins at byte 85 here, whatever offset the block carries, and 85 + 853 = 938 is
    // its last point. The 255 just behind it would show if the window were one too far on. Each
    // value is the byte minus 192, so 10 becomes -182.
    line[85] = 10, line[938] = 200, line[939] = 255;
    // Noise and a byte of 20 between blocks are skipped.
    Bytes stream{20, 200, 15};
    Bytes p = frame(1, fullBlock(21300000)), s = frame(0, line);
    stream.insert(stream.end(), p.begin(), p.end());
    stream.insert(stream.end(), s.begin(), s.end());
    peer.send(text(stream));
    ASSERT_TRUE(eventually([&] { return current(21300000); }));
    ASSERT_TRUE(eventually([&] { return point(0) == 10 - 192.0f; }));
    EXPECT_EQ(point(1), 72 - 192.0f);
    EXPECT_EQ(point(853), 200 - 192.0f);
    // A block split at any point is still taken whole.
    Bytes p2 = frame(1, fullBlock(7050000));
    // Ten bytes are the whole head and four bytes of payload, so the length is known but the
    // frequency is not complete.
    peer.send(text(Bytes(p2.begin(), p2.begin() + 10)));
    platSleepMs(20);
    EXPECT_TRUE(current(21300000));
    peer.send(text(Bytes(p2.begin() + 10, p2.end())));
    EXPECT_TRUE(eventually([&] { return current(7050000); }));
    EXPECT_EQ(w->commErrorHoldMs.load(), 0);
}

TEST_F(ExtIoLinkTest, RequestsGoOutAfterABlockInOrder) {
    PtyPeer peer(root, "/dev/TARQSER");
    runner.start(Serial, w.get());
    ASSERT_TRUE(eventually([&] { return w->serFD.load() >= 0; }));
    const std::string block = text(frame(1, fullBlock()));
    w->tuneTxFlags = 0x04 | 0x20;
    w->tunePttOut = 0x02 | 0x01;
    w->tqValue = 42;
    w->tqFlags = 0x01;
    peer.send(block);
    // The order is fixed by the link and not by the order in which the flags were set above. The
    // value 42 is sent as four digits.
    const std::string want = "RX;PT00;TU120;TX2;TQ0042;";
    EXPECT_EQ(peer.take(want.size()), want);
    EXPECT_TRUE(eventually([&] { return w->tqFlags.load() == 0x02; }));
    // A request bit that has been sent is replaced by the next higher one: 0x04 by 0x08 and 0x20
    // by 0x40. The wait above is on tqFlags because its command is the last to go out.
    EXPECT_EQ(w->tuneTxFlags.load(), 0x08 | 0x40);
    EXPECT_EQ(w->tunePttOut.load(), 0x01);
    EXPECT_EQ(w->tqFlags.load(), 0x02);

    // A transmit request waits for the amplifier's answer to the antenna-input reset.
    w->bixTxRequest = 0x13;
    peer.send(block);
    EXPECT_EQ(peer.drain(200), "");
    // Added atomically, since the link thread changes the same word. Once 0x20 is there the
    // request goes out, and only bit 0x01 is cleared: 0x33 becomes 0x32.
    w->bixTxRequest.fetch_or(0x20);
    peer.send(block);
    EXPECT_EQ(peer.take(10), "TU120;TX2;");
    EXPECT_TRUE(eventually([&] { return w->bixTxRequest.load() == 0x32; }));
    w->bixTxRequest = 0x01;
    peer.send(block);
    EXPECT_EQ(peer.take(3), "RX;");
    EXPECT_TRUE(eventually([&] { return w->bixTxHoldoff.load() == 30; }));
    EXPECT_EQ(w->bixTxRequest.load(), 0);
}

TEST_F(ExtIoLinkTest, SilenceIsListedOncePerHoldOff) {
    PtyPeer peer(root, "/dev/TARQSER");
    runner.start(Serial, w.get());
    ASSERT_TRUE(eventually([&] { return ExistError(w.get(), ERR_BIX_EXTIO) == 1; }, 4000));
    // The hold-off and the log line follow the listing on the link's thread.
    EXPECT_TRUE(eventually([&] { return w->commErrorHoldMs.load() == 2000; }));
    EXPECT_TRUE(
        eventually([&] { return logHas(root, "---------------------------------------TIMEOUT EXT IO 1"); }));

    // The silence goes on past the hold-off (counted down by the refresh loop): the warning is
    // listed again, the line is not logged again; the first block after it logs its end.
    DeleteErrore(w.get(), ERR_BIX_EXTIO);
    // Cleared after the entry is deleted. The other way round, the link could list the warning in
    // between, and the deletion would remove it with a new hold-off already running.
    w->commErrorHoldMs = 0;
    ASSERT_TRUE(eventually([&] { return ExistError(w.get(), ERR_BIX_EXTIO) == 1; }, 4000));
    EXPECT_EQ(logCount(root, "TIMEOUT EXT IO"), 1);
    peer.send(text(frame(1, fullBlock(7050000))));
    EXPECT_TRUE(eventually([&] { return logHas(root, "EXT IO: the transceiver answers again after"); }));
    EXPECT_EQ(logCount(root, "TIMEOUT EXT IO"), 1);
}

TEST_F(ExtIoLinkTest, ABlockCutOffIsDroppedAndTheNextOneTaken) {
    PtyPeer peer(root, "/dev/TARQSER");
    runner.start(Serial, w.get());
    ASSERT_TRUE(eventually([&] { return w->serFD.load() >= 0; }));
    // Cut inside the head, inside the payload, and a spectrum line cut before a parameter block.
    const Bytes p = frame(1, fullBlock(3600000)), s = frame(0, Bytes(1024, 72));
    struct Case {
        Bytes cut;
        uint32_t next;
    } cases[] = {
        {Bytes(p.begin(), p.begin() + 3), 7050000},
        {Bytes(p.begin(), p.begin() + 12), 14200000},
        {Bytes(s.begin(), s.begin() + 500), 21300000},
    };
    for (auto& c : cases) {
        peer.send(text(c.cut));
        // The rest never comes; the transceiver goes on with its next blocks after a pause.
        platSleepMs(kExtIoBlockGapMs + 150);
        // The pause before this has to be longer than the block gap; otherwise these 37 bytes
        // would be taken as the rest of the cut block. Each case has a new frequency, so the
        // record of the case before cannot satisfy the wait.
        peer.send(text(frame(1, fullBlock(c.next))));
        EXPECT_TRUE(eventually([&] { return current(int32_t(c.next)); }, 2000)) << c.next;
    }
    // The size is the one announced in the head, not the 494 payload bytes that arrived.
    EXPECT_TRUE(logHas(root, "EXT IO: block 0 of 1024 bytes cut off, dropped"));
    // Stopped while a block is unfinished, the link ends at once.
    peer.send(text(Bytes(p.begin(), p.begin() + 12)));
    platSleepMs(20);
    setSetupFlag(setup.EnableBix, '0'); // read by the running thread
    EXPECT_TRUE(runner.joinWithin(1000));
    EXPECT_TRUE(logHas(root, "---------------------------------------Serial EXIT 30"));
    EXPECT_EQ(w->serFD.load(), -1);
}

TEST_F(ExtIoLinkTest, MissingPortIsListedUntilItAppears) {
    runner.start(Serial, w.get());
    ASSERT_TRUE(eventually([&] { return ExistError(w.get(), ERR_PORT_OPEN) == 1; }));
    EXPECT_TRUE(logHas(root, "Unable to open device /dev/TARQSER"));
    PtyPeer peer(root, "/dev/TARQSER");
    // The thread was started without a port and is not started again, so it must retry the open by
    // itself.
    ASSERT_TRUE(eventually([&] { return w->serFD.load() >= 0; }, 3000));
    peer.send(text(frame(1, fullBlock(7050000))));
    EXPECT_TRUE(eventually([&] { return current(7050000); }));
}

TEST_F(ExtIoLinkTest, AnUnpluggedTransceiverIsReadAgainWhenItIsBack) {
    auto peer = std::make_unique<PtyPeer>(root, "/dev/TARQSER");
    runner.start(Serial, w.get());
    ASSERT_TRUE(eventually([&] { return w->serFD.load() >= 0; }));
    peer->send(text(frame(1, fullBlock(7050000))));
    ASSERT_TRUE(eventually([&] { return current(7050000); }));
    peer->unplug();
    ASSERT_TRUE(eventually([&] { return ExistError(w.get(), ERR_BIX_EXTIO) == 1; }));
    // Read without waiting, so the link has to give up the descriptor before it lists the error.
    EXPECT_EQ(w->serFD.load(), -1);
    EXPECT_TRUE(logHas(root, "EXT IO: lost port /dev/TARQSER"));
    platSleepMs(300);
    const int64_t back = platMonotonicMs();
    // The new peer is built before the assignment destroys the old one, so the old destructor runs
    // while the path is in use again.
    peer = std::make_unique<PtyPeer>(root, "/dev/TARQSER");
    ASSERT_TRUE(eventually([&] { return w->serFD.load() >= 0; }, 3000));
    EXPECT_LT(platMonotonicMs() - back, 3000);
    peer->send(text(frame(1, fullBlock(14200000))));
    EXPECT_TRUE(eventually([&] { return current(14200000); }));
    // Also read at once: the error must be gone by the time the frequency of the new block can be
    // seen.
    EXPECT_EQ(ExistError(w.get(), ERR_BIX_EXTIO), 0);
    EXPECT_TRUE(logHas(root, "EXT IO: port /dev/TARQSER open again"));
}

} // namespace
