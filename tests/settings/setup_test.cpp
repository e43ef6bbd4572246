// The settings file: reading, writing, the log of the settings and the write window of /opt/set.
#include "settings/setup.h"

#include "core/works.h"
#include "settings/setfiles.h"
#include "settings/writewindow_fixture.h"
#include "support/testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using ::testing::HasSubstr;

namespace {

// The file written when there is none, line by line; the passphrase line is checked by pattern.
const char* const kNewFile[] = {
    "EnableKeyb: 1",
    "EnableSpi: 0",
    "EnableTouch: 0",
    "DelayedTouch: 0",
    "EnableGPIO: 1",
    "EnableRead: 0",
    "EnableWrite: 0",
    "EnableCAT: 0",
    "EnableLinear: 1",
    "EnableTime: 1",
    "WebSocket: 1",
    "Pitch: 2500",
    "Quality: 100",
    "AudioIn: hw:1",
    "InChannels: 2",
    "AudioCompress: 30000",
    "AudioOut: hw:1",
    "Server: 127.0.0.1",
    "TcpPort: 6666",
    "CatPort: /dev/TARQCAT",
    "SerPort: /dev/TARQSER",
    "LinPort: /dev/ttyAMA0",
    "NumAntenna: 1",
    "EnablePwrPeak: 0",
    "TempMode: 0",
    "FreqSensIn: 0",
    "FreqPeriodTime: 10",
    "AttenuatorTune: 0",
    "SWRescAutoTune: 0",
    "ViewTimeStr: 0",
    "ViewTemp: 0",
    "MaxTemperature: 700",
    "MaxTemperature2: 800",
    "AutoTuneMaxCicli: 0",
    "PowerUnits: 0",
    "SaveScreenIdx: 0",
    "AutoTuneMode: 0",
    "EnableFFT: 0",
    "Divide: 4",
    "MaxTempAllowed: 75",
    "MaxTempAllowed2: 85",
    "PSpar1: 1",
    "PSpar2: 1000",
    "Isteresi1: 3",
    "Isteresi2: 1",
    "PSpar3: 0",
    "PSpar4: 0",
    "OffsetPlot: 0",
    "RefLevelPlot: 0",
    "RefPosPlot: 10",
    "PointDivPlot: 10",
    "CatSerialPort: /dev/TARQ817",
    "TUNEenabled: 0",
    "TUNEpttout: 1",
    "NumBanco: 0",
    "GMpar1: 2",
    "GMpar2: 100",
    "Peak_media: 2",
    // The defaults in memory are a decrement of 1.0 and a long press of 0.5 s: the file says so.
    "Peak_ValDec: 10",
    "Peak_TimeDec: 1",
    "Peak_Time: 3000",
    "MAXbank: 3",
    "BTN_longpress_Time: 5",
    "EnableDebug: 0",
    "Enable1600: 1",
    "EnableLOGTemp: 0",
    "AudioBuffers: 20",
    "AutoTuneTipo: 0",
    "CPUTempVentola: 80",
    "CPUPercVentola: 70",
    "ChunkTime: 10.000000",
    "BufferingTime: 100.000000",
    "FANmode: 0",
    "ViewType: 1",
    "ViewTX: 0",
    "WTenable: 0",
    "WTposition: 0",
    "WTscroll: 0",
    "WTminVal: -140.000000",
    "WTmaxVal: -40.000000",
    "LocalRemote: 0",
};

// The path as the program names it; TempRoot places it under its own directory, and root.at gives
// the real one.
const std::string kFile = "/opt/set/setup.txt";

// "A" and six letters or digits.
bool passphraseForm(const std::string& p) {
    if (p.size() != 7 || p[0] != 'A')
        return false;
    // The cast matters because isalnum is undefined for a negative char.
    for (char c : p)
        if (!isalnum((unsigned char)c))
            return false;
    return true;
}

// Holds the record and the Works that the reader and the writer share. Both reach the record
// through w->setup, so a test that makes a new Works has to set that pointer again before it calls
// readSetup or writeSetup.
struct SetupFixture : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    SetupRecord rec{};

    void SetUp() override { w->setup = &rec; }

    // Puts the text in place as the settings file and reads it as a start of the program would. It
    // replaces the whole file, so nothing of an earlier load or save remains.
    void load(const std::string& text) {
        root.write(kFile, text);
        readSetup(w.get());
    }
    // The saved value of one key, as its line stands in setup.txt.
    std::string savedLine(const std::string& key) {
        // The colon and blank belong to the match; without them MaxTemperature would also find the
        // line of MaxTemperature2.
        for (const std::string& l : splitLines(root.read(kFile)))
            if (l.rfind(key + ": ", 0) == 0)
                return l;
        // No saved line looks like this, so a comparison fails and names the key that is missing.
        return "(no line for " + key + ")";
    }
    std::vector<std::string> logWith(const std::string& text) { return logLinesWith(root, text); }
    std::string tempFiles() const { return tempFilesUnderSet(root); }
};

using NewFile = SetupFixture;

TEST_F(NewFile, HoldsTheDefaultsInOrderAndAFreshPassphrase) {
    readSetup(w.get());
    std::vector<std::string> lines = splitLines(root.read(kFile));
    ASSERT_EQ(lines.size(), 82u);
    ASSERT_EQ(lines[0].rfind("Passphrase: ", 0), 0u) << lines[0];
    // "Passphrase: " has 12 characters, so the value starts at offset 12.
    EXPECT_TRUE(passphraseForm(lines[0].substr(12))) << lines[0];
    // The passphrase in memory must be the one written, or a client's login would change at the
    // next start.
    EXPECT_EQ(lines[0], std::string("Passphrase: ") + w->passphrase);
    // kNewFile leaves out the passphrase line, so line i of the file is its entry i - 1.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], kNewFile[i - 1]) << "line " << i + 1;
    EXPECT_EQ(root.read(kFile).back(), '\n');
    EXPECT_FALSE(root.exists(kFile + ".tmp"));
}

TEST_F(NewFile, TwoStartsDrawDifferentPassphrases) {
    readSetup(w.get());
    std::string first = w->passphrase;
    // The newer root takes the place of the fixture's, so the second read finds no settings file
    // either and has to draw its own passphrase.
    TempRoot other;
    auto w2 = std::make_unique<Works>();
    SetupRecord rec2{};
    w2->setup = &rec2;
    readSetup(w2.get());
    EXPECT_TRUE(passphraseForm(first)) << first;
    EXPECT_TRUE(passphraseForm(w2->passphrase)) << w2->passphrase;
    EXPECT_NE(first, std::string(w2->passphrase));
}

TEST_F(NewFile, IsReportedAndWrittenInsideTheWriteWindow) {
    readSetup(w.get());
    std::vector<std::string> log = root.logLines();
    // Two lines and no more: creating the file logs neither a list of settings nor a fault of the
    // save.
    ASSERT_EQ(log.size(), 2u) << root.read("/var/log/bixzal.log");
    EXPECT_THAT(log[0], HasSubstr("stderr: Init Setup! "));
    EXPECT_THAT(log[1], HasSubstr("err: can't open /opt/set/setup.txt"));
    std::vector<std::string> calls = splitLines(root.read("/var/log/mount.calls"));
    // The reader itself writes the new file, and it goes through the same pair of remounts as a
    // later save.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "-o remount defaults,rw " + root.at("/opt/set"));
    EXPECT_EQ(calls[1], "-v -n -o remount -r " + root.at("/opt/set"));
}

TEST_F(NewFile, ChunkFieldsFollowTheFileFromTheNextStartOn) {
    readSetup(w.get());
    // The first start does not parse the file it has just written, so the chunk length is still
    // the start value of 240 although the file says 10 ms.
    EXPECT_EQ(w->chunkFrames, 240);
    std::string written = root.read(kFile);
    readSetup(w.get());
    // Now ChunkTime is read: 10 ms at 48 frames per millisecond are 480 frames, and a
    // BufferingTime of 100 ms makes 100 / 10 = 10 chunks.
    EXPECT_EQ(w->chunkFrames, 480);
    EXPECT_EQ(w->captureChunkFrames, 480);
    EXPECT_EQ(w->bufferChunks, 10);
    // Reading the new file and saving it again changes nothing.
    writeSetup(w.get());
    EXPECT_EQ(root.read(kFile), written);
}

// One file text, and what it must leave in memory.
struct ReadCase {
    const char* legend;
    std::string text;
    // Sees the state right after readSetup, before a save could alter the file or the record.
    std::function<void(const Works&, const SetupRecord&)> check;
};

struct Reading : SetupFixture {
    // Each case reads its file into a fresh record.
    template <size_t N> void runCases(const ReadCase (&cases)[N]) {
        for (const ReadCase& c : cases) {
            SCOPED_TRACE(c.legend);
            // Zeroing the record makes sure that a default a case expects was set by this read and
            // not left by the case before.
            rec = SetupRecord{};
            w = std::make_unique<Works>();
            // The new Works does not know the record yet, and readSetup works through this
            // pointer.
            w->setup = &rec;
            load(c.text);
            c.check(*w, rec);
        }
    }
};

TEST_F(Reading, LinesAreSplitTrimmedAndMatchedAsWritten) {
    const ReadCase cases[] = {
        {"CR LF reads like LF", "TcpPort: 7000\r\nPitch: 1234\r\nEnableKeyb: 0\r\n",
         [](const Works& w, const SetupRecord& s) {
             EXPECT_EQ(w.tcpPort, 7000);
             EXPECT_STREQ(s.Pitch, "1234");
             // Character keys stay characters in the record, so '0' here is the digit and not a
             // zero byte.
             EXPECT_EQ(s.EnableKeyb, '0');
         }},
        {"last line without a line feed", "Quality: 42",
         [](const Works&, const SetupRecord& s) { EXPECT_STREQ(s.Quality, "42"); }},
        {"a line over 99 characters is split; the rest is ignored",
         "Pitch: 1" + std::string(120, 'y') + "\nQuality: 42\n",
         [](const Works&, const SetupRecord& s) {
             // The first piece of 99 characters holds "Pitch: " and 92 more, of which the field
             // keeps nine: the 1 and eight of the y's. The second piece is y's alone and matches
             // no key.
             EXPECT_STREQ(s.Pitch, "1yyyyyyyy");
             EXPECT_STREQ(s.Quality, "42");
         }},
        {"the piece after 99 characters is matched like a line",
         "Server: " + std::string(91, 'x') + "TcpPort: 7001\n",
         [](const Works& w, const SetupRecord& s) {
             // "Server: " and 91 x's make exactly 99 characters, so the next piece starts with
             // TcpPort and is taken as a line of its own.
             EXPECT_EQ(w.tcpPort, 7001);
             // The field holds 15 characters, the length of the longest dotted IPv4 address, and
             // the rest of the 91 is dropped.
             EXPECT_STREQ(s.Server, std::string(15, 'x').c_str());
             EXPECT_STREQ(w.serverAddress, s.Server);
         }},
        {"keys are case-sensitive and need the colon and blank",
         "tcpport: 1\nTcpPort:2\nTcpPort 3\n# TcpPort: 4\n\n",
         [](const Works& w, const SetupRecord&) { EXPECT_EQ(w.tcpPort, 6666); }},
        {"a key given twice takes its last value", "TcpPort: 1\nPSpar1: 7\nTcpPort: 2\n",
         [](const Works& w, const SetupRecord&) {
             // The key between the two stays untouched: a later line replaces the value of its own
             // key alone.
             EXPECT_EQ(w.tcpPort, 2);
             EXPECT_EQ(w.psPar1, 7);
         }},
        {"MaxTemperature2 is not taken for MaxTemperature", "MaxTemperature2: 500\n",
         [](const Works& w, const SetupRecord&) {
             // 70.0 is the default, written as 700 in the file. A match by the beginning of the
             // name would have put 50.0 here.
             EXPECT_FLOAT_EQ(w.maxTemperature, 70.0f);
             EXPECT_FLOAT_EQ(w.maxTemperature2, 50.0f);
         }},
        {"characters give their number", "TempMode: 1\nFANmode: 2\nViewType: 3\nSaveScreenIdx: 4\n",
         [](const Works& w, const SetupRecord& s) {
             // Works gets the number a character stands for, while the record keeps the character,
             // as the check of ViewType below shows.
             EXPECT_EQ(w.tempMode, 1);
             EXPECT_EQ(w.FANmode, 2);
             EXPECT_EQ(w.viewType, 3);
             EXPECT_EQ(w.saveScreenIdx, 4);
             EXPECT_EQ(s.ViewType, '3');
         }},
        {"only the first character of a c value counts", "LocalRemote: 1xyz\n",
         [](const Works& w, const SetupRecord& s) {
             EXPECT_EQ(w.localRemote, 1);
             EXPECT_EQ(s.LocalRemote, '1');
         }},
        {"an empty c value keeps the default", "TempMode: \nEnableKeyb: \n",
         [](const Works& w, const SetupRecord& s) {
             // The default must come back as the character '0'; a zero byte taken from the empty
             // value would end up in the next saved file.
             EXPECT_EQ(s.TempMode, '0');
             EXPECT_EQ(w.tempMode, 0);
             // The default of this key is '1', so the check tells a kept default from a value that
             // was merely cleared.
             EXPECT_EQ(s.EnableKeyb, '1');
         }},
        {"NumAntenna counts from 1", "NumAntenna: 3\n",
         [](const Works& w, const SetupRecord& s) {
             // The file counts antennas from 1 and the index in memory from 0, so 3 becomes 2; the
             // record keeps the file's character.
             EXPECT_EQ(w.antennaIdx, 2);
             EXPECT_EQ(s.NumAntenna, '3');
         }},
        {"EnableDebug 2 loads mode 2", "EnableDebug: 2\n",
         [](const Works& w, const SetupRecord&) { EXPECT_EQ(w.enableDebug, 2); }},
        {"AudioCompress goes to both fields", "AudioCompress: 12000\n",
         [](const Works& w, const SetupRecord& s) {
             // Both fields must take the value, or the compression in use would differ from the
             // one configured.
             EXPECT_EQ(w.audioCompress, 12000);
             EXPECT_EQ(w.audioCompressCur, 12000);
             EXPECT_STREQ(s.AudioCompress, "12000");
         }},
        {"an integer stops at the first non-digit", "PSpar2: 12abc\nRefLevelPlot:  -7\n",
         [](const Works& w, const SetupRecord& s) {
             // The number ends before the first letter, but the record keeps the text uncut, as
             // checked below.
             EXPECT_EQ(w.psPar2, 12);
             // Further blanks after the separator and a minus sign are accepted.
             EXPECT_EQ(w.refLevelPlot, -7);
             EXPECT_STREQ(s.PSpar2, "12abc");
         }},
        {"the bank and the tuner bytes", "NumBanco: 5\nTUNEenabled: 128\nTUNEpttout: 0\nMAXbank: 19\n",
         [](const Works& w, const SetupRecord&) {
             // Bank 5 lies beyond the default MAXbank of 3, and its line comes before the one that
             // raises the limit to 19. It can be accepted because the two are compared after the
             // whole file has been read.
             EXPECT_EQ(w.bankIdx, 5);
             // 128 does not fit a signed byte, so this fails if the value passes through one.
             EXPECT_EQ(w.tuneEnabled, 128);
             EXPECT_EQ(w.tunePttOut, 0);
             EXPECT_EQ(w.maxBank, 19);
         }},
        {"waterfall levels", "WTminVal: -120.5\nWTmaxVal: -30\n",
         [](const Works& w, const SetupRecord& s) {
             // Works holds the level as a double and the record as a float; -120.5 is exact in
             // both.
             EXPECT_DOUBLE_EQ(w.wtMinVal, -120.5);
             EXPECT_DOUBLE_EQ(w.wtMaxVal, -30.0);
             EXPECT_FLOAT_EQ(s.WTminVal, -120.5f);
         }},
    };
    runCases(cases);
}

TEST_F(Reading, OverLongAndNonNumericValues) {
    const ReadCase cases[] = {
        {"a text is cut to its field", "Pitch: 12345678901234\nInChannels: 12\nCatPort: /dev/ttyUSB0123456\n",
         [](const Works&, const SetupRecord& s) {
             // The fields hold nine, one and twelve characters: "/dev/ttyUSB0" is twelve long, so
             // the digits after it are lost.
             EXPECT_STREQ(s.Pitch, "123456789");
             EXPECT_STREQ(s.InChannels, "1");
             EXPECT_STREQ(s.CatPort, "/dev/ttyUSB0");
         }},
        {"an integer is read from the cut text", "MaxTempAllowed: 0008012\nDivide: 128\n",
         [](const Works& w, const SetupRecord& s) {
             // The field takes the first five characters, "00080", and the number is made from
             // those: 80, not 8012.
             EXPECT_STREQ(s.MaxTempAllowed, "00080");
             EXPECT_EQ(w.maxTempAllowed, 80);
             // Two characters fit, so 128 turns into 12 before the number is read.
             EXPECT_STREQ(s.Divide, "12");
             EXPECT_EQ(w.divide, 12);
         }},
        {"a passphrase keeps at most 87 characters", "Passphrase: " + std::string(95, 'p') + "\n",
         [](const Works& w, const SetupRecord&) {
             // "Passphrase: " takes 12 of the 99 characters of a piece, which leaves 87. The other
             // eight p's form a piece that matches no key.
             EXPECT_EQ(std::string(w.passphrase), std::string(87, 'p'));
         }},
        {"a non-numeric integer leaves the default, also as text",
         "PSpar2: abc\nDivide: zz\nTcpPort: x\nAudioCompress: loud\nMaxTemperature: \n",
         [](const Works& w, const SetupRecord& s) {
             EXPECT_EQ(w.psPar2, 1000);
             // The default text in the record and the default number differ. The number is what
             // the program uses and saves, so the text must not be taken for the value.
             EXPECT_STREQ(s.PSpar2, "150");
             EXPECT_EQ(w.divide, 4);
             EXPECT_EQ(w.tcpPort, 6666);
             EXPECT_EQ(w.audioCompress, 30000);
             EXPECT_STREQ(s.AudioCompress, "30000");
             // An empty value counts as no number and leaves the default, not zero.
             EXPECT_FLOAT_EQ(w.maxTemperature, 70.0f);
         }},
        {"a port outside 16 bits leaves the default", "TcpPort: 70000\n",
         [](const Works& w, const SetupRecord&) { EXPECT_EQ(w.tcpPort, 6666); }},
        {"a non-numeric float leaves the default", "ChunkTime: fast\nBufferingTime: -\nWTminVal: low\n",
         [](const Works& w, const SetupRecord& s) {
             EXPECT_FLOAT_EQ(s.ChunkTime, 10.0f);
             // A rejected ChunkTime leaves the frame count at its start value of 240 as well,
             // since no chunk length was applied.
             EXPECT_EQ(w.chunkFrames, 240);
             // A minus sign without digits is not a number.
             EXPECT_FLOAT_EQ(s.BufferingTime, 100.0f);
             EXPECT_DOUBLE_EQ(w.wtMinVal, -140.0);
         }},
    };
    runCases(cases);
}

TEST_F(Reading, NonNumericValueSavesTheDefault) {
    load("PSpar2: abc\nMaxTemperature: hot\n");
    writeSetup(w.get());
    // The line is made from the number 1000 and not from the record's text, which says 150 after a
    // value that could not be read.
    EXPECT_EQ(savedLine("PSpar2"), "PSpar2: 1000");
    // The default of 70.0 goes out in tenths of a degree.
    EXPECT_EQ(savedLine("MaxTemperature"), "MaxTemperature: 700");
}

// A scaled key: the line read, the value it loads, and the line the next save writes.
struct ScaledCase {
    std::string text;
    std::function<double(const Works&)> value;
    // The expected value is in the unit used in memory, such as 1.5 for a file value of 150.
    double want;
    std::string saved;
};

TEST_F(Reading, ScaledKeysLoadInTheirUnitAndSaveInTheFileUnit) {
    // The file holds whole numbers, and memory holds tenths or hundredths of them. A set point
    // below 20.0 is raised, so 150 reads as 15.0 and becomes 20.0, and one above its allowed
    // temperature is lowered, so 900 becomes 75.0. OffsetPlot drops the remainder towards zero: 15
    // gives 1 and -15 gives -1. Values such as 129 and 707 have no exact binary fraction, so a
    // save that cut the digits off instead of rounding could write one less.
    const ScaledCase cases[] = {
        {"SWRescAutoTune: 150\n", [](const Works& w) { return double(w.swrEscAutoTune); }, 1.5,
         "SWRescAutoTune: 150"},
        {"SWRescAutoTune: 129\n", [](const Works& w) { return double(w.swrEscAutoTune); }, 1.29,
         "SWRescAutoTune: 129"},
        {"MaxTemperature: 707\n", [](const Works& w) { return double(w.maxTemperature); }, 70.7,
         "MaxTemperature: 707"},
        {"MaxTemperature: 150\n", [](const Works& w) { return double(w.maxTemperature); }, 20.0,
         "MaxTemperature: 200"},
        {"MaxTemperature: 900\nMaxTempAllowed: 75\n", [](const Works& w) { return double(w.maxTemperature); },
         75.0, "MaxTemperature: 750"},
        {"MaxTemperature2: 990\n", [](const Works& w) { return double(w.maxTemperature2); }, 85.0,
         "MaxTemperature2: 850"},
        {"MaxTemperature2: -5\n", [](const Works& w) { return double(w.maxTemperature2); }, 20.0,
         "MaxTemperature2: 200"},
        {"OffsetPlot: 15\n", [](const Works& w) { return double(w.offsetPlot); }, 1.0, "OffsetPlot: 10"},
        {"OffsetPlot: -15\n", [](const Works& w) { return double(w.offsetPlot); }, -1.0, "OffsetPlot: -10"},
        {"BTN_longpress_Time: 5\n", [](const Works&) { return TIME_LONG_PRESS.load(); }, 0.5,
         "BTN_longpress_Time: 5"},
        {"BTN_longpress_Time: 7\n", [](const Works&) { return TIME_LONG_PRESS.load(); }, 0.7,
         "BTN_longpress_Time: 7"},
        {"Peak_ValDec: 3\n", [](const Works&) { return PeakDecrement; }, 0.3, "Peak_ValDec: 3"},
        {"Peak_media: 5\n", [](const Works&) { return double(fattoremedia); }, 5.0, "Peak_media: 5"},
        {"Peak_Time: 1500\n", [](const Works&) { return double(TimerPeakSec); }, 1500.0, "Peak_Time: 1500"},
    };
    // Some of the values live in globals and not in Works, so a new Works does not reset them. A
    // case that looks at one loads it from its own text.
    for (const ScaledCase& c : cases) {
        SCOPED_TRACE(c.text);
        rec = SetupRecord{};
        w = std::make_unique<Works>();
        w->setup = &rec;
        load(c.text);
        // The tolerance is needed because a float such as 1.29f, widened to double, is not equal
        // to the double 1.29.
        EXPECT_NEAR(c.value(*w), c.want, 1e-4);
        writeSetup(w.get());
        // The key is taken from the expected line itself, up to its colon.
        EXPECT_EQ(savedLine(c.saved.substr(0, c.saved.find(':'))), c.saved);
    }
}

TEST_F(Reading, ClampedSetPointStaysInTheFileUntilTheNextSave) {
    load("MaxTemperature: 900\nMaxTempAllowed: 75\n");
    EXPECT_FLOAT_EQ(w->maxTemperature, 75.0f);
    // Reading limits the value in memory but does not write the file, so the user's 900 stays
    // until something saves.
    EXPECT_EQ(savedLine("MaxTemperature"), "MaxTemperature: 900");
}

TEST_F(Reading, CharacterKeysSaveFromTheirFields) {
    load("NumAntenna: 3\nEnableDebug: 2\nLocalRemote: 1\n");
    writeSetup(w.get());
    EXPECT_EQ(savedLine("NumAntenna"), "NumAntenna: 3");
    // Mode 2 is taken when read but saved as 0, so it does not survive a save.
    EXPECT_EQ(savedLine("EnableDebug"), "EnableDebug: 0");
    EXPECT_EQ(savedLine("LocalRemote"), "LocalRemote: 1");
    // Mode 1, in contrast, is kept by a save. Both edits are made in Works, which shows that these
    // two lines come from there and not from the characters that were read.
    w->enableDebug = 1;
    w->antennaIdx = 0;
    writeSetup(w.get());
    EXPECT_EQ(savedLine("EnableDebug"), "EnableDebug: 1");
    EXPECT_EQ(savedLine("NumAntenna"), "NumAntenna: 1");
    // An empty value must not put a NUL byte into the next file.
    load("TempMode: \n");
    writeSetup(w.get());
    EXPECT_EQ(root.read(kFile).find('\0'), std::string::npos);
    EXPECT_EQ(savedLine("TempMode"), "TempMode: 0");
}

// The line of either key sets FFTsource when it is read, so the later one decides. With both flags
// 0 the source is '1' if Enable1600 comes last and '0' if EnableFFT does. With neither key present
// it is '1' although EnableFFT is '0'.
TEST_F(Reading, SpectrumSourceFollowsTheFlagPairsInFileOrder) {
    struct Case {
        const char* text;
        char enableFFT, fftSource, enable1600;
    } cases[] = {
        {"", '0', '1', '1'},
        {"EnableFFT: 0\n", '0', '0', '1'},
        {"EnableFFT: 1\n", '1', '1', '1'},
        {"EnableFFT: 0\nEnable1600: 0\n", '0', '1', '0'},
        {"Enable1600: 0\nEnableFFT: 0\n", '0', '0', '0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        load(c.text);
        EXPECT_EQ(rec.EnableFFT, c.enableFFT);
        EXPECT_EQ(rec.FFTsource, c.fftSource);
        EXPECT_EQ(rec.Enable1600, c.enable1600);
    }
}

// Each of the two settings has a low bit and a copy four places higher: 0x01 and 0x10 for
// WTenable, 0x02 and 0x20 for WTposition. A line sets or clears both bits of its own key and
// leaves the other key's alone, so the last case ends with 0x22. A character other than 0 switches
// a setting on, even x.
TEST_F(Reading, WaterfallKeysSetBothBitsAndSaveTheLiveOne) {
    struct Case {
        const char* text;
        uint8_t flags;
    } cases[] = {
        {"WTenable: 1\n", 0x11},
        {"WTposition: 1\n", 0x22},
        {"WTenable: x\nWTposition: 1\n", 0x33},
        {"WTenable: 1\nWTposition: 1\nWTenable: 0\n", 0x22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        load(c.text);
        EXPECT_EQ(w->wtFlags, c.flags);
    }
    // A save looks at the low bit alone: 0x01 is saved as on, while 0x10, the copy without it, is
    // saved as off.
    struct SaveCase {
        uint8_t flags;
        const char* enable;
        const char* position;
    } saves[] = {
        {0x11, "WTenable: 1", "WTposition: 0"}, {0x10, "WTenable: 0", "WTposition: 0"},
        {0x01, "WTenable: 1", "WTposition: 0"}, {0x20, "WTenable: 0", "WTposition: 0"},
        {0x02, "WTenable: 0", "WTposition: 1"},
    };
    for (const SaveCase& c : saves) {
        w->wtFlags = c.flags;
        writeSetup(w.get());
        EXPECT_EQ(savedLine("WTenable"), c.enable) << int(c.flags);
        EXPECT_EQ(savedLine("WTposition"), c.position) << int(c.flags);
    }
}

TEST_F(Reading, BufferingDividesByTheChunkTimeHeldAtThatLine) {
    // Frames are the chunk time times 48, and chunks are the buffering time divided by the chunk
    // time known when that line is read. In the third case this is still the default of 10 ms, so
    // 100 / 10 gives 10 chunks although the chunk then grows to 20 ms. Remainders are dropped, 150
    // / 20 giving 7, but one chunk is the least: 5 / 20 gives 1.
    struct Case {
        const char* text;
        int32_t frames, chunks;
    } cases[] = {
        {"ChunkTime: 10\nBufferingTime: 100\n", 480, 10},
        {"ChunkTime: 5\nBufferingTime: 100\n", 240, 20},
        {"BufferingTime: 100\nChunkTime: 20\n", 960, 10},
        {"ChunkTime: 20\nBufferingTime: 150\n", 960, 7},
        {"ChunkTime: 2.5\n", 120, 7},                 // no BufferingTime: the chunk count stays as it was
        {"ChunkTime: 0\nBufferingTime: 50\n", 48, 50}, // no chunk is shorter than 1 ms
        // The playback ring holds no more than 99 chunks, all a client may ask for.
        {"ChunkTime: 1\nBufferingTime: 100000\n", 48, 99},
        {"ChunkTime: 20\nBufferingTime: 5\n", 960, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A read does not reset this count when BufferingTime is absent, unlike the keys that go
        // back to their defaults. The 7 set here has to come back in that case.
        w->bufferChunks = 7;
        load(c.text);
        EXPECT_EQ(w->chunkFrames, c.frames);
        EXPECT_EQ(w->captureChunkFrames, c.frames);
        EXPECT_EQ(w->bufferChunks, c.chunks);
    }
}

TEST_F(Reading, KeysMissingFromTheFileAreBackAtTheirDefaults) {
    load("PSpar1: 9\nTcpPort: 7000\n");
    // A change that was not saved is lost on the next read, even for a key the new file does not
    // name.
    w->psPar1 = 11;
    // The frequency is no key of this file, yet a read sets it back too. Calling readSetup in a
    // running program would therefore reset more than the settings.
    w->freqHz = 7000000;
    load("Pitch: 1\n");
    EXPECT_EQ(w->psPar1, 1);
    EXPECT_EQ(w->tcpPort, 6666);
    EXPECT_EQ(w->freqHz, 14070000);
}

// A value outside what its use allows: what is taken, what the next save writes and the one
// log line that names the key and the value.
struct RangeCase {
    std::string text;
    // Gives the value as a double so that one table can hold integer and floating-point fields.
    std::function<double(const Works&)> value;
    double want;
    std::string saved;
    std::string logged; // empty: the value is taken without a word
};

TEST_F(Reading, ValuesOutsideTheirUseAreClampedOrLeaveTheDefault) {
    auto antenna = [](const Works& w) { return double(w.antennaIdx); };
    auto period = [](const Works& w) { return double(w.freqPeriodTime); };
    auto port = [](const Works& w) { return double(w.tcpPort); };
    auto wtMax = [](const Works& w) { return double(w.wtMaxVal); };
    // The log puts the value between dashes, so --999- is the value -999. It shows the text after
    // the cut to the field: -9999 for FreqPeriodTime keeps four characters. Numbers outside a
    // range mostly move to its nearer end and are logged as "outside", while values with no
    // meaning for their key leave the default and are logged as "not a valid value".
    // MaxTemperature 4000 passes two limits, first 900 and then the allowed 75.0, and just the
    // first is logged.
    const RangeCase cases[] = {
        {"NumAntenna: 0\n", antenna, 0, "NumAntenna: 1", "NumAntenna: -0- is not a valid value"},
        {"NumAntenna: 4\n", antenna, 0, "NumAntenna: 1", "NumAntenna: -4- is not a valid value"},
        {"NumAntenna: 3\n", antenna, 2, "NumAntenna: 3", ""},
        {"FreqSensIn: z\n", [](const Works& w) { return double(w.freqSensIn); }, 0, "FreqSensIn: 0",
         "FreqSensIn: -z- is not a valid value"},
        {"FreqPeriodTime: -9999\n", period, 10, "FreqPeriodTime: 10",
         "FreqPeriodTime: --999- is outside 10..9990, 10 is used"},
        {"FreqPeriodTime: 9999\n", period, 9990, "FreqPeriodTime: 9990", "outside 10..9990, 9990 is used"},
        {"PSpar1: -99999\n", [](const Works& w) { return double(w.psPar1); }, 0, "PSpar1: 0",
         "PSpar1: --9999- is outside 0..9999, 0 is used"},
        {"GMpar2: 12345\n", [](const Works& w) { return double(w.gmPar2); }, 9999, "GMpar2: 9999",
         "GMpar2: -12345- is outside"},
        {"TcpPort: 40000\n", port, 40000, "TcpPort: 40000", ""},
        {"TcpPort: 65535\n", port, 65535, "TcpPort: 65535", ""},
        {"TcpPort: 0\n", port, 6666, "TcpPort: 6666", "TcpPort: -0- is not a valid value"},
        {"TcpPort: 65536\n", port, 6666, "TcpPort: 6666", "TcpPort: -65536- is not a valid value"},
        {"TcpPort: 99999999999999999999\n", port, 6666, "TcpPort: 6666", "-99999999999999999999- is not a"},
        {"TUNEenabled: 300\n", [](const Works& w) { return double(w.tuneEnabled); }, 0, "TUNEenabled: 0",
         "TUNEenabled: -300- is not a valid value"},
        {"ViewTX: 9\n", [](const Works& w) { return double(w.viewTX); }, 0, "ViewTX: 0", "ViewTX: -9-"},
        {"ViewTX: \x01\n", [](const Works& w) { return double(w.viewTX); }, 0, "ViewTX: 0",
         "ViewTX: -\\x01- is not a valid value"},
        {"WTmaxVal: inf\n", wtMax, -40, "WTmaxVal: -40.000000", "WTmaxVal: -inf- is not a valid value"},
        {"WTmaxVal: nan\n", wtMax, -40, "WTmaxVal: -40.000000", "WTmaxVal: -nan-"},
        {"WTmaxVal: 1e300\n", wtMax, -40, "WTmaxVal: -40.000000", "WTmaxVal: -1e300-"}, // beyond a float
        {"WTmaxVal: 500\n", wtMax, 200, "WTmaxVal: 200.000000", "WTmaxVal: -500- is outside -200..200"},
        {"RefPosPlot: 99999\n", [](const Works& w) { return double(w.refPosPlot); }, 10, "RefPosPlot: 10",
         "RefPosPlot: -99999- is outside 0..10"},
        {"PointDivPlot: 0\n", [](const Works& w) { return double(w.pointDivPlot); }, 1, "PointDivPlot: 1",
         "PointDivPlot: -0- is outside 1..20"},
        {"MAXbank: 99\n", [](const Works& w) { return double(w.maxBank); }, 20, "MAXbank: 20", "MAXbank: -99-"},
        {"NumBanco: 20\n", [](const Works& w) { return double(w.bankIdx); }, 0, "NumBanco: 0", "NumBanco: -20-"},
        {"NumBanco: 5\nMAXbank: 3\n", [](const Works& w) { return double(w.bankIdx); }, 0, "NumBanco: 0",
         "NumBanco: -5- is not a bank of MAXbank 3"},
        {"MAXbank: 4\nNumBanco: 4\n", [](const Works& w) { return double(w.bankIdx); }, 0, "NumBanco: 0",
         "NumBanco: -4- is not a bank of MAXbank 4"},
        {"NumBanco: 3\nMAXbank: 4\n", [](const Works& w) { return double(w.bankIdx); }, 3, "NumBanco: 3", ""},
        {"ViewType: 0\n", [](const Works& w) { return double(w.viewType); }, 1, "ViewType: 1",
         "ViewType: -0- is not a valid value"},
        {"Divide: 0\n", [](const Works& w) { return double(w.divide); }, 1, "Divide: 1", "Divide: -0-"},
        {"CPUPercVentola: 250\n", [](const Works& w) { return double(w.cpuPercVentola); }, 100,
         "CPUPercVentola: 100", "CPUPercVentola: -250-"},
        {"FANmode: 3\n", [](const Works& w) { return double(w.FANmode); }, 0, "FANmode: 0", "FANmode: -3-"},
        // Values that would lift a protection or that the menu never gives.
        {"MaxTempAllowed: 5\n", [](const Works& w) { return double(w.maxTempAllowed); }, 40,
         "MaxTempAllowed: 40", "MaxTempAllowed: -5- is outside 40..90, 40 is used"},
        {"MaxTempAllowed: 500\n", [](const Works& w) { return double(w.maxTempAllowed); }, 90,
         "MaxTempAllowed: 90", "MaxTempAllowed: -500- is outside 40..90, 90 is used"},
        {"MaxTempAllowed2: 500\n", [](const Works& w) { return double(w.maxTempAllowed2); }, 100,
         "MaxTempAllowed2: 100", "MaxTempAllowed2: -500- is outside 40..100"},
        {"MaxTemperature: 4000\n", [](const Works& w) { return double(w.maxTemperature); }, 75,
         "MaxTemperature: 750", "MaxTemperature: -4000- is outside 200..900, 900 is used"},
        {"Isteresi1: !\n", [](const Works& w) { return double(w.isteresi1); }, 3, "Isteresi1: 3",
         "Isteresi1: -!- is not a valid value"},
        {"TempMode: 2\n", [](const Works& w) { return double(w.tempMode); }, 0, "TempMode: 0",
         "TempMode: -2- is not a valid value"},
        {"PowerUnits: 2\n", [](const Works& w) { return double(w.powerUnits); }, 0, "PowerUnits: 0",
         "PowerUnits: -2- is not a valid value"},
        {"SWRescAutoTune: 50\n", [](const Works& w) { return double(w.swrEscAutoTune); }, 1.0,
         "SWRescAutoTune: 100", "SWRescAutoTune: -50- is outside 0 and 100..1000, 100 is used"},
        {"SWRescAutoTune: 0\n", [](const Works& w) { return double(w.swrEscAutoTune); }, 0, "SWRescAutoTune: 0",
         ""},
        {"ChunkTime: 1\nBufferingTime: 100000\n", [](const Works& w) { return double(w.bufferChunks); }, 99,
         "BufferingTime: 99.000000", "BufferingTime: -100000- is outside 1..99 chunks of 1 ms, 99 is used"},
        // The audio buffers hold chunks of 20 ms at most.
        {"ChunkTime: 1000\n", [](const Works& w) { return double(w.chunkFrames); }, 960, "ChunkTime: 20.000000",
         "ChunkTime: -1000- is outside 1..20, 20 is used"},
        {"ChunkTime: 20\n", [](const Works& w) { return double(w.captureChunkFrames); }, 960,
         "ChunkTime: 20.000000", ""},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        // The log is part of what is checked, so a case needs a root whose log has no lines from
        // the case before.
        TempRoot r;
        rec = SetupRecord{};
        w = std::make_unique<Works>();
        w->setup = &rec;
        r.write(kFile, c.text);
        readSetup(w.get());
        // Exact comparison works because the expected numbers are whole and small enough for a
        // float to hold exactly.
        EXPECT_DOUBLE_EQ(c.value(*w), c.want);
        std::vector<std::string> errs;
        // The blank after the file name selects the complaints about values and passes over other
        // lines that mention the file.
        for (const std::string& l : r.logLines())
            if (l.find(" err: setup.txt ") != std::string::npos)
                errs.push_back(l);
        if (c.logged.empty()) {
            // errs[0] is evaluated when the check fails, and then the list has an entry.
            EXPECT_TRUE(errs.empty()) << errs[0];
        } else {
            // A bad value is reported once, even where it is limited twice or checked against
            // another key.
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_THAT(errs[0], HasSubstr(c.logged));
        }
        // The corrected value reaches the file with this save, so the next start reads it without
        // a complaint.
        writeSetup(w.get());
        std::string line = "(none)";
        // The colon is part of the prefix, which keeps MaxTemperature apart from MaxTemperature2.
        for (const std::string& l : splitLines(r.read(kFile)))
            if (l.rfind(c.saved.substr(0, c.saved.find(':') + 1), 0) == 0)
                line = l;
        EXPECT_EQ(line, c.saved);
    }
}

TEST_F(Reading, ValuesEndAtTheirFirstControlCharacter) {
    // The last literal is split after \x7f because a hex escape runs on over following hex digits,
    // and the 0 would become part of it.
    load("ViewTX: \r\r\nPitch: 12\t34\nServer: 10.0.0.1\r\r\r\nEnableKeyb: \x1b\nAudioIn: hw:2\x7f" "0\n");
    // The value starts with a control character, so nothing is left of it and the default stays.
    EXPECT_EQ(rec.ViewTX, '0');
    // The tab ends the value; the 34 behind it is dropped and not joined on.
    EXPECT_STREQ(rec.Pitch, "12");
    EXPECT_STREQ(rec.Server, "10.0.0.1");
    EXPECT_EQ(rec.EnableKeyb, '1');
    EXPECT_STREQ(rec.AudioIn, "hw:2");
}

TEST_F(Reading, AnUnreadableFileGivesTheDefaultsAndIsKept) {
    // A directory where the file should be opens, but every read fails.
    std::filesystem::create_directories(root.at(kFile));
    readSetup(w.get());
    EXPECT_EQ(w->tcpPort, 6666);
    // Opening a directory for reading succeeds and the error appears at the first read, so this
    // goes a different way from a file that is missing.
    EXPECT_EQ(logWith("err: can't read /opt/set/setup.txt: Is a directory").size(), 1u)
        << root.read("/var/log/bixzal.log");
    EXPECT_TRUE(std::filesystem::is_directory(root.at(kFile)));
    EXPECT_FALSE(root.exists("/var/log/mount.calls")); // nothing was written
    // This line belongs to the making of a new file, which must not happen while something stands
    // at the path.
    EXPECT_TRUE(logWith("Init Setup!").empty());
    // Nor by a later save of this run, which would put the defaults over the user's settings.
    writeSetup(w.get());
    // The refusal comes before the remount, so the window is not even opened.
    EXPECT_FALSE(root.exists("/var/log/mount.calls"));
    EXPECT_EQ(logWith("err: /opt/set/setup.txt could not be read at start; it is not saved over").size(), 1u);

    // A file this process may not read, where permissions bind (not for root).
    if (geteuid() != 0) {
        TempRoot r;
        r.write(kFile, "TcpPort: 7000\n");
        chmod(r.at(kFile).c_str(), 0);
        readSetup(w.get());
        // The 7000 in the file cannot be read, so the default port is used.
        EXPECT_EQ(w->tcpPort, 6666);
        EXPECT_EQ(r.read("/var/log/bixzal.log").find("Permission denied") != std::string::npos, true);
        // The mode has to be restored before the test can read the file back and see that its
        // content was kept.
        chmod(r.at(kFile).c_str(), 0600);
        EXPECT_EQ(r.read(kFile), "TcpPort: 7000\n");
    }
}

using SettingsLog = SetupFixture;

TEST_F(SettingsLog, ListsEveryKeyInOrderWithoutThePassphrase) {
    load("Passphrase: Sesame4711\nDivide: 8\nMaxTemperature: 650\nServer: 10.0.0.2\nEnableDebug: 2\n");
    std::vector<std::string> info = logWith(" info: ");
    // One line for each key, counting the one for the passphrase.
    ASSERT_EQ(info.size(), 82u);
    std::string text = root.read("/var/log/bixzal.log");
    EXPECT_EQ(text.find("Sesame4711"), std::string::npos);
    // The line tells that a passphrase exists without giving its text or its length.
    EXPECT_THAT(info[0], HasSubstr("info: Passphrase: -(set)-"));
    // The numbers are positions in the file counted from 0. Values appear in the unit of the file,
    // so a set point of 65.0 is listed as 650. The dashes around a value make -140 look like
    // --140.
    const std::pair<size_t, const char*> expected[] = {
        {1, "EnableKeyb: -1-"},
        {12, "Pitch: -2500-"},
        {16, "AudioCompress: -30000-"},
        {18, "Server: -10.0.0.2-"},
        {19, "TcpPort: -6666-"},
        {32, "MaxTemperature: -650-"},
        {39, "Divide: -8- -8-"},
        {63, "BTN_longpress_Time: -5-"},
        {71, "ChunkTime: -10.000000-"},
        {79, "WTminVal: --140.000000-"},
        {81, "LocalRemote: -1-"},
        // Characters as the record holds them: mode 2 is shown although the next save writes 0,
        // and a key missing from the file shows the record's start character.
        {64, "EnableDebug: -2-"},
        {36, "SaveScreenIdx: -1-"},
        {45, "Isteresi2: -3-"},
    };
    for (const auto& [idx, want] : expected)
        EXPECT_THAT(info[idx], HasSubstr(std::string("info: ") + want));
    // Every line names its key in the order of the file.
    for (size_t i = 0; i < 82; ++i) {
        // kNewFile has no passphrase line, hence the shift by one; the key is the part before the
        // colon.
        std::string key =
            i == 0 ? "Passphrase"
                   : std::string(kNewFile[i - 1]).substr(0, std::string(kNewFile[i - 1]).find(':'));
        EXPECT_THAT(info[i], HasSubstr("info: " + key + ": -")) << i;
    }
}

TEST_F(SettingsLog, EmptyPassphraseIsShownAsEmptyAndANewOneIsNeverLogged) {
    load("Passphrase: \n");
    // An empty passphrase given in the file stays empty: it is reported as such and no new one is
    // drawn.
    EXPECT_EQ(logWith("info: Passphrase: -(empty)-").size(), 1u);

    TempRoot fresh;
    auto w2 = std::make_unique<Works>();
    SetupRecord rec2{};
    w2->setup = &rec2;
    readSetup(w2.get());
    readSetup(w2.get()); // the second start reads and logs the file the first one wrote
    // Guards the search below: an empty text is found in any string, and the check would then fail
    // for the wrong reason.
    ASSERT_EQ(strlen(w2->passphrase), 7u);
    std::string text = fresh.read("/var/log/bixzal.log");
    EXPECT_EQ(text.find(w2->passphrase), std::string::npos);
    // Proves that the second read did log the settings, without which the search for the
    // passphrase would show nothing.
    EXPECT_NE(text.find("info: Passphrase: -(set)-"), std::string::npos);
}

// --- the write window -------------------------------------------------------------------------

using WriteWindow = SetupFixture;

TEST_F(WriteWindow, SettingsAreNotSavedWhenTheRemountFails) {
    load("TcpPort: 7000\n");
    std::string before = root.read(kFile);
    // Mount is replaced after the load, so the failure meets the save alone; reading an existing
    // file needs no remount.
    root.command("/bin/mount", "#!/bin/sh\nexit 1\n");
    w->tcpPort = 7100;
    writeSetup(w.get());
    // Without a writable file system the save must stop before it touches the file, so the old
    // port stays on disk.
    EXPECT_EQ(root.read(kFile), before);
    EXPECT_EQ(logWith("err: can't mount rw /opt/set/ error ").size(), 1u);
    EXPECT_EQ(w->tcpPort, 7100); // the settings in memory stay valid
}

TEST_F(WriteWindow, ConcurrentSavesDoNotOverlap) {
    // The stand-in notes when a second window opens before the first one closed; the pause widens
    // the window so that unserialised saves would overlap.
    root.command(
        "/bin/mount",
        "#!/bin/sh\nr=\"$(dirname \"$0\")/..\"\n"
        "case \"$*\" in\n"
        "*defaults,rw*) /bin/mkdir \"$r/var/window\" 2>/dev/null || echo overlap >> \"$r/var/log/overlap\"\n"
        "  /bin/sleep 0.02 ;;\n"
        "*) /bin/rmdir \"$r/var/window\" ;;\n"
        "esac\nexit 0\n");
    readSetup(w.get());
    std::vector<std::thread> savers;
    // Four threads with three saves each make twelve windows that have to follow one another.
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([this, t] {
            for (int i = 0; i < 3; ++i) {
                w->psPar3 = t * 10 + i;
                writeSetup(w.get());
            }
        });
    // The checks read the files the savers write, so they must wait until the last saver has
    // ended.
    for (std::thread& s : savers)
        s.join();
    // mkdir fails if the directory is still there, so a window opened inside another one creates
    // this file.
    EXPECT_FALSE(root.exists("/var/log/overlap"));
    // A complete file has 82 lines; fewer or more would mean that two saves had mixed their
    // output.
    EXPECT_EQ(splitLines(root.read(kFile)).size(), 82u);
    EXPECT_EQ(tempFiles(), "");
}

} // namespace
