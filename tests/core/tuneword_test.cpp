/*
 * Checks how the tuner's L value, C value and mode are packed into one 32-bit word and taken out
 * again, and that the lock meant for that word excludes a second thread. The setters change the
 * word inside a Works object, while the decoders take a bare word, so the bit table can judge each
 * direction without the other. Further tests feed in words with no mode bit or with two, and
 * follow the mode and bypass fields that change along with the word.
 */
#include "core/tuneword.h"

#include "core/works.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// root is declared before w, so it exists before the Works object and outlives it; SetUp
// initialises w before each test body.
struct TuneWordTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override { InitGlobalVar(w.get()); }
};

// Each value bit travels in one word bit; these words were worked out by hand from the layout.
TEST_F(TuneWordTest, EveryValueBitLandsOnItsWordBit) {
    const int lBits[9] = {1, 3, 5, 7, 13, 11, 9, 19, 21};
    const int cBits[9] = {15, 2, 4, 6, 14, 12, 10, 8, 20};
    for (int i = 0; i < 9; ++i) {
        // Starting from zero lets the comparison show that exactly one bit was set: for i = 4 the
        // value 16 must give word bit 13 and nothing else.
        w->tuneWord = 0;
        SetI(w.get(), 1 << i);
        EXPECT_EQ(w->tuneWord.load(), 1u << lBits[i]) << "L bit " << i;
        EXPECT_EQ(DecodeInduttanzaFromTuneval(1u << lBits[i]), 1 << i);
        EXPECT_EQ(DecodeCapacitaFromTuneval(1u << lBits[i]), 0);
        w->tuneWord = 0;
        SetC(w.get(), 1 << i);
        EXPECT_EQ(w->tuneWord.load(), 1u << cBits[i]) << "C bit " << i;
        EXPECT_EQ(DecodeCapacitaFromTuneval(1u << cBits[i]), 1 << i);
        EXPECT_EQ(DecodeInduttanzaFromTuneval(1u << cBits[i]), 0);
    }
}

TEST_F(TuneWordTest, PackingOneValueKeepsTheOtherAndTheFreeBits) {
    // bits 0, 17, 22 and 24-31 carry nothing and must survive every change
    const uint32_t spare = 0xFF000000u | 1u << 22 | 1u << 17 | 1u;
    struct Case {
        int l, c, mode;
    } cases[] = {{0, 0, 1}, {511, 0, 2}, {0, 511, 3}, {300, 77, 1}, {4, 256, 2}, {511, 511, 1}};
    for (auto k : cases) {
        w->tuneWord = spare;
        SetMode(w.get(), k.mode);
        SetI(w.get(), k.l);
        SetC(w.get(), k.c);
        const uint32_t word = w->tuneWord.load();
        EXPECT_EQ(word & spare, spare);
        EXPECT_EQ(DecodeInduttanzaFromTuneval(word), k.l);
        EXPECT_EQ(DecodeCapacitaFromTuneval(word), k.c);
        EXPECT_EQ(DecodeModoFromTuneval(word), k.mode);
    }
    w->tuneWord = 0;
    SetMode(w.get(), 1);
    SetI(w.get(), 300);
    SetC(w.get(), 511);
    SetC(w.get(), 512); // only bits 0-8 count: all C bits cleared
    EXPECT_EQ(DecodeCapacitaFromTuneval(w->tuneWord.load()), 0);
    EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuneWord.load()), 300);
    EXPECT_EQ(w->tuneWord.load() & TUNE_MODE_BITS, TUNE_BIT_CL);
}

TEST_F(TuneWordTest, ModesAndTheirNames) {
    struct Case {
        uint32_t word;
        int mode;
        const char* name;
    } cases[] = {{0x00800000u, 1, "CL"}, {0x00040000u, 2, "LC"},  {0x00010000u, 3, "ByP"},
                 {0, 0, "ByP"},          {0x00810000u, 0, "ByP"}, {0x00840000u, 0, "ByP"}};
    for (auto k : cases) {
        EXPECT_EQ(DecodeModoFromTuneval(k.word), k.mode) << std::hex << k.word;
        w->tuneWord = k.word;
        // Room for three characters and the terminator, which "ByP" fills exactly; the x filling
        // would show up if the call wrote nothing.
        char text[4] = "xxx";
        EXPECT_EQ(DetermineTumeMemMode(w.get(), text), k.mode);
        EXPECT_STREQ(text, k.name);
    }
    bool logged = false;
    for (auto& l : root.logLines())
        logged |= l.find("DecodeModoFromTuneval -> tune: 0x810000") != std::string::npos;
    EXPECT_TRUE(logged);

    // The loop stored 0x00840000 last, so two mode bits have to go here while the bypass bit is
    // set.
    SetMode(w.get(), 0); // mode 0 bypasses the tuner
    EXPECT_EQ(w->tuneWord.load() & TUNE_MODE_BITS, TUNE_BIT_BYPASS);
    EXPECT_EQ(w->tuneBypass.load(), 1);
    SetMode(w.get(), 2);
    EXPECT_EQ(w->tuneWord.load() & TUNE_MODE_BITS, TUNE_BIT_LC);
    EXPECT_EQ(w->tuneBypass.load(), 0);
    SetMode(w.get(), 7); // beyond the modes: only the field changes
    EXPECT_EQ(w->tuneMode.load(), 7);
    EXPECT_EQ(w->tuneWord.load() & TUNE_MODE_BITS, TUNE_BIT_LC);
}

TEST_F(TuneWordTest, ReadTneParMakesAWordWithoutOneArrangementABypassWord) {
    w->tuneWord = 0x00810000u;
    SetI(w.get(), 37);
    SetC(w.get(), 200);
    ReadTnePar(w.get());
    EXPECT_EQ(w->tuneL.load(), 37);
    EXPECT_EQ(w->tuneC.load(), 200);
    // The starting word decodes to mode 0, yet ReadTnePar must leave mode 3 in the field and the
    // matching bypass bit in the word.
    EXPECT_EQ(w->tuneMode.load(), 3);
    EXPECT_EQ(w->tuneWord.load() & TUNE_MODE_BITS, TUNE_BIT_BYPASS);
    EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuneWord.load()), 37);
}

// Two threads changing a plain counter under the lock never lose an increment.
TEST_F(TuneWordTest, LockExcludesTheOtherThread) {
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            WaitSemaforoTuneval(w.get());
            // Splitting the read from the write with a yield gives the other thread its chance:
            // without the lock both could store the same v + 1 and the total would fall short of
            // 40000.
            long v = counter;
            std::this_thread::yield();
            counter = v + 1;
            StopSemaforoTuneval(w.get());
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(w->tuneSemaphore.load(), 0);
}

} // namespace
