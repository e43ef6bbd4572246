/*
 * Checks an error list that holds raised codes in the order they came, together with a table of
 * flags and captions per code and a word of pending state bits. Every test starts from a fresh
 * Works with a newly built table, raises and clears codes through AddErrore and DeleteErrore, and
 * reads the outcome back from the list, the state bits, the captions or the log. Log wording is
 * matched as text, so rewording a message breaks tests here.
 */
#include "errors/errors.h"

#include "core/works.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Members are destroyed in reverse order, so w goes before the setup record it holds a plain
// pointer to.
struct ErrorListTest : ::testing::Test {
    TempRoot root;
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();

    void SetUp() override {
        // The table test expects this name as the second caption of ERR_PORT_OPEN, so it is in
        // place before the table is built.
        snprintf(setup.SerPort, sizeof setup.SerPort, "%s", "/dev/TARQSER");
        w->setup = &setup;
        InitErrorTable(w.get());
        // Adds made while the mute is set are dropped, so it has to be zero before a test raises
        // codes.
        w->errorMute = 0;
    }
    std::vector<int> list() {
        // Room for one entry per code is enough because the list refuses duplicates.
        int out[kErrorCodes];
        int n = CopyErrorList(w.get(), out);
        return std::vector<int>(out, out + n);
    }
    // Counts the log lines that contain the text, over everything logged so far in the test. Later
    // checks therefore see earlier lines too.
    int logCount(const std::string& needle) {
        int n = 0;
        for (auto& l : root.logLines())
            n += l.find(needle) != std::string::npos;
        return n;
    }
};

TEST_F(ErrorListTest, DescriptorTableHoldsFlagsAndCaptions) {
    struct Row {
        int code;
        unsigned flags;
        const char* l1;
        const char* l2;
    } rows[] = {
        {ERR_TEMP1_WAS_HIGH, 2, "1-High", "temperature"},
        {ERR_HI_SWR, 3, "HI SWR", "error"},
        {ERR_TEMP1_HIGH, 1, "1-High", "temperature"},
        {ERR_PWR_IN, 3, "PWR IN", "error"},
        {ERR_COMM, 4, "Comm", "warn "},
        {ERR_REMOTE_USB, 4, "Remote warn", "Usb"},
        {ERR_AUDIO_NOT_FOUND, 4, "Audio", "not found"},
        {ERR_BIX_MODE, 4, "BIX mode", "not activated"},
        {ERR_BIX_EXTIO, 4, "BIX EXTIO", "warning"},
        {ERR_AUDIO_READ, 0, "Audio read", "warning"},
        {ERR_AUDIO_WRITE, 0, "Audio write", "warning"},
        {ERR_WEB_SOCKET, 0, "Web socket", "warning"},
        {ERR_TUNE_TIMEOUT, 4, "Auto Tune", "timeout"},
        {ERR_TUNE_SWR, 4, "Auto Tune", "SWR warning"},
        {ERR_TUNE_BIX_ABORT, 4, "Auto Tune", "BIX aborts"},
        {ERR_AMP_FAULT, 3, "Error", "---"},
        {ERR_MICRO_RESET, 4, "Micro Reset", "warning"},
        {ERR_CMD_NOT_AVAILABLE, 4, "CMD not", "available"},
        {ERR_TUNE_MAX_SWR, 4, "Auto Tune", "Max SWR"},
        {ERR_BAND_STDBY, 6, "Band warn", "StdBy"},
        {ERR_REMOTE_CAT, 4, "Remote warn", "Cat"},
        {ERR_TEMP2_WAS_HIGH, 2, "2-High", "temperature"},
        {ERR_TEMP2_HIGH, 1, "2-High", "temperature"},
        {ERR_TEMP1_WARN, 2, "2-Warning", "temperature"},
        {ERR_TEMP2_WARN, 2, "2-Warning", "temperature"},
        {ERR_PORT_OPEN, 1, "Error Open", "/dev/TARQSER"},
        {ERR_SOCKET_CLOSE, 1, "Error", "Soket Close"},
        {ERR_TUNE_LOW_PWR, 2, "Auto Tune", "Low Pwr"},
    };
    // A new code without a row here stops the build.
    static_assert(sizeof rows / sizeof rows[0] == kErrorCodes, "one row per code");
    // Rows in code order: the names carry the numbers the other parts of the program list.
    for (int i = 0; i < kErrorCodes; i++)
        EXPECT_EQ(rows[i].code, i);
    for (auto& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(w->errorTable[r.code].flags, r.flags);
        // The comparison is exact, so the trailing blank in "warn " counts.
        EXPECT_STREQ(w->errorTable[r.code].line1, r.l1);
        EXPECT_STREQ(w->errorTable[r.code].line2, r.l2);
    }
}

TEST_F(ErrorListTest, AddKeepsOrderAndRefusesDuplicates) {
    AddErrore(w.get(), ERR_TEMP1_HIGH);
    AddErrore(w.get(), ERR_AUDIO_READ);
    AddErrore(w.get(), ERR_TEMP1_HIGH);
    EXPECT_EQ(list(), (std::vector<int>{ERR_TEMP1_HIGH, ERR_AUDIO_READ}));
    // N is the list length after the add and err the code. The repeated code 2 must not log a
    // third length.
    EXPECT_EQ(logCount("Add: N: 1 err:2"), 1);
    EXPECT_EQ(logCount("Add: N: 2 err:9"), 1);
    EXPECT_EQ(logCount("Add: N: 3"), 0);
    EXPECT_EQ(ExistError(w.get(), ERR_AUDIO_READ), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_HI_SWR), 0);
    // The result is a code and not a yes or no: here 2, the head of the list. An empty list gives
    // -1.
    EXPECT_EQ(ExistAnError(w.get()), ERR_TEMP1_HIGH);
}

TEST_F(ErrorListTest, AddSetsStateBitsOfItsFlags) {
    AddErrore(w.get(), ERR_AUDIO_READ); // flags 0
    EXPECT_EQ(w->errorFlags.load(), 0);
    AddErrore(w.get(), ERR_HI_SWR); // protection
    // HI SWR has flags 3 and Band warn has 6. The bit they share, 2, raises the protection state,
    // and the bit 4 in 6 raises the temporary one.
    EXPECT_EQ(w->errorFlags.load(), ERRSTATE_PROTECTION_PENDING);
    EXPECT_EQ(logCount(" -->set protezione 0x1"), 1);
    AddErrore(w.get(), ERR_BAND_STDBY); // protection and temporary
    EXPECT_EQ(w->errorFlags.load(), ERRSTATE_PROTECTION_PENDING | ERRSTATE_TEMPORARY_PENDING);
    // Still one line: a protection bit that is already pending is not announced again.
    EXPECT_EQ(logCount(" -->set protezione"), 1);
    EXPECT_EQ(logCount(" -->tasto reset errore 0x5"), 1);
}

TEST_F(ErrorListTest, MutedAddIsLostEvenAfterTheMuteEnds) {
    w->errorMute = 1;
    AddErrore(w.get(), ERR_COMM);
    w->errorMute = 0;
    // A muted add is not queued, so the code has to be raised again once the mute ends.
    EXPECT_EQ(ExistError(w.get(), ERR_COMM), 0);
    EXPECT_EQ(ExistAnError(w.get()), -1);
    EXPECT_EQ(w->errorFlags.load(), 0);
}

TEST_F(ErrorListTest, DeleteShiftsTheRestAndIgnoresUnlisted) {
    for (int c : {ERR_HI_SWR, ERR_COMM, ERR_PWR_IN, ERR_AUDIO_READ})
        AddErrore(w.get(), c);
    DeleteErrore(w.get(), ERR_COMM);
    EXPECT_EQ(list(), (std::vector<int>{ERR_HI_SWR, ERR_PWR_IN, ERR_AUDIO_READ}));
    // The logged length is the one after removal: 1, 4, 3, 9 becomes 1, 3, 9.
    EXPECT_EQ(logCount("Del ERROR: N: 3 err:4"), 1);
    DeleteErrore(w.get(), ERR_MICRO_RESET);
    // Deleting a code that is not listed logs nothing, so the count stays at one.
    EXPECT_EQ(logCount("Del ERROR"), 1);
    DeleteErrore(w.get(), ERR_AUDIO_READ); // the last entry
    DeleteErrore(w.get(), ERR_HI_SWR);     // the first entry
    EXPECT_EQ(list(), (std::vector<int>{ERR_PWR_IN}));
}

TEST_F(ErrorListTest, PortErrorIsNeverRemoved) {
    AddErrore(w.get(), ERR_PORT_OPEN);
    AddErrore(w.get(), ERR_COMM);
    DeleteErrore(w.get(), ERR_PORT_OPEN);
    VerifyWarningTemporaneiDopoResetBias(w.get());
    // ERR_COMM goes in the sweep because its flags hold 4. ERR_PORT_OPEN has flags 1 and also
    // withstands the direct delete.
    EXPECT_EQ(list(), (std::vector<int>{ERR_PORT_OPEN}));
}

TEST_F(ErrorListTest, OutOfRangeCodesAreIgnored) {
    AddErrore(w.get(), -1);
    AddErrore(w.get(), kErrorCodes);
    DeleteErrore(w.get(), 99);
    EXPECT_EQ(w->errorCount.load(), 0);
}

TEST_F(ErrorListTest, TemporarySweepRemovesOnlyTemporaryCodes) {
    for (int c : {ERR_TUNE_TIMEOUT, ERR_HI_SWR, ERR_TUNE_SWR, ERR_CMD_NOT_AVAILABLE, ERR_AUDIO_READ})
        AddErrore(w.get(), c);
    VerifyWarningTemporanei(w.get());
    EXPECT_EQ(list(), (std::vector<int>{ERR_HI_SWR, ERR_AUDIO_READ}));
    // The pair is the index and the length before removal. From 12, 1, 13, 17, 9 the sweep drops
    // 12 at 0 of 5, 13 at 1 of 4, then 17 at 1 of 3. Index 1 is examined again after a removal,
    // since 17 has moved into it; stepping on would skip it.
    EXPECT_EQ(logCount("Del temp err: 12 (0 , 5)"), 1);
    EXPECT_EQ(logCount("Del temp err: 13 (1 , 4)"), 1);
    EXPECT_EQ(logCount("Del temp err: 17 (1 , 3)"), 1);

    // Zeroing the count empties the list. This second round has temporary codes only, so each
    // removal happens next to another one.
    w->errorCount = 0;
    for (int c : {ERR_TUNE_TIMEOUT, ERR_TUNE_SWR, ERR_CMD_NOT_AVAILABLE})
        AddErrore(w.get(), c);
    VerifyWarningTemporanei(w.get());
    EXPECT_TRUE(list().empty());
}

TEST_F(ErrorListTest, VerifyErrorIgnoresTemperatureAlarmsOnly) {
    EXPECT_EQ(VerifyError(w.get()), 0);
    for (int c : {ERR_TEMP1_HIGH, ERR_TEMP2_HIGH, ERR_TEMP1_WARN, ERR_TEMP2_WARN})
        AddErrore(w.get(), c);
    EXPECT_EQ(VerifyError(w.get()), 0);
    // This code has the same caption as ERR_TEMP1_HIGH but is not among the four ignored ones, so
    // it counts as an error.
    AddErrore(w.get(), ERR_TEMP1_WAS_HIGH);
    EXPECT_EQ(VerifyError(w.get()), 1);
}

TEST_F(ErrorListTest, CaptionTwoIsReplacedAndBounded) {
    SetErrorCaption2(w.get(), ERR_COMM, "Err ST");
    EXPECT_STREQ(w->errorTable[ERR_COMM].line2, "Err ST");
    // The text must be longer than the caption field, or the cut would not be exercised.
    std::string longText(60, 'x');
    SetErrorCaption2(w.get(), ERR_AMP_FAULT, longText.c_str());
    EXPECT_EQ(strlen(w->errorTable[ERR_AMP_FAULT].line2), sizeof w->errorTable[0].line2 - 1);
}

// Several threads raising and clearing codes at once must leave a list without duplicates whose
// count matches its entries.
TEST_F(ErrorListTest, ConcurrentAddAndDeleteKeepTheListConsistent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 2000; i++) {
                int code = (i * 7 + t) % kErrorCodes;
                if (code == ERR_PORT_OPEN)
                    continue;
                // One step in three deletes and the others add, so the list grows and shrinks
                // while the threads overlap.
                if (i % 3 == 0)
                    DeleteErrore(w.get(), code);
                else
                    AddErrore(w.get(), code);
            }
        });
    // The list is read only after all threads have ended. A thread still joinable when the vector
    // is destroyed would terminate the program.
    for (auto& th : threads)
        th.join();
    std::vector<int> l = list();
    std::vector<int> seen(kErrorCodes, 0);
    for (int c : l) {
        // These two are ASSERTs because the code is used as an index into seen just below.
        ASSERT_GE(c, 0);
        ASSERT_LT(c, kErrorCodes);
        EXPECT_EQ(++seen[c], 1) << "duplicate " << c;
    }
    EXPECT_EQ(int(l.size()), w->errorCount.load());
}

} // namespace
