// One table of bounds for every settings key: what the settings file gives, what the menu editor
// steps to and what the remote commands set all stay within the same bounds, and a bound that
// the editor or a command can reach is the table's own.
#include "core/works.h"
#include "remote/dispstat.h"
#include "screens/edit.h"
#include "screens/menu.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Keys held as text, bounded by their field width only, and the two waterfall switches, for which
// every character is a value ("0" off, any other on).
const std::set<std::string> kUnbounded = {"Passphrase", "Pitch",   "Quality",  "AudioIn",       "InChannels",
                                          "AudioOut",   "Server",  "CatPort",  "SerPort",       "LinPort",
                                          "CatSerialPort", "WTenable", "WTposition"};

struct Bounds : ::testing::Test {
    std::unique_ptr<TempRoot> root = std::make_unique<TempRoot>();
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();

    // A start with this settings file (none: the new file of a first start).
    void start(const std::string* file = nullptr) {
        root = std::make_unique<TempRoot>();
        setup = SetupRecord{};
        w = std::make_unique<Works>();
        w->setup = &setup;
        InitGlobalVar(w.get());
        if (file)
            root->write("/opt/set/setup.txt", *file);
        readSetup(w.get());
        InitMenuNova(w.get());
        w->menuPage = 2;
        w->menuItemIdx = 0;
    }
    double value(const char* key) {
        double v = NAN;
        EXPECT_TRUE(SetupKeyValue(w.get(), key, &v)) << key;
        return v;
    }
    // Whether v is a value the bounds allow; a chunk count is checked on the chunks in use.
    bool within(const SetupBounds& b, const char* key, double v) {
        if (b.perChunk) {
            const int32_t chunks = w->bufferChunks.load();
            return chunks >= b.lo && chunks <= b.hi && std::trunc(v / setup.ChunkTime) >= b.lo &&
                   std::trunc(v / setup.ChunkTime) <= b.hi;
        }
        (void)key;
        return (b.zeroOff && v == 0) || (v >= b.lo && v <= b.hi);
    }
    std::vector<std::string> keysOfTheFile() {
        std::vector<std::string> keys;
        for (const std::string& line : splitLines(root->read("/opt/set/setup.txt")))
            keys.push_back(line.substr(0, line.find(':')));
        return keys;
    }
};

TEST_F(Bounds, EveryNumberOfTheFileHasBoundsAndReadingKeepsToThem) {
    start();
    const std::vector<std::string> keys = keysOfTheFile();
    ASSERT_EQ(keys.size(), 82u);
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        SetupBounds b;
        if (kUnbounded.count(key)) {
            EXPECT_FALSE(SetupKeyBounds(key.c_str(), &b));
            continue;
        }
        ASSERT_TRUE(SetupKeyBounds(key.c_str(), &b));
        // Just outside each bound, far outside and, for a digit, the characters around the digits.
        const double unit = b.perChunk ? 10 : 1;
        for (double probe : {b.lo * unit - 1, b.hi * unit + 1, b.lo * unit - 100000, b.hi * unit + 100000}) {
            char text[64];
            snprintf(text, sizeof text, "%s: %.0f\n", key.c_str(), probe);
            const std::string file = text;
            start(&file);
            EXPECT_TRUE(within(b, key.c_str(), value(key.c_str()))) << text << " gives " << value(key.c_str());
        }
        for (const char* odd : {"!", "/", ":", "z"}) {
            const std::string file = key + ": " + odd + "\n";
            start(&file);
            EXPECT_TRUE(within(b, key.c_str(), value(key.c_str()))) << file;
        }
    }
}

// Menu entries and the key each one edits; `reaches` when "+" and "-" held long enough come to
// the key's own bounds (the set points stop at their allowed maximum, the fan mode and the tuner
// bits have fewer values than the file).
struct EditorEntry {
    int entry;
    const char* key;
    bool reaches;
};

TEST_F(Bounds, TheEditorStepsWithinTheSameBoundsAndReachesThem) {
    const EditorEntry entries[] = {
        {0, "MAXbank", true},        {4, "BTN_longpress_Time", true}, {5, "SaveScreenIdx", true},
        {6, "EnablePwrPeak", true},  {7, "Peak_Time", true},          {8, "AutoTuneMode", true},
        {9, "AttenuatorTune", true}, {10, "SWRescAutoTune", true},    {11, "AutoTuneMaxCicli", true},
        {12, "TUNEenabled", false},  {13, "TUNEpttout", false},       {14, "PowerUnits", true},
        {15, "TempMode", true},      {16, "ViewTX", true},            {20, "WTscroll", true},
        {21, "WTmaxVal", true},      {22, "WTminVal", true},          {27, "MaxTemperature", false},
        {28, "MaxTemperature2", false}, {29, "FANmode", false},       {30, "FreqPeriodTime", true},
    };
    start();
    for (const EditorEntry& e : entries) {
        SCOPED_TRACE(e.key);
        SetupBounds b;
        ASSERT_TRUE(SetupKeyBounds(e.key, &b));
        double lowest = INFINITY, highest = -INFINITY;
        for (int key : {EDIT_PLUS, EDIT_MINUS}) {
            for (int i = 0; i < 1100; ++i) {
                w->menuIdx = e.entry;
                ModifyParameter(w.get(), key);
                const double v = value(e.key);
                ASSERT_TRUE(within(b, e.key, v)) << "step " << i << " gives " << v;
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        }
        if (e.reaches) {
            EXPECT_EQ(lowest, b.zeroOff ? 0 : b.lo);
            EXPECT_EQ(highest, b.hi);
        }
    }
}

TEST_F(Bounds, RemoteCommandsSetWithinTheSameBounds) {
    struct Command {
        const char* token;
        const char* key;
    } commands[] = {{"TARQFD", "Divide"}, {"TARQAN", "NumAntenna"}};
    start();
    for (const Command& c : commands) {
        SCOPED_TRACE(c.token);
        SetupBounds b;
        ASSERT_TRUE(SetupKeyBounds(c.key, &b));
        auto run = [&](const std::string& arg) {
            snprintf(w->remoteCmd, sizeof w->remoteCmd, "%s%s", c.token, arg.c_str());
            dispStat(w.get());
            return value(c.key);
        };
        // Each bound itself is taken as it is.
        EXPECT_EQ(run(std::to_string(long(b.lo))), b.lo);
        EXPECT_EQ(run(std::to_string(long(b.hi))), b.hi);
        for (const std::string& arg : {std::to_string(long(b.lo) - 1), std::to_string(long(b.hi) + 1),
                                       std::string("-40"), std::string("99999"), std::string("x")}) {
            SCOPED_TRACE(arg);
            EXPECT_TRUE(within(b, c.key, run(arg)));
        }
        // What goes wrong is logged with the command it came with.
        EXPECT_TRUE(root->logHas(std::string("remote ") + c.token + " " + c.key + ": -99999-"));
    }
}

} // namespace
