/*
 * Exercises the settings kept in files under /opt/set: the filter table, and for each bank a band
 * table and the tuning memories of the antennas. The tests put files below a temporary root, load
 * them into a Works context and check its tables, the log and the queued amplifier commands; for
 * saving they compare the written text. Later tests combine these loads and saves into copying,
 * resetting and changing banks. The last one lets two contexts save the same files at once.
 */
#include "settings/banks.h"

#include "amplifier/automation.h"
#include "core/works.h"
#include "services/cmdqueue.h"
#include "settings/setfiles.h"
#include "settings/setup.h"
#include "settings/tunemem.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// No setup record is attached here; the test that needs the bank number saved attaches its own.
struct BanksTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override { InitGlobalVar(w.get()); }

    std::vector<int> drain() { return drainCommands(w.get()); }
    bool logHas(const std::string& needle) { return root.logHas(needle); }
};

TEST_F(BanksTest, FilterFileRowsAndChoice) {
    // The rows mix spaces, tabs, a carriage return and a hexadecimal number, which the loader must
    // all accept. Flags 256 and -1 are tested because in a single byte they would turn into 0 and
    // 255, and 256 would then pass for a valid off.
    root.write("/opt/set/filter.txt", "; header\n1800000 2000000 1\n0x2faf080 54000000 1\n"
                                      "3000000\t4000000\t2\r\n3500000 4000000 1\n7000000 7300000 1\n"
                                      "1 2 256\n1 2 -1\n1 2 0\n1 2 1\n");
    LoadTabFiltri(w.get());
    EXPECT_EQ(w->filterTable[1].fStart, 50000000) << "hexadecimal limit";
    // A flag other than 0 or 1 is taken as off, so the page shows the filter as it is used.
    EXPECT_EQ(w->filterTable[2].enabled, 0);
    EXPECT_EQ(w->filterTable[5].enabled, 0);
    EXPECT_EQ(w->filterTable[6].enabled, 0);
    // These messages count filters from 1, so filter 3 is filterTable[2].
    EXPECT_TRUE(logHas("filter.txt filter 3: enabled -2- is not 0 or 1, it stays off"));
    EXPECT_TRUE(logHas("filter.txt filter 6: enabled -256- is not 0 or 1"));
    EXPECT_TRUE(logHas("filter.txt filter 7: enabled --1- is not 0 or 1"));
    EXPECT_EQ(w->filterTable[7].fStart, 1) << "rows after the eighth are ignored";
    // This message counts from 0: Filter 1 is filterTable[1].
    EXPECT_TRUE(logHas("Filter 1 50000000,54000000,1"));

    // Bit n of the mask stands for row n, so row 4 gives 0x10. The order of the cases matters,
    // since a command is sent only when the mask differs from the one the previous case left.
    // 3600000 lies in rows 2 and 3, but row 2 is off, hence 0x08.
    struct Case {
        const char* legend;
        int32_t freq;
        uint8_t mask;
        bool sent;
    } cases[] = {
        {"160 m: filter 1", 1900000, 0x01, true},
        {"the same filter again sends nothing", 2000000, 0x01, false},
        {"a row enabled with 2 is never chosen", 3200000, 0x00, true},
        {"no filter again sends nothing", 3300000, 0x00, false},
        {"overlapping rows: the first enabled one", 3600000, 0x08, true},
        {"6 m", 50100000, 0x02, true},
        {"40 m upper limit included", 7300000, 0x10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        w->freqHz = c.freq;
        SetFilterFromfreq(w.get());
        EXPECT_EQ(w->filterMask.load(), c.mask);
        EXPECT_EQ(drain(), c.sent ? std::vector<int>{LIN_FILTER} : std::vector<int>{});
    }
    EXPECT_TRUE(logHas(">>>>>>>>>>>>>>> SET FILTER: 5!!"));
    EXPECT_TRUE(logHas(">>>>>>>>>>>>>>> SET NESSUN FILTER!!"));
}

TEST_F(BanksTest, MissingFilterFileDisablesEveryFilterAndSaveWritesTheFixedHeader) {
    // The row starts enabled so that the missing file visibly turns it off.
    w->filterTable[0] = {1, 2, 1};
    LoadTabFiltri(w.get());
    EXPECT_EQ(w->filterTable[0].enabled, 0);
    EXPECT_TRUE(logHas("Filter File not FOUND!!"));
    // 1 Hz lies inside the row's limits of 1 to 2, so a filter left enabled would be chosen and a
    // command queued.
    w->freqHz = 1;
    SetFilterFromfreq(w.get());
    EXPECT_TRUE(drain().empty());

    w->filterTable[0] = {1800000, 2000000, 1};
    ASSERT_EQ(SaveTabFiltri(w.get()), 0);
    const std::string text = root.read("/opt/set/filter.txt");
    // The header includes its newline, so the rows begin exactly at offset 160.
    const std::string header = text.substr(0, text.find('\n') + 1);
    EXPECT_EQ(header.size(), 160u);
    EXPECT_EQ(header.substr(0, 20), ";Fstart(hz)\tFstop   ");
    std::string rows = "1800000\t\t2000000\t\t1 \n";
    // All eight rows are written, the unused ones as zeros.
    for (int i = 1; i < 8; ++i)
        rows += "0\t\t0\t\t0 \n";
    EXPECT_EQ(text.substr(160), rows);
    LoadTabFiltri(w.get());
    EXPECT_EQ(w->filterTable[0].fStop, 2000000);
    EXPECT_EQ(w->filterTable[0].enabled, 1);
}

TEST_F(BanksTest, AntennaFileModeRowsAndBandChoice) {
    // The fields of a row are name, lower limit, upper limit, operate, antenna, tuner bypass,
    // attenuator and power. The line with the exclamation mark gives the mode that the loader
    // returns.
    root.write("/opt/set/antenna_b2.txt", "; bank 2\n!Gen\n160m 1800000 2000000 1 2 0 2 1.5\n"
                                          "20m 14000000 14350000 0 3 1 0 0.0\r\n");
    EXPECT_EQ(LoadTabConfig(w.get(), 2), MODE_GENERIC);
    EXPECT_EQ(w->bandCount.load(), 2);
    EXPECT_EQ(w->forceBandUpdate.load(), -1);
    const BandRow& r = w->bandTable[0];
    EXPECT_STREQ(r.name, "160m");
    EXPECT_EQ(r.operate, 1);
    EXPECT_EQ(r.antenna, 2);
    EXPECT_EQ(r.tunerBypass, 0);
    EXPECT_EQ(r.attenuator, 2);
    EXPECT_FLOAT_EQ(r.tqPower, 1.5f);

    struct Case {
        int32_t freq;
        // Both limits belong to the band: 14350000 is still inside, one hertz more gives -1.
        int band;
    } cases[] = {{14350000, 1}, {14350001, -1}, {14000000, 1}, {1799999, -1}, {1800000, 0}};
    for (const auto& c : cases) {
        w->freqHz = c.freq;
        EXPECT_EQ(SearchBandaIdx(w.get()), c.band) << c.freq;
    }

    w->ModeWorkIdx = MODE_817;
    ASSERT_EQ(SaveTabConfig(w.get(), 2), 0);
    // The mode line is written from ModeWorkIdx, not from what the file held before. The comment
    // line and the carriage return are not kept.
    EXPECT_EQ(root.read("/opt/set/antenna_b2.txt"),
              "!817\n160m 1800000 2000000 1 2 0 2 1.5\n20m 14000000 14350000 0 3 1 0 0.0\n");
}

TEST_F(BanksTest, AntennaFileFallbacksAndSanityPass) {
    // No file: the default table, interface mode 1.
    EXPECT_EQ(LoadTabConfig(w.get(), 0), MODE_BIX);
    EXPECT_EQ(w->bandCount.load(), 11);
    EXPECT_STREQ(w->bandTable[10].name, "6m");
    EXPECT_EQ(w->bandTable[10].tunerBypass, 1);

    // No "!" line; twelve rows (the twelfth ignored); the third row's upper limit is 0: names and
    // limits go back to the defaults, the per-band fields read stay.
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "b" + std::to_string(i) + " " + std::to_string(1000 + i) + " " + (i == 2 ? "0" : "2000") +
                " 1 3 0 1 0.5\n";
    root.write("/opt/set/antenna_b1.txt", text);
    EXPECT_EQ(LoadTabConfig(w.get(), 1), MODE_BIX);
    EXPECT_TRUE(logHas("Error Reinit antenna"));
    EXPECT_EQ(w->bandCount.load(), 11);
    EXPECT_STREQ(w->bandTable[2].name, "60m");
    EXPECT_EQ(w->bandTable[2].fStop, 5450000);
    EXPECT_EQ(w->bandTable[2].antenna, 3);
    EXPECT_EQ(w->bandTable[2].operate, 1);

    // A name longer than 7 characters is cut, and the row's numbers then read 0.
    root.write("/opt/set/antenna_b3.txt", "!Bix\n160metres 1800000 2000000 1 1 0 0 0.0\n");
    EXPECT_EQ(LoadTabConfig(w.get(), 3), MODE_BIX);
    EXPECT_TRUE(logHas("Error Reinit antenna"));
    EXPECT_STREQ(w->bandTable[0].name, "160m");

    // Per-band values the amplifier cannot take go back to the safe ones.
    root.write("/opt/set/antenna_b4.txt", "!Gen\n40m 7000000 7300000 1 9 0 7 9.5\n");
    EXPECT_EQ(LoadTabConfig(w.get(), 4), MODE_GENERIC);
    EXPECT_EQ(w->bandTable[0].antenna, 1);
    EXPECT_EQ(w->bandTable[0].attenuator, 0);
    // Operate was a valid 1 in the file, yet it is switched off along with the values that were
    // out of range.
    EXPECT_EQ(w->bandTable[0].operate, 0);
    EXPECT_EQ(w->bandTable[0].tqPower, 0.0f);
}

TEST_F(BanksTest, SaveToBankRecordsTheBandOfTheFrequency) {
    // In the default table 7.1 MHz falls into row 3, the 40 m band, which the save has to update.
    InitTabAntenna(w.get(), 0);
    w->ModeWorkIdx = MODE_GENERIC;
    w->freqHz = 7100000;
    w->tuneBypass = 0;
    w->attenuator = 2;
    w->attenuatorReq = 2;
    // The last argument counts antennas from 0 while the table counts from 1, so 2 is stored as 3.
    ASSERT_EQ(SaveToBank(w.get(), 0, 2), 0);
    const BandRow& r = w->bandTable[3];
    EXPECT_EQ(r.antenna, 3);
    EXPECT_EQ(r.tunerBypass, 0);
    EXPECT_EQ(r.attenuator, 2);
    EXPECT_EQ(r.operate, 1);
    const std::string text = root.read("/opt/set/antenna.txt");
    EXPECT_NE(text.find("!Gen\n"), std::string::npos);
    EXPECT_NE(text.find("\n40m 7000000 7300000 1 3 0 2 0.0\n"), std::string::npos);

    // Standby, and a frequency outside every band still rewrites the file unchanged.
    w->attenuatorReq = 4;
    SaveToBank(w.get(), 0, 2);
    EXPECT_EQ(w->bandTable[3].operate, 0);
    const std::string before = root.read("/opt/set/antenna.txt");
    w->freqHz = 12000000;
    // Emptying the file proves that the next save writes it again, even though no band is changed.
    root.write("/opt/set/antenna.txt", "");
    SaveToBank(w.get(), 0, 0);
    EXPECT_EQ(root.read("/opt/set/antenna.txt"), before);
}

TEST_F(BanksTest, BankFilesDeletedOnlyByTheirNumbers) {
    char path[64];
    // The second argument picks the file: 0 to 2 the tuning memory of antenna 1 to 3, and 3 the
    // band table. Bank 0 has no number in its name, and bank 20 is the first one refused.
    EXPECT_TRUE(bankFilePath(19, 2, path, sizeof path));
    EXPECT_STREQ(path, "/opt/set/atu_ant3_b19.txt");
    EXPECT_TRUE(bankFilePath(0, 3, path, sizeof path));
    EXPECT_STREQ(path, "/opt/set/antenna.txt");
    EXPECT_FALSE(bankFilePath(20, 0, path, sizeof path));
    EXPECT_FALSE(bankFilePath(0, 4, path, sizeof path));
    EXPECT_FALSE(bankFilePath(-1, 0, path, sizeof path));

    root.write("/opt/set/atu_ant2_b7.txt", "1 2000 1 1 1 1\n");
    root.write("/opt/set/antenna_b7.txt", "!Gen\n");
    // Kind 1 removes the tuning memory of antenna 2 only; the band table of the same bank has to
    // survive.
    EXPECT_EQ(DeleteFileConf(w.get(), 7, 1), 0);
    EXPECT_FALSE(root.exists("/opt/set/atu_ant2_b7.txt"));
    EXPECT_TRUE(root.exists("/opt/set/antenna_b7.txt"));
    EXPECT_NE(DeleteFileConf(w.get(), 20, 3), 0);
    EXPECT_TRUE(logHas("can't delete file bank 20"));

    // Replacing rm with a script that exits 1 makes the deletion fail, which the caller must learn
    // from the result.
    root.command("/bin/rm", "#!/bin/sh\nexit 1\n");
    EXPECT_NE(DeleteFileConf(w.get(), 7, 3), 0);
    EXPECT_TRUE(logHas("can't delete file bank 7"));
    // A failing remount gets a message of its own, different from that of a failed deletion.
    root.command("/bin/mount", "#!/bin/sh\nexit 1\n");
    EXPECT_NE(DeleteFileConf(w.get(), 7, 3), 0);
    EXPECT_TRUE(logHas("can't mount rw /opt/set/"));
}

TEST_F(BanksTest, CopyKeepsTheOriginsModeAndReloadsTheBankInUse) {
    root.write("/opt/set/antenna_b1.txt", "!817\n20m 14000000 14350000 1 2 0 1 0.0\n");
    root.write("/opt/set/atu_ant2_b1.txt", "3117 14070000 1 2 10 20\n");
    root.write("/opt/set/antenna.txt", "!Gen\n40m 7000000 7300000 1 1 1 0 0.0\n");
    // Bank 0 is in use while bank 1 is copied to bank 4, so neither end of the copy is what memory
    // should hold afterwards.
    w->bankIdx = 0;
    LoadAllBankTable(w.get(), 0);
    EXPECT_EQ(w->ModeWorkIdx.load(), MODE_GENERIC);
    EXPECT_EQ(drain(), std::vector<int>{LIN_SETTINGS});

    CopyBank(w.get(), 1, 4);
    // A save takes the mode from ModeWorkIdx, which is generic at this moment. The copy has to
    // carry the origin's mode across, or this line would read !Gen.
    EXPECT_EQ(root.read("/opt/set/antenna_b4.txt"), "!817\n20m 14000000 14350000 1 2 0 1 0.0\n");
    EXPECT_EQ(root.read("/opt/set/atu_ant2_b4.txt"), "3117 14070000 1 2 10 20\n");
    // The bank in use is what memory holds again.
    EXPECT_EQ(w->ModeWorkIdx.load(), MODE_GENERIC);
    EXPECT_STREQ(w->bandTable[0].name, "40m");
    // Slot 3117 of antenna 2 exists in bank 1 only; finding it valid here would mean the origin's
    // tunings had stayed in memory.
    EXPECT_EQ(w->tuneMem[1][3117].valid, 0);
    EXPECT_EQ(w->forceBandUpdate.load(), -1);

    // Reset of one bank, then of all banks below maxBank.
    w->maxBank = 5;
    ResetBank(w.get(), 4);
    EXPECT_FALSE(root.exists("/opt/set/antenna_b4.txt"));
    EXPECT_TRUE(root.exists("/opt/set/antenna_b1.txt"));
    // A number equal to maxBank, here 5, stands for all banks, where a lower one resets just that
    // bank.
    ResetBank(w.get(), 5);
    EXPECT_FALSE(root.exists("/opt/set/antenna_b1.txt"));
    EXPECT_FALSE(root.exists("/opt/set/antenna.txt"));
    EXPECT_EQ(w->ModeWorkIdx.load(), MODE_BIX) << "the current bank reloads from the defaults";
}

TEST_F(BanksTest, BankChangeWrapsAfterTheLastBankAndIsSaved) {
    SetupRecord setup{};
    w->setup = &setup;
    readSetup(w.get()); // writes the new file, as on a first start
    // Returns the text after the name and its colon on the line that begins with them; a missing
    // entry gives a text that no expected value matches.
    auto saved = [&](const std::string& name) -> std::string {
        for (const auto& line : splitLines(root.read("/opt/set/setup.txt")))
            if (line.rfind(name + ": ", 0) == 0)
                return line.substr(name.size() + 2);
        return "(missing)";
    };
    // Three banks are numbered 0 to 2, so starting from 1 the first change gives 2 and the second
    // wraps to 0.
    w->maxBank = 3;
    w->bankIdx = 1;
    // Set to 0 so that the -1 asking for a new band update can only come from the change.
    w->forceBandUpdate = 0;
    ChangeBanco(w.get());
    EXPECT_EQ(w->bankIdx.load(), 2);
    EXPECT_EQ(saved("NumBanco"), "2");
    EXPECT_EQ(w->forceBandUpdate.load(), -1);
    ChangeBanco(w.get());
    EXPECT_EQ(w->bankIdx.load(), 0);
    EXPECT_EQ(saved("NumBanco"), "0");
}

// A remote antenna change against the key doing the same, each ending in a bank save, and the end
// of an autotune against the tune-save key: two savers of one file at once. Every save succeeds
// and the file is always one saver's whole version.
TEST_F(BanksTest, ConcurrentSavesOfOneFileLeaveAWholeVersion) {
    root.write("/opt/set/antenna_b1.txt", "!Gen\n160m 1800000 2000000 1 2 0 2 1.5\n20m 14000000 14350000 0 3 1 0 0.0\n");
    root.write("/opt/set/atu_ant1_b1.txt", "2120 7100000 1 2 30 40\n");
    root.write("/opt/set/antenna_b2.txt", "!817\n40m 7000000 7300000 1 1 1 0 0.0\n");
    root.write("/opt/set/atu_ant1_b2.txt", "0 1800000 1 1 5 6\n3000 14200000 1 0 7 8\n");
    // Each saver has its own context, so the two threads compete for the files of bank 3 and not
    // for tables in memory.
    struct Saver {
        std::unique_ptr<Works> w = std::make_unique<Works>();
        std::string band, tune; // what its saves write
    } savers[2];
    // One after the other, each context saves to bank 3 and the text is read back. These are the
    // only two whole versions the race may later show.
    for (int i = 0; i < 2; ++i) {
        Works* w = savers[i].w.get();
        InitGlobalVar(w);
        LoadAllBankTable(w, i + 1);
        ASSERT_EQ(SaveTabConfig(w, 3), 0);
        ASSERT_EQ(SaveTabAtu(w, 3, 0), 0);
        savers[i].band = root.read("/opt/set/antenna_b3.txt");
        savers[i].tune = root.read("/opt/set/atu_ant1_b3.txt");
    }
    // With equal texts a mixture of both could not be recognised.
    ASSERT_NE(savers[0].band, savers[1].band);
    ASSERT_NE(savers[0].tune, savers[1].tune);
    // The window held open around the race, as a longer writer holds it: the saves themselves
    // then remount nothing.
    ASSERT_EQ(mountSetRW(), 0);
    // After its own save a thread may already read the other's version, so either one counts as
    // whole. Each thread counts in its own variables, which therefore need no lock.
    auto race = [&](Saver& me, int* failed, int* torn) {
        for (int k = 0; k < 1000; ++k) {
            *failed += SaveTabConfig(me.w.get(), 3) != 0;
            *failed += SaveTabAtu(me.w.get(), 3, 0) != 0;
            const std::string band = root.read("/opt/set/antenna_b3.txt");
            const std::string tune = root.read("/opt/set/atu_ant1_b3.txt");
            *torn += band != savers[0].band && band != savers[1].band;
            *torn += tune != savers[0].tune && tune != savers[1].tune;
        }
    };
    int failed[2] = {0, 0}, torn[2] = {0, 0};
    // A thread copies its arguments and a Saver cannot be copied because of its unique_ptr, hence
    // the reference wrapper.
    std::thread a(race, std::ref(savers[0]), &failed[0], &torn[0]);
    std::thread b(race, std::ref(savers[1]), &failed[1], &torn[1]);
    // The counters may be read only after both threads have ended.
    a.join();
    b.join();
    // Closes the window opened before the race.
    ASSERT_EQ(mountSetRO(), 0);
    EXPECT_EQ(failed[0] + failed[1], 0);
    EXPECT_EQ(torn[0] + torn[1], 0);
    EXPECT_FALSE(root.logHas("can't rename"));
    std::vector<std::string> left;
    // A temporary file still here would mean that some save did not finish its rename.
    for (const auto& e : std::filesystem::directory_iterator(root.at("/opt/set")))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            left.push_back(e.path().filename().string());
    // The message is evaluated only when the check fails, so left[0] is not touched while the list
    // is empty.
    EXPECT_TRUE(left.empty()) << left[0];
}

} // namespace
