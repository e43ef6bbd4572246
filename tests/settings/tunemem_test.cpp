/*
 * Checks the antenna tuner's memory: a table of records per antenna, indexed by a frequency slot,
 * and its copy in one file per bank and antenna. AtuIdxSearch turns a frequency into a slot plus
 * the bounds of its segment, and those bounds then limit the search for the nearest stored record.
 * The tests go from this grid through storing and searching in RAM to the bank files, and end with
 * the two calls that join the steps, InsertTuneToMem for saving and LoadTuneFromMEM for recall.
 */
#include "settings/tunemem.h"

#include "core/tuneword.h"
#include "core/works.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct TuneMemTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override { InitGlobalVar(w.get()); }

    // Stores a valid record at the slot of freq. The initialiser order is valid, mode, L, C, and
    // the null pointers leave out the segment bounds, which a store doesn't need.
    void store(int32_t freq, int antenna, uint8_t mode, int16_t l, int16_t c) {
        SaveTuneValsuTabRam(TuneMemRec{1, mode, l, c}, AtuIdxSearch(freq, nullptr, nullptr, nullptr, nullptr),
                            antenna, w.get());
    }
    bool logHas(const std::string& needle) { return root.logHas(needle); }
};

TEST(AtuGrid, SlotsAndSegmentsAtTheEdges) {
    // The segment's end slot is exclusive. Its step follows from the bounds: 1800000 to 2000000 Hz
    // over slots 900 to 1000 gives 2000 Hz, so 1801000 is half a step up and rounds to 901. In the
    // 14 MHz segment 350000 Hz over 35 slots gives 10000 Hz, so 14074000 is 7.4 steps up and
    // shares slot 3117 with 14070000.
    struct Case {
        const char* legend;
        int32_t freq;
        int slot, segFirst, segEnd;
        int32_t from, to;
    } cases[] = {
        {"0 Hz", 0, 0, 0, 900, 0, 1800000},
        {"1 kHz rounds up to slot 1", 1000, 1, 0, 900, 0, 1800000},
        {"999 Hz rounds down", 999, 0, 0, 900, 0, 1800000},
        {"start of 160 m", 1800000, 900, 900, 1000, 1800000, 2000000},
        {"1801000 Hz, a half step rounds up", 1801000, 901, 900, 1000, 1800000, 2000000},
        {"just below a segment end rounds onto the next segment's first slot", 1999000, 1000, 900, 1000,
         1800000, 2000000},
        {"14070000 Hz", 14070000, 3117, 3110, 3145, 14000000, 14350000},
        {"14074000 Hz, same slot", 14074000, 3117, 3110, 3145, 14000000, 14350000},
        {"50 MHz", 50000000, 4569, 4569, 4649, 50000000, 54000000},
        {"54 MHz is the grid's last slot", 54000000, 4649, 4569, 4649, 50000000, 54000000},
        {"60 MHz beyond the grid", 60000000, 4770, 4569, 4649, 50000000, 54000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Starting at -1, a value no case expects, shows up any output that the call fails to set.
        int32_t from = -1, to = -1;
        int first = -1, end = -1;
        EXPECT_EQ(AtuIdxSearch(c.freq, &from, &to, &first, &end), c.slot);
        EXPECT_EQ(first, c.segFirst);
        EXPECT_EQ(end, c.segEnd);
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(to, c.to);
    }
    EXPECT_LT(AtuIdxSearch(-5000, nullptr, nullptr, nullptr, nullptr), 0) << "no slot below 0 Hz";
}

TEST(AtuGrid, FrequencyOfEverySlotMapsBackToIt) {
    // Going from slot to frequency and back must be exact, because a saved record is listed with
    // its slot's frequency.
    for (int s = 0; s < kTuneSlots; ++s)
        ASSERT_EQ(AtuIdxSearch(AtuFreqfromIdx(s), nullptr, nullptr, nullptr, nullptr), s) << s;
    EXPECT_EQ(AtuFreqfromIdx(900), 1800000) << "a segment's end slot is the next segment's start";
    EXPECT_EQ(AtuFreqfromIdx(kGridSlots), 54000000);
    // Above the grid the last segment's step goes on, each frequency coming back to its slot.
    EXPECT_EQ(AtuFreqfromIdx(4770), 60000000);
    EXPECT_EQ(AtuFreqfromIdx(4999), 71450000);
}

TEST_F(TuneMemTest, NearestStoredSlotStaysInItsSegment) {
    store(14070000, 0, 1, 10, 20);
    int first, end;
    // 14200000 is 20 steps of 10000 Hz above the segment start, so 3110 + 20 = 3130. The only
    // record, at 3117, is 13 slots lower.
    int slot = AtuIdxSearch(14200000, nullptr, nullptr, &first, &end);
    EXPECT_EQ(slot, 3130);
    EXPECT_EQ(SearchBestTune(w.get(), slot, first, end, 0), 3117);
    // The result is inverted compared with a usual existence test: 0 means a record was found in
    // the segment, 1 means none.
    EXPECT_EQ(EsisteTuneValInTabRam(w.get(), slot, first, end, 0), 0);
    EXPECT_EQ(SearchBestTune(w.get(), slot, first, end, 1), -1) << "other antenna";
    EXPECT_EQ(EsisteTuneValInTabRam(w.get(), slot, first, end, 1), 1);

    // 14400000 lies past the 14350000 end of the previous segment, so the record at 3117 is out of
    // reach however close it is.
    slot = AtuIdxSearch(14400000, nullptr, nullptr, &first, &end);
    EXPECT_EQ(SearchBestTune(w.get(), slot, first, end, 0), -1) << "segment 12 holds nothing";
    EXPECT_EQ(EsisteTuneValInTabRam(w.get(), slot, first, end, 0), 1);

    // Equal distance on both sides: the lower slot.
    SaveTuneValsuTabRam(TuneMemRec{1, 1, 1, 1}, 3140, 0, w.get());
    EXPECT_EQ(SearchBestTune(w.get(), 3130, 3110, 3145, 0), 3140) << "13 below against 10 above";
    SaveTuneValsuTabRam(TuneMemRec{1, 1, 1, 1}, 3120, 0, w.get());
    SaveTuneValsuTabRam(TuneMemRec{0, 0, 0, 0}, 3140, 0, w.get());
    SaveTuneValsuTabRam(TuneMemRec{1, 1, 1, 1}, 3124, 0, w.get());
    // From 3122 the slots 3120 and 3124 are both 2 away and 3117 is 5 away.
    EXPECT_EQ(SearchBestTune(w.get(), 3122, 3110, 3145, 0), 3120);
}

TEST_F(TuneMemTest, SlotsAndAntennasOutOfRangeStoreAndFetchNothing) {
    SaveTuneValsuTabRam(TuneMemRec{1, 1, 5, 5}, 5000, 0, w.get());
    SaveTuneValsuTabRam(TuneMemRec{1, 1, 5, 5}, -1, 0, w.get());
    SaveTuneValsuTabRam(TuneMemRec{1, 1, 5, 5}, 10, 3, w.get());
    // The record starts out valid, so the check below proves that a fetch from a bad slot clears
    // it rather than leaving it alone.
    TuneMemRec r{1, 1, 1, 1};
    LoadTuneValFromTabRam(&r, 5000, 0, w.get());
    EXPECT_EQ(r.valid, 0);
    // Scans all three antennas, since a bad index such as slot -1 or antenna 3 could otherwise end
    // up in a neighbouring table unnoticed.
    for (int a = 0; a < 3; ++a)
        for (int s = 0; s < kTuneSlots; ++s)
            ASSERT_EQ(w->tuneMem[a][s].valid, 0);
    // 60 MHz lies beyond the grid but below slot 5000: stored like any other.
    store(60000000, 2, 2, 7, 8);
    EXPECT_EQ(w->tuneMem[2][4770].valid, 1);
}

TEST_F(TuneMemTest, FileRoundTripWithCommentsDamageAndOutOfRangeSlots) {
    store(1801000, 0, 1, 300, 511);
    store(14070000, 0, 2, 0, 7);
    store(60000000, 0, 3, 1, 2);
    ASSERT_EQ(SaveTabAtu(w.get(), 0, 0), 0);
    // Columns are slot, frequency, valid, mode, L, C, and only filled slots are written. The
    // frequency is that of the slot, not the one stored: 1801000 went to slot 901 and comes out as
    // 1802000. Bank 0 has no suffix in the file name, and antenna 0 is ant1.
    EXPECT_EQ(root.read("/opt/set/atu_ant1.txt"),
              "901 1802000 1 1 300 511\n3117 14070000 1 2 0 7\n4770 60000000 1 3 1 2\n");
    EXPECT_TRUE(logHas("SaveTabAtu Bank0 , antenna 0"));

    // The slot column decides where a line goes; 999 isn't the frequency of slot 12, yet both
    // lines for it are accepted. L = 600 is over the 9-bit maximum of 511, which the 511 saved
    // above just reaches as C.
    root.write("/opt/set/atu_ant3_b19.txt", "; comment\n5000 0 1 1 1 1\n-1 0 1 1 1 1\n12 999 1 1 4 5\r\n"
                                            "12 999 1 2 6 7\n13 1 1 1 600 1\n14 1 1\n15 0 1 1 2 3");
    w->tuneMem[2][100] = TuneMemRec{1, 1, 1, 1}; // the load starts from an empty table
    LoadTabAtu(w.get(), 19, 2);
    EXPECT_EQ(w->tuneMem[2][100].valid, 0);
    const TuneMemRec& r = w->tuneMem[2][12];
    EXPECT_EQ(r.valid, 1) << "a later line for the same slot wins";
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(int(r.L), 6);
    EXPECT_EQ(int(r.C), 7);
    EXPECT_EQ(w->tuneMem[2][13].valid, 0) << "an inductor beyond 9 bits is a damaged line";
    EXPECT_EQ(w->tuneMem[2][14].valid, 0) << "a short line";
    EXPECT_EQ(int(w->tuneMem[2][15].C), 3) << "the last line needs no line end";
    int errors = 0;
    for (auto& l : root.logLines())
        errors += l.find("LoadTabAtu Errore idx") != std::string::npos;
    // Only slots 5000 and -1 give this message; the damaged lines for 13 and 14 are dropped
    // without it.
    EXPECT_EQ(errors, 2);

    LoadTabAtu(w.get(), 5, 1); // no file: an empty memory, no message
    EXPECT_EQ(w->tuneMem[1][901].valid, 0);
    // With a filled slot there is something to save, so the failure comes from the bank number.
    // Bank 19 loaded above, which makes it the last one.
    w->tuneMem[0][0] = TuneMemRec{1, 1, 1, 1};
    EXPECT_NE(SaveTabAtu(w.get(), 20, 0), 0) << "there is no bank 20";
    EXPECT_FALSE(root.exists("/opt/set/atu_ant1_b20.txt"));
}

TEST_F(TuneMemTest, StoreWritesTheBanksFile) {
    w->freqHz = 7100000;
    SetC(w.get(), 40);
    SetI(w.get(), 30);
    SetMode(w.get(), 2);
    // Bank 3 and antenna 1 select atu_ant2_b3.txt. The slot comes from freqHz and the values from
    // the setters, with L (30) written before C (40), while the log line names C first.
    ASSERT_EQ(InsertTuneToMem(w.get(), 3, 1), 0);
    EXPECT_EQ(root.read("/opt/set/atu_ant2_b3.txt"), "2120 7100000 1 2 30 40\n");
    EXPECT_TRUE(logHas("--------------> Save Tune To File idx 7100000 (idx:2120)"));
    EXPECT_TRUE(logHas("-------------- Save TuneVal C:40, L:30, M:2"));
}

TEST_F(TuneMemTest, RecallTakesTheNearestRecordAndRecallsABypassAsCL) {
    // Mode 3 is the bypass. Recall brings it back as mode 1, shown as CL, with the stored L and C,
    // so the tuner doesn't stay bypassed.
    store(14070000, 0, 3, 12, 34);
    w->freqHz = 14200000;
    // The starting word differs from the record, so the first recall has something to change and
    // leaves a message.
    w->tuneWord = 0x00010000; // bypassed, L = C = 0
    EXPECT_EQ(LoadTuneFromMEM(w.get(), 0), 3117);
    EXPECT_EQ(DecodeCapacitaFromTuneval(w->tuneWord.load()), 34);
    EXPECT_EQ(DecodeInduttanzaFromTuneval(w->tuneWord.load()), 12);
    EXPECT_EQ(DecodeModoFromTuneval(w->tuneWord.load()), 1);
    EXPECT_EQ(w->tuneC.load(), 34);
    EXPECT_EQ(w->tuneL.load(), 12);
    EXPECT_EQ(w->tuneMode.load(), 1);
    EXPECT_EQ(w->tuneBypass.load(), 0);
    EXPECT_STREQ(w->tuneMessage, "Tune Data Loaded (L12,C34,CL)");
    // The same setting again: nothing to change, no message.
    w->tuneMessage[0] = 0;
    EXPECT_EQ(LoadTuneFromMEM(w.get(), 0), 3117);
    EXPECT_STREQ(w->tuneMessage, "");
    EXPECT_TRUE(logHas(">>>>>>>>>>>>>>> MEMTUNE: load a Tune for 14200000 idx:3117 -> C 34 I 12!!"));
    // This frequency is in the next segment, which is empty, so recall returns -1 and must leave
    // the tuning word as it was.
    w->freqHz = 14400000;
    const uint32_t before = w->tuneWord.load();
    EXPECT_EQ(LoadTuneFromMEM(w.get(), 0), -1);
    EXPECT_EQ(w->tuneWord.load(), before);
    EXPECT_STREQ(w->tuneMessage, "") << "nothing changes without a record in the segment";
    EXPECT_EQ(LoadTuneFromMEM(w.get(), 7), -1) << "no such antenna";
}

} // namespace
