// The link thread's frame reception against a noisy line: random byte streams, damaged and cut
// answers, and random frames that carry a correct checksum, fed through a pseudo-terminal as the
// amplifier would send them. The link must keep talking, decode no frame whose checksum is
// wrong, and answer normally once the line is clean again.
#include "amplifier/amp_peer.h"
#include "amplifier/linear.h"

#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "settings/setup.h"
#include "support/robust.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Peer = AmpPeer;

struct LinkRobust : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    pthread_t thread{};
    bool started = false;

    void SetUp() override {
        prepareLinkRecord(w.get(), &setup);
        w->ampInitDone = 1;
    }
    void start() {
        ASSERT_EQ(pthread_create(&thread, nullptr, Linear, w.get()), 0);
        started = true;
    }
    void TearDown() override {
        w->runFlag = 0;
        if (started)
            pthread_join(thread, nullptr);
    }
    // After the noise: a clean status answer brings the frequency poll, whose answer is decoded.
    void expectCleanExchange(Peer& amp) {
        ASSERT_TRUE(amp.settle());
        amp.answer(kQuietStatus);
        // Status polls that a slow machine still had pending are answered until the frequency
        // poll comes; any other command (the temperature control may queue some) is echoed, as the
        // amplifier acknowledges it.
        bool polled = false;
        for (int i = 0; i < 20 && !polled; ++i) {
            const std::string f = amp.frame(3000);
            ASSERT_FALSE(f.empty()) << "the link fell silent after the noise";
            polled = f == wire("FM;");
            const std::string text = f.size() > 2 ? f.substr(2) : f;
            amp.answer(polled ? "FM000014070000;" : text.rfind("ST", 0) == 0 ? kQuietStatus : text);
        }
        ASSERT_TRUE(polled);
        int64_t end = platMonotonicMs() + 3000;
        while (w->freqAmpHz.load() == 0 && platMonotonicMs() < end)
            usleep(5000);
        EXPECT_EQ(w->freqAmpHz.load(), 14070000);
    }
};

// True when the receiver would find a frame with a correct checksum in the bytes: it splits them
// at each ';' and starts afresh after 500 bytes without one.
bool carriesGoodFrame(const std::string& bytes) {
    size_t start = 0;
    for (size_t semi; (semi = bytes.find(';', start)) != std::string::npos; start = semi + 1) {
        std::string f = bytes.substr(start, semi + 1 - start);
        f = f.substr(500 * ((f.size() - 1) / 500));
        if (f.size() >= 5 && f.substr(0, 2) == crcHex(f.substr(2)))
            return true;
    }
    return false;
}

// Answers that would each change a field if they were decoded.
const char* const kTelling[] = {"SA3;",
                                "AN2;",
                                "TU5;",
                                "FM000014070000;",
                                "VSM001.005;",
                                "GS0123456789;",
                                "ST0A000010000200204820480052050000;"};

TEST_F(LinkRobust, NoiseAndDamagedFramesAreNeverDecoded) {
    Peer amp(root);
    start();
    Rng rng(0x11AE0001);
    for (int round = 0; round < 100 && !HasFailure(); ++round) {
        std::string f = amp.frame(3000);
        ASSERT_FALSE(f.empty()) << "the link fell silent in round " << round;
        std::string chunk;
        const std::string text = rng.pick(kTelling);
        const std::string good = crcHex(text) + text;
        switch (round % 4) {
        case 0: { // line noise, now and then longer than a frame may be
            size_t n = rng.chance(10) ? 450 + rng.below(300) : 3 + rng.below(60);
            chunk = rng.bytes(n);
            for (char& c : chunk)
                if (c == ';' && !rng.chance(5))
                    c = 'x';
            break;
        }
        case 1: // one byte of a valid frame changed
            chunk = mutateByte(rng, good, ";0123456789ABCDEFabcdef");
            break;
        case 2: // a valid frame cut short
            chunk = good.substr(0, 3 + rng.below(good.size() - 4));
            break;
        default: // a valid frame with its checksum in lower case, or several damages
            chunk = rng.chance(30)
                        ? std::string(1, char(tolower(good[0]))) + char(tolower(good[1])) + good.substr(2)
                        : mutateMany(rng, good, rng.range(2, 5));
            break;
        }
        // End every chunk with a frame the controller checks, so that it asks again at once.
        if (chunk.empty() || chunk.back() != ';')
            chunk += ';';
        if (chunk.size() < 3 || chunk[chunk.size() - 2] == ';' || chunk[chunk.size() - 3] == ';')
            chunk += "zz;";
        // A damage can leave a whole frame standing (a duplicated one, or the lower-case
        // checksum of a frame whose checksum has no letters); such a chunk is no noise.
        if (carriesGoodFrame(chunk))
            chunk = "zz;";
        amp.raw(chunk);
    }
    ASSERT_TRUE(amp.settle());
    EXPECT_EQ(w->antennaIdx.load(), 0);
    EXPECT_EQ(w->antennaIn.load(), 0);
    EXPECT_EQ(w->tuAnswer.load(), 0);
    EXPECT_EQ(w->freqAmpHz.load(), 0);
    EXPECT_EQ(w->ampFaults.load(), 0);
    EXPECT_EQ(std::string(w->fwVersion, sizeof w->fwVersion), std::string(sizeof w->fwVersion, '\0'));
    EXPECT_STREQ(w->generalSettings, "");
    expectCleanExchange(amp);
}

TEST_F(LinkRobust, RandomFramesWithAGoodChecksumKeepTheLinkAlive) {
    Peer amp(root);
    start();
    Rng rng(0x11AE0002);
    static const char* const kHeads[] = {"ST", "VS", "TU", "SA", "FM", "CP", "AT", "AB", "AN", "MR",
                                         "GS", "ER", "CM", "FA", "FN", "PS", "SF", "SE", "GM"};
    const std::string alphabet = "0123456789ABCDEF?!&";
    for (int round = 0; round < 60 && !HasFailure(); ++round) {
        std::string f = amp.frame(3000);
        ASSERT_FALSE(f.empty()) << "the link fell silent in round " << round;
        size_t n = rng.chance(10) ? 400 + rng.below(97) : 1 + rng.below(70);
        std::string payload = std::string(rng.pick(kHeads)) + rng.textFrom(alphabet, n, 20);
        for (char& c : payload)
            if (c == ';')
                c = '0';
        amp.answer(payload + ";");
    }
    expectCleanExchange(amp);
}

} // namespace
