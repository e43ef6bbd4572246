// The settings file reader against files nobody meant to write: random and over-long lines,
// binary bytes, odd separators and line ends, keys with values of every shape. Whatever it reads,
// every text stays terminated inside its field, and the next save is again the 82 lines in order.
#include "settings/setup.h"

#include "core/works.h"
#include "support/robust.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Serves two purposes: randomFile draws keys from it, and the test expects line i of a saved file
// to begin with entry i. The order therefore has to match the one writeSetup uses, and a new
// setting needs its entry at the same place and a higher count here and in the checks.
const char* const kKeys[82] = {
    "Passphrase",     "EnableKeyb",      "EnableSpi",        "EnableTouch",
    "DelayedTouch",   "EnableGPIO",      "EnableRead",       "EnableWrite",
    "EnableCAT",      "EnableLinear",    "EnableTime",       "WebSocket",
    "Pitch",          "Quality",         "AudioIn",          "InChannels",
    "AudioCompress",  "AudioOut",        "Server",           "TcpPort",
    "CatPort",        "SerPort",         "LinPort",          "NumAntenna",
    "EnablePwrPeak",  "TempMode",        "FreqSensIn",       "FreqPeriodTime",
    "AttenuatorTune", "SWRescAutoTune",  "ViewTimeStr",      "ViewTemp",
    "MaxTemperature", "MaxTemperature2", "AutoTuneMaxCicli", "PowerUnits",
    "SaveScreenIdx",  "AutoTuneMode",    "EnableFFT",        "Divide",
    "MaxTempAllowed", "MaxTempAllowed2", "PSpar1",           "PSpar2",
    "Isteresi1",      "Isteresi2",       "PSpar3",           "PSpar4",
    "OffsetPlot",     "RefLevelPlot",    "RefPosPlot",       "PointDivPlot",
    "CatSerialPort",  "TUNEenabled",     "TUNEpttout",       "NumBanco",
    "GMpar1",         "GMpar2",          "Peak_media",       "Peak_ValDec",
    "Peak_TimeDec",   "Peak_Time",       "MAXbank",          "BTN_longpress_Time",
    "EnableDebug",    "Enable1600",      "EnableLOGTemp",    "AudioBuffers",
    "AutoTuneTipo",   "CPUTempVentola",  "CPUPercVentola",   "ChunkTime",
    "BufferingTime",  "FANmode",         "ViewType",         "ViewTX",
    "WTenable",       "WTposition",      "WTscroll",         "WTminVal",
    "WTmaxVal",       "LocalRemote",
};

// Describes one character array by its start and full size. The pointers lead into the live
// records, so an entry shows the current text and must not outlive them.
struct TextField {
    const char* name;
    const char* text;
    size_t width;
};

// Takes the width with sizeof, which is right only for members that are arrays; for a pointer
// member it would give the size of the pointer.
#define FIELD(rec, f)                                                                                        \
    TextField {                                                                                              \
#f, (rec).f, sizeof(rec).f                                                                           \
    }
// Collects the text fields that must hold a terminator after a read. A text setting added to the
// record is checked only once it is listed here. Most come from the settings record, but the
// passphrase and the server address are kept in the context.
std::vector<TextField> textFields(const SetupRecord& s, const Works& w) {
    return {FIELD(s, Pitch), FIELD(s, Quality), FIELD(s, AudioIn), FIELD(s, Divide), FIELD(s, InChannels),
            FIELD(s, AudioCompress), FIELD(s, AudioOut), FIELD(s, Server), FIELD(s, CatPort),
            FIELD(s, SerPort), FIELD(s, LinPort), FIELD(s, FreqPeriodTime), FIELD(s, SWRescAutoTune),
            FIELD(s, MaxTemperature), FIELD(s, MaxTemperature2), FIELD(s, MaxTempAllowed),
            FIELD(s, MaxTempAllowed2), FIELD(s, PSpar1), FIELD(s, PSpar2), FIELD(s, PSpar3), FIELD(s, PSpar4),
            FIELD(s, OffsetPlot), FIELD(s, RefLevelPlot), FIELD(s, RefPosPlot), FIELD(s, PointDivPlot),
            FIELD(s, CatSerialPort), FIELD(s, TUNEenabled), FIELD(s, NumBanco), FIELD(s, GMpar1),
            FIELD(s, GMpar2), FIELD(s, Peak_media), FIELD(s, Peak_ValDec), FIELD(s, Peak_TimeDec),
            FIELD(s, Peak_Time), FIELD(s, MAXbank), FIELD(s, BTN_longpress_Time), FIELD(s, AudioBuffers),
            FIELD(s, CPUTempVentola), FIELD(s, CPUPercVentola), FIELD(s, TUNEpttout),
            // the passphrase holds at most 87 characters
            TextField{"passphrase", w.passphrase, 88}, FIELD(w, serverAddress)};
}
#undef FIELD

// A value of one of the shapes a damaged or hand-edited file holds.
std::string randomValue(Rng& rng) {
    // The numbers sit just outside common limits, such as 2147483648 for a 32-bit int and 32768
    // for a 16-bit one, or at the edges of what a float holds. The others stop a conversion early,
    // like "5x", or give it nothing to convert, like "+" and the empty text. The last entry is not
    // valid UTF-8.
    static const char* const kOdd[] = {
        "nan",     "-inf", "inf", "1e39",       "-1e39",       "0x1p3",   "",       " ",
        "\t5",     "+",    "-",   "2147483648", "-2147483649", "32768",   "-32769", "99999999999999999999",
        "1.5e-45", "0",    "-0",  "007",        "5x",          "\xff\xfe"};
    switch (rng.below(5)) {
    case 0:
        return rng.textFrom("0123456789+-. e", rng.below(13), 5);
    case 1:
        return rng.pick(kOdd);
    // The lower bound of 10 characters already overruns the short fields, and the long variant can
    // fill several hundred characters.
    case 2: // longer than any field, sometimes longer than the line buffer
        return rng.textFrom("abcdefghijklmnopqrstuvwxyz/:.0123456789",
                            10 + rng.below(rng.chance(30) ? 300 : 40), 2);
    case 3:
        return rng.bytes(rng.below(40));
    default:
        return std::string(1, rng.byte());
    }
}

// Keys are drawn at random, so a file usually repeats some keys and lacks others, and they come in
// no particular order. The reader has to cope with all of that.
std::string randomFile(Rng& rng) {
    if (rng.chance(5)) // one long line without any line end
        return rng.textFrom("Passphrase: EnableKeyb0123456789", rng.below(5000), 10);
    std::string text;
    // Repeated entries set the odds: six in ten lines end in a plain line feed. The empty end
    // glues a line to the next one, so a key can turn up in the middle of another key's value.
    static const char* const kEnds[] = {"\n", "\n", "\n", "\n", "\n", "\n", "\r\n", "\r\n", "\r", ""};
    // Half of the entries are the regular ": ", so that many values get past the key match and
    // reach the fields.
    static const char* const kSeps[] = {": ", ": ", ": ", ": ", ":", " : ", ":  ", ": \t"};
    int lines = int(rng.below(130));
    for (int i = 0; i < lines; ++i) {
        if (rng.chance(10))
            text += rng.bytes(rng.below(rng.chance(20) ? 400 : 60));
        else
            text += std::string(rng.pick(kKeys)) + rng.pick(kSeps) + randomValue(rng);
        text += rng.pick(kEnds);
    }
    // Drops the final line feed now and then, so the last line is ended by the end of the file
    // alone.
    if (rng.chance(30) && !text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

struct SetupRobust : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    // Left without an initial value on purpose of SetUp, which fills it byte by byte before a test
    // runs.
    SetupRecord rec;

    void SetUp() override {
        // No zero byte in the texts the defaults set: one the reader fails to terminate runs into
        // 'X's. Divide has no default text; like the program's record it starts out zero.
        memset(static_cast<void*>(&rec), 'X', sizeof rec);
        memset(rec.Divide, 0, sizeof rec.Divide);
        // The reader and the writer get only the context and find the record through this pointer.
        w->setup = &rec;
    }
};

TEST_F(SetupRobust, RandomFilesLeaveTerminatedTextsAndSaveTheFullFile) {
    // A fixed seed gives the same files on each run, so a failing round can be repeated.
    Rng rng(0x5E7A0001);
    // Stops after the first failing round, which keeps the report to one input. The record is not
    // refilled between rounds, so each read after the first works on top of what the earlier ones
    // left.
    for (int round = 0; round < 150 && !HasFailure(); ++round) {
        const std::string input = randomFile(rng);
        SCOPED_TRACE("round " + std::to_string(round) + ": " +
                     ::testing::PrintToString(input.substr(0, 300)));
        root.write("/opt/set/setup.txt", input);
        readSetup(w.get());
        // memchr looks no further than the width of the field, so the check itself never runs into
        // the neighbour when a terminator is missing.
        for (const TextField& f : textFields(rec, *w))
            EXPECT_NE(memchr(f.text, 0, f.width), nullptr) << f.name << " is not terminated inside its field";

        // Saves over the damaged input, so whatever was read must come out as a regular file
        // again.
        writeSetup(w.get());
        const std::string saved = root.read("/opt/set/setup.txt");
        // back() on an empty string is undefined, so an empty file has to end the test here.
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back(), '\n');
        // A value that carried a line feed into the record would raise this count, and one with a
        // zero byte would show up in the next check.
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 82);
        EXPECT_EQ(saved.find('\0'), std::string::npos);
        const std::vector<std::string> lines = splitLines(saved);
        // Guards the indexing below. rfind with position 0 matches at the start of the line only,
        // so the key must be the very first thing on it.
        ASSERT_EQ(lines.size(), 82u);
        for (size_t i = 0; i < 82; ++i)
            EXPECT_EQ(lines[i].rfind(std::string(kKeys[i]) + ": ", 0), 0u)
                << "line " << i + 1 << ": " << lines[i];
    }
}

// What a save writes must read back as the same settings, whatever the first file held: a
// second save after reading the first one's file writes it again byte for byte, and no value
// carries a control character into the file.
TEST_F(SetupRobust, ReadSaveReadIsTheIdentity) {
    std::vector<std::string> inputs = {
        "ViewTX: \r\r\n",
        "ViewTX: \r\r",
        "Pitch: 12345678\r\r\n", // cut to its nine characters, the last one a CR
        "Pitch: 123456789\r\n",
        "Passphrase: x\ry\nServer: \r1.2.3.4\n",
        "EnableKeyb: \r\nEnableGPIO: \x01\nLocalRemote: \x7f\n",
        "ChunkTime: 2.4999999\nWTminVal: -0.0000004\n",
    };
    Rng rng(0x5E7A0002);
    while (inputs.size() < 300)
        inputs.push_back(randomFile(rng));
    for (size_t round = 0; round < inputs.size() && !HasFailure(); ++round) {
        SCOPED_TRACE("input " + std::to_string(round) + ": " +
                     ::testing::PrintToString(inputs[round].substr(0, 300)));
        root.write("/opt/set/setup.txt", inputs[round]);
        readSetup(w.get());
        writeSetup(w.get());
        const std::string first = root.read("/opt/set/setup.txt");
        readSetup(w.get());
        writeSetup(w.get());
        const std::string second = root.read("/opt/set/setup.txt");
        EXPECT_EQ(first, second);
        for (char c : first)
            if (c != '\n' && ((unsigned char)c < 0x20 || c == 0x7F)) {
                ADD_FAILURE() << "control character " << int(c) << " saved";
                break;
            }
    }
}

} // namespace
