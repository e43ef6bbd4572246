// The autotune search on scripted measurements: the SWR the amplifier would report is a function
// of the tuner word sent last, and each status answer runs one step as the decoder does.
#include "tuning/autotune.h"

#include "amplifier/amp_peer.h"
#include "amplifier/decode.h"
#include "amplifier/linear.h"
#include "core/tuneword.h"
#include "core/works.h"
#include "errors/errors.h"
#include "services/cmdqueue.h"
#include "settings/calibration.h"
#include "settings/setup.h"
#include "support/testsupport.h"
#include "tuning/tuneval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

int pausedMs = 0;

struct Tuner {
    int L, C, mode;
};

Tuner of(uint32_t word) {
    return {DecodeInduttanzaFromTuneval(word), DecodeCapacitaFromTuneval(word), DecodeModoFromTuneval(word)};
}

// A match at (L0, C0) in one arrangement; the other arrangement is clearly worse.
std::function<float(Tuner)> bowl(int mode, int l0, int c0, float floor, float slope = 0.01f) {
    return [=](Tuner t) {
        float d = float((t.L - l0) * (t.L - l0) + (t.C - c0) * (t.C - c0));
        return floor + slope * d * 0.01f + (t.mode == mode ? 0.0f : 3.0f);
    };
}

struct Measured {
    int step;
    uint32_t word;
};

struct AutotuneTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();
    std::function<float(Tuner)> model = [](Tuner) { return 2.0f; };
    std::function<int(int)> drive = [](int) { return 500; };
    std::vector<Measured> seen;
    std::vector<int> queued;
    int answers = 0;

    void SetUp() override {
        InitGlobalVar(w.get());
        w->setup = &setup;
        InitErrorTable(w.get());
        w->errorMute = 0;
        w->autoTuneMode = 1;
        w->ModeWorkIdx = 0; // generic mode, as a bank table of that mode sets it
        w->tuneWord = 0x00010000u;
        pausedMs = 0;
        tunePause = [](int ms) { pausedMs += ms; };
    }
    void TearDown() override { tunePause = platSleepMs; }

    void drainQueue() {
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            queued.push_back(c);
    }
    void start(int state = 400) {
        w->fineTuneOk = state == 200;
        StartAutotune(w.get());
        ASSERT_EQ(w->tuneRunning.load(), 1);
        // the link sends the start commands back to back before the next status answer
        drainQueue();
        queued.clear();
        w->cmdQueueUrgent = 0;
    }
    // Status answers until the search ends or `limit` steps are recorded: the readings of the word
    // sent last, then what the decoder does with a running tune.
    void run(size_t limit = 5000) {
        for (; seen.size() < limit && w->tuneRunning.load() != 0; ++answers) {
            const float swr = model(of(w->tuneWord.load()));
            w->swr = swr;
            w->fwdPower = swr > 0 ? 50.0f : 0.0f;
            w->pwrInRaw = int16_t(drive(int(seen.size())));
            switch (w->tuneRunning.load()) {
            case 1:
                if (swr <= 10)
                    w->tuneRunning = 3;
                seen.push_back({w->tuneStep.load(), w->tuneWord.load()});
                TuneTask(w.get());
                break;
            default:
                w->tuneRunning = 1;
                break;
            }
            drainQueue();
        }
    }
    std::vector<uint32_t> coarseWords() const {
        std::vector<uint32_t> out;
        for (auto& m : seen)
            if (m.step == 404 || m.step == 405 || m.step == 407 || m.step == 408)
                out.push_back(m.word);
        return out;
    }
    bool logHas(const std::string& needle) {
        for (auto& l : root.logLines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// The grid the complete search measures, in its order.
std::vector<Tuner> expectedGrid() {
    std::vector<Tuner> out;
    for (int mode : {2, 1}) {
        out.push_back({0, 0, mode});
        for (int c : {1, 2, 4, 8, 16, 32, 64, 128, 256, 511})
            for (int l = 4; l <= 256; l *= 2)
                out.push_back({l, c, mode});
    }
    return out;
}

TEST_F(AutotuneTest, CompleteSearchMeasuresTheWholeGridThenRefinesToTheMatch) {
    model = bowl(1, 70, 130, 1.0f);
    start();
    run();
    ASSERT_EQ(w->tuneRunning.load(), 0);

    // with no target the coarse grid never stops early: 71 points per arrangement, A first
    auto grid = expectedGrid();
    auto words = coarseWords();
    ASSERT_EQ(words.size(), grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
        Tuner t = of(words[i]);
        ASSERT_TRUE(t.L == grid[i].L && t.C == grid[i].C && t.mode == grid[i].mode) << "grid point " << i;
    }
    // the refinement then stops at SWR 1.1 or better, and the word left for the amplifier is the best
    Tuner end = of(w->tuneWord.load());
    EXPECT_EQ(end.mode, 1);
    EXPECT_LE(model(end), 1.1f);
    EXPECT_LE(w->tuneEndSwr.load(), 1.1f);
    EXPECT_TRUE(logHas("y-ESC AUTO TUNE TARGET FOUND!"));
    // the attenuator and the band's thresholds (the input one was at its maximum) go out again
    EXPECT_EQ(queued, (std::vector<int>{LIN_ATT, LIN_THRESHOLDS}));
    EXPECT_EQ(ExistAnError(w.get()), -1);
    EXPECT_EQ(w->tuneTxFlags.load() & 0x04, 0x04);
    EXPECT_EQ(pausedMs, 3 + 3 * 10 + 100 + 1000);
}

TEST_F(AutotuneTest, EndSendsTheBandThresholdsAgain) {
    CalibRow rows[2]{};
    rows[0].freqStart = 0;
    rows[0].kPwin = 1.0f / 1000000.0f;
    rows[0].thrPwin = 1.0f; // sqrt(1 / 1e-6) = 1000 ADC units
    rows[0].kFwd = rows[0].kRefl = 1.0f / 1000000.0f;
    rows[0].thrFwd = rows[0].thrRefl = 1.0f;
    rows[1].freqStart = 100000000;
    w->calibTable = rows;
    w->calibRows = 2;
    w->freqHz = 14200000;
    w->swrEscAutoTune = 1.5f;
    model = [](Tuner) { return 1.2f; };
    start();
    ASSERT_EQ(w->thrPwinAdc.load(), 4095);
    run();
    ASSERT_EQ(w->tuneRunning.load(), 0);
    EXPECT_EQ(w->thrPwinAdc.load(), 1000);
    EXPECT_EQ(queued, (std::vector<int>{LIN_ATT, LIN_THRESHOLDS}));
    w->calibTable = nullptr;
    w->calibRows = 0;
}

TEST_F(AutotuneTest, TargetReachedInTheGridEndsAtOnceOnThatPoint) {
    w->swrEscAutoTune = 1.5f;
    model = [](Tuner t) { return t.mode == 2 && t.L == 16 && t.C == 8 ? 1.4f : 3.0f; };
    start();
    run();
    ASSERT_EQ(w->tuneRunning.load(), 0);
    Tuner end = of(w->tuneWord.load());
    EXPECT_TRUE(end.mode == 2 && end.L == 16 && end.C == 8);
    auto words = coarseWords();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), w->tuneWord.load());
    EXPECT_EQ(words.size(), 1u + 3 * 7 + 3); // L = C = 0, C = 1, 2, 4 rows, then L = 4, 8, 16 at C = 8
    EXPECT_FLOAT_EQ(w->tuneEndSwr.load(), 1.4f);
    EXPECT_TRUE(logHas("ESC AUTO TUNE TARGET FOUND! 01.40"));
}

TEST_F(AutotuneTest, StepLimitEndsTheSearchWithItsErrorAndProtection) {
    struct Case {
        float target;
        int error;
    } cases[] = {{0.0f, ERR_TUNE_TIMEOUT}, {1.05f, ERR_TUNE_SWR}};
    for (auto k : cases) {
        SetUp();
        seen.clear();
        queued.clear();
        answers = 0;
        w->autoTuneMaxCicli = 4; // 100 steps since the last reset of the count
        w->swrEscAutoTune = k.target;
        model = [](Tuner) { return 5.0f; };
        start();
        run();
        ASSERT_EQ(w->tuneRunning.load(), 0);
        EXPECT_EQ(ExistError(w.get(), k.error), 1);
        EXPECT_EQ(ExistError(w.get(), ERR_TUNE_MAX_SWR), 0); // 5 is a usable result, only late
        EXPECT_EQ(queued, (std::vector<int>{LIN_ATT, LIN_THRESHOLDS, LIN_PROT_ON, LIN_ATT_MAX}));
        EXPECT_TRUE(logHas("101 max cicli-> esco"));
        // the count restarts with arrangement B: the limit strikes in the refinement after it
        EXPECT_GE(seen.back().step, 451);
    }
}

TEST_F(AutotuneTest, DriveWaitNeedsThreeAnswersWithDrive) {
    drive = [](int n) { return n < 5 || n == 6 ? 0 : 500; };
    model = bowl(2, 20, 20, 1.0f);
    start();
    run(12);
    int waits = 0, firstGrid = -1;
    for (size_t i = 0; i < seen.size(); ++i) {
        waits += seen[i].step == 402;
        if (firstGrid < 0 && seen[i].step == 403)
            firstGrid = int(i);
    }
    // steps 2-8 wait: drive on steps 5, 7 and 8 (not 6); the third answer with drive ends the wait
    EXPECT_EQ(waits, 7);
    EXPECT_GT(firstGrid, 0);
}

TEST_F(AutotuneTest, MissingDriveEndsWithTheLowPowerError) {
    drive = [](int) { return 0; };
    start();
    run();
    ASSERT_EQ(w->tuneRunning.load(), 0);
    EXPECT_TRUE(logHas("ERRORE TUNE PWR IN!!!"));
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_LOW_PWR), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_MAX_SWR), 0);
    EXPECT_EQ(w->tuneNoDrive.load(), 0);
    EXPECT_EQ(w->uiFlags.load() & 0x80, 0);
    EXPECT_EQ(seen.back().step, 211);
    // no grid point was measured: the tuner word is the one the tune started with
    EXPECT_TRUE(coarseWords().empty());
}

TEST_F(AutotuneTest, EqualSwrsKeepGridOrderAndZeroIsNeverBest) {
    // no power at all on the very first point reads as SWR 0; everything else is equal
    model = [](Tuner t) { return t.L == 0 && t.C == 0 && t.mode == 2 ? 0.0f : 2.0f; };
    start();
    run();
    ASSERT_TRUE(seen.size() > 150);
    // after the sort (state 410) the coarse rows keep the order of the grid: A rows by L bit, then B
    // rows, the rows nothing was inserted into last
    std::vector<Tuner> expected;
    for (int mode : {2, 1})
        for (int l : {0, 4, 8, 16, 32, 64, 128, 256})
            if (!(mode == 2 && l == 0))
                expected.push_back({l, l == 0 ? 0 : 1, mode});
    for (size_t i = 0; i < expected.size(); ++i) {
        Tuner t = of(TUNEtableL[i].word);
        EXPECT_TRUE(t.L == expected[i].L && t.C == expected[i].C && t.mode == expected[i].mode)
            << "row " << i << ": L" << t.L << " C" << t.C << " mode " << t.mode;
        EXPECT_FLOAT_EQ(TUNEtableL[i].swr, 2.0f);
    }
    for (size_t i = expected.size(); i < 18; ++i)
        EXPECT_FLOAT_EQ(TUNEtableL[i].swr, 999.0f) << "row " << i;
    EXPECT_GT(miglioretuneParam.swr, 0.0f);
    EXPECT_NE(of(w->tuneWord.load()).L + of(w->tuneWord.load()).C, 0);
}

TEST_F(AutotuneTest, FineSearchClimbsToTheMatchAndEndsThroughItsLastStates) {
    w->tuneWord = 0;
    SetMode(w.get(), 1);
    SetI(w.get(), 50);
    SetC(w.get(), 100);
    ReadTnePar(w.get());
    model = bowl(1, 53, 120, 1.3f);
    w->swr = model(of(w->tuneWord.load()));
    start(200);
    EXPECT_EQ(w->tuneStep.load(), 200);
    run();
    ASSERT_EQ(w->tuneRunning.load(), 0);
    Tuner end = of(w->tuneWord.load());
    EXPECT_EQ(end.L, 53);
    EXPECT_EQ(end.C, 120);
    EXPECT_EQ(seen.back().step, 211);
    int extra = 0;
    for (auto& m : seen)
        extra += m.step == 210;
    EXPECT_EQ(extra, 6);
    EXPECT_EQ(ExistAnError(w.get()), -1);
    // C never leaves its range, L stays within five of the start
    for (auto& m : seen) {
        Tuner t = of(m.word);
        EXPECT_TRUE(t.L >= 44 && t.L <= 56 && t.C >= 0 && t.C <= 511) << "L" << t.L << " C" << t.C;
    }
}

TEST_F(AutotuneTest, CarrierGoneInExtIoModeEndsWithoutStoring) {
    w->ModeWorkIdx = 1;
    w->bixTransmitting = 0;
    model = [](Tuner) { return 2.0f; };
    start();
    run(6);
    EXPECT_EQ(w->tuneStep.load(), 401); // waiting for the carrier
    w->bixTransmitting = 1;
    run(20);
    ASSERT_NE(w->tuneRunning.load(), 0);
    w->bixTransmitting = 0;
    run(21);
    EXPECT_EQ(w->tuneRunning.load(), 0);
    EXPECT_EQ(w->tuneTxFlags.load() & 0x08, 0x08);
    EXPECT_TRUE(logHas("esc tune TUNEMENU Da BIX"));
}

TEST_F(AutotuneTest, HighSwrBitCountsAsSwr100AndClearsTheProtection) {
    model = [](Tuner) { return 2.0f; };
    start();
    run(6); // past the drive wait into the grid
    ASSERT_GE(w->tuneStep.load(), 404);
    w->ampStatus1 = 0x02;
    w->swr = 2.0f;
    w->tuneRunning = 1;
    TuneTask(w.get());
    EXPECT_FLOAT_EQ(tuneParam.swr, 100.0f);
    EXPECT_EQ(w->tuneRunning.load(), 2);
}

// The status decoder runs one step per answer while a tune runs, and sends the word next.
TEST(AutotuneDecoder, StatusAnswerRunsOneStepAndSendsTheWord) {
    TempRoot root;
    SetupRecord setup{};
    CalibRow rows[2]{};
    auto w = std::make_unique<Works>();
    InitGlobalVar(w.get());
    prepareDecodeRecord(w.get(), &setup, rows);
    w->tuneRunning = 1;
    w->tuneStep = 400;
    DecodeCatCmd(w.get(), kQuietStatus, int(strlen(kQuietStatus)));
    EXPECT_EQ(w->tuneStep.load(), 401);
    EXPECT_EQ(linearProcessStatus.load(), LIN_TUNER);
}

// The fast search (AutoTuneTipo '1'): its grid, then the compass search, against the present
// search on the same tuner models.
struct FastRun {
    size_t steps;
    float swr;
    Tuner end;
};

FastRun searchOnce(AutotuneTest& t, char type, const std::function<float(Tuner)>& model) {
    t.SetUp();
    t.seen.clear();
    t.queued.clear();
    t.setup.AutoTuneTipo = type;
    t.model = model;
    t.start();
    t.run();
    EXPECT_EQ(t.w->tuneRunning.load(), 0);
    Tuner end = of(t.w->tuneWord.load());
    return {t.seen.size(), model(end), end};
}

TEST_F(AutotuneTest, FastSearchMeasuresItsGridThenFindsAMatchNoWorseInFewerSteps) {
    struct Case {
        const char* name;
        std::function<float(Tuner)> model;
    } cases[] = {
        {"bowl", bowl(1, 70, 130, 1.0f)},
        {"bowl of arrangement A", bowl(2, 300, 40, 1.05f, 0.002f)},
        // a narrow valley slanting across C and L, far from every grid point
        {"diagonal valley", [](Tuner t) {
             const float across = float(t.L - t.C - 20), along = float(t.L + t.C - 200);
             return 1.02f + 0.01f * across * across + 0.00005f * along * along + (t.mode == 1 ? 0.0f : 3.0f);
         }},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        const FastRun present = searchOnce(*this, '0', k.model);
        const FastRun fast = searchOnce(*this, '1', k.model);
        EXPECT_EQ(seen.front().step, TUNE_FAST_START);
        for (auto& m : seen)
            ASSERT_GE(m.step, TUNE_FAST_START) << "a state of another search";
        EXPECT_LT(fast.steps, present.steps);
        EXPECT_LE(fast.swr, present.swr + 1e-6f) << "fast ended on L" << fast.end.L << " C" << fast.end.C;
        // ended and stored as the present search ends: attenuator and thresholds out, no error
        EXPECT_EQ(queued, (std::vector<int>{LIN_ATT, LIN_THRESHOLDS}));
        EXPECT_EQ(ExistAnError(w.get()), -1);
        EXPECT_EQ(w->tuneTxFlags.load() & 0x04, 0x04);
    }
    // the grid: C and L of 0, 8, 64 and 511, arrangement A first (measured whole: no point of the
    // last model reaches the target)
    std::vector<uint32_t> grid;
    for (auto& m : seen)
        if (m.step == TUNE_FAST_START + 4 || m.step == TUNE_FAST_START + 5)
            grid.push_back(m.word);
    ASSERT_EQ(grid.size(), 32u);
    for (size_t i = 0; i < 32; ++i) {
        const int values[] = {0, 8, 64, 511};
        const Tuner t = of(grid[i]);
        EXPECT_TRUE(t.mode == (i < 16 ? 2 : 1) && t.C == values[i % 16 / 4] && t.L == values[i % 4])
            << "grid point " << i << ": L" << t.L << " C" << t.C << " mode " << t.mode;
    }
}

TEST_F(AutotuneTest, FastSearchEndsOnTheTargetAndOnMissingDriveAsThePresentOne) {
    setup.AutoTuneTipo = '1';
    w->swrEscAutoTune = 1.5f;
    model = [](Tuner t) { return t.mode == 2 && t.L == 64 && t.C == 8 ? 1.4f : 3.0f; };
    start();
    EXPECT_EQ(w->tuneStep.load(), TUNE_FAST_START);
    run();
    ASSERT_EQ(w->tuneRunning.load(), 0);
    const Tuner end = of(w->tuneWord.load());
    EXPECT_TRUE(end.mode == 2 && end.L == 64 && end.C == 8);
    EXPECT_TRUE(logHas("x-ESC AUTO TUNE TARGET FOUND! 01.40"));
    size_t measured = 0;
    for (auto& m : seen)
        measured += m.step >= TUNE_FAST_START + 4;
    EXPECT_EQ(measured, 7u); // C = 0 with four L, then C = 8 with L = 0, 8, 64

    SetUp();
    seen.clear();
    setup.AutoTuneTipo = '1';
    drive = [](int) { return 0; };
    start();
    run();
    ASSERT_EQ(w->tuneRunning.load(), 0);
    EXPECT_EQ(ExistError(w.get(), ERR_TUNE_LOW_PWR), 1);
    EXPECT_EQ(seen.back().step, 211);
}

} // namespace
