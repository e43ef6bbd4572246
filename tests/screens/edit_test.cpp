// The menu editor's keys on the settings (steps, bounds, wraps, toggles, what may repeat and what
// ENTER saves or starts), the band-table cell editor, the interface change, the factory
// default, the update flows and power off.
#include "screens/edit.h"

#include "core/works.h"
#include "services/cmdqueue.h"
#include "errors/errors.h"
#include "input/gpio.h"
#include "screens/dispatcher.h"
#include "screens/menu.h"
#include "settings/lan.h"
#include "settings/setfiles.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// What the routines of start-up were asked to do, in order.
std::vector<std::string> started;
int remoteSettingsResult = 0;
int audioDevicesFound = 1;

// The starters are filled in by position, so their order here must be that of the members of
// EditStarters. Those that would start something just note a name, and the two queries return the
// variables above, which a test can change first.
EditStarters recordingStarters() {
    return {
        [](Works*) { started.push_back("socket"); },      [](Works*) { started.push_back("remote"); },
        [](Works*) { started.push_back("exit remote"); }, [](Works*) { started.push_back("extio"); },
        [](Works*) { started.push_back("cat serial"); },  [](Works*) { return audioDevicesFound; },
        [](Works*) { return remoteSettingsResult; },      [](int) {},
    };
}

// Runs the editor on a complete record with its files in a temporary root. The starters and the
// reboot command are replaced, so ENTER can go all the way through without starting links or
// restarting the machine.
struct EditTest : ::testing::Test {
    TempRoot root;
    // Declared before the record that points to it, so it is destroyed after that record.
    SetupRecord setup{};
    std::unique_ptr<Works> w = std::make_unique<Works>();

    void SetUp() override {
        // The list and the two results are globals and would otherwise carry over from the test
        // before.
        started.clear();
        remoteSettingsResult = 0;
        audioDevicesFound = 1;
        SetEditStarters(recordingStarters());
        // The replacement command appends a line to a log file in the temporary root. rebooted()
        // looks for that file.
        root.command("/sbin/reboot",
                     "#!/bin/sh\necho reboot >> \"$(dirname \"$0\")/../var/log/reboot.calls\"\n");
        // The pointer has to be in place before the setup is read, since reading fills this
        // record.
        w->setup = &setup;
        InitGlobalVar(w.get());
        readSetup(w.get()); // writes the new file, as on a first start
        InitMenuNova(w.get());
        // Page 2 is the editor. Tests that go through DecodeTasto depend on it, while key() calls
        // the editor directly.
        w->menuPage = 2;
        w->menuItemIdx = 0;
        tempflag_processextREMLOCOFF = 0;
        w->errorMute = 0;
        // Commands queued during the preparation are dropped, so a test compares only its own.
        drainCommands();
    }
    // The starters are kept outside the fixture, so the recording ones are taken out again at the
    // end.
    void TearDown() override { SetEditStarters({}); }

    // Selects the entry and hands the key straight to the editor, without the dispatcher's page
    // handling. The result tells whether the key may repeat while held.
    int key(int entry, int k) {
        w->menuIdx = entry;
        return ModifyParameter(w.get(), k);
    }
    // Gives the text that the menu shows for the entry, so the tests cover the formatting and unit
    // along with the number.
    std::string value(int entry) {
        char out[kMenuValueSize] = "";
        LoadParameterMenu(w.get(), out, entry, 0);
        return out;
    }
    // Finds the line that begins with the name, a colon and a space, and returns what follows.
    // Searching at position 0 alone keeps a name from matching in the middle of a longer one. A
    // name that is not in the file gives "(missing)", which no expected value equals.
    std::string saved(const std::string& name) {
        for (const auto& line : splitLines(root.read("/opt/set/setup.txt")))
            if (line.rfind(name + ": ", 0) == 0)
                return line.substr(name.size() + 2);
        return "(missing)";
    }
    std::vector<int> drainCommands() {
        std::vector<int> out;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            out.push_back(c);
        return out;
    }
    // The log file stays for the rest of the test, so after one reboot this remains true.
    bool rebooted() { return root.exists("/var/log/reboot.calls"); }
};

// Every case sets a value, presses one key and compares the text shown. Some entries stop at their
// bounds, such as the bank count at 2 and 20. Others wrap, such as the screen saver from index 5
// to 0. The target SWR jumps between 1.00 and 0.00, with nothing selectable in between.
TEST_F(EditTest, StepsStopAtTheirBoundsAndWrapWhereTheyShould) {
    struct Case {
        const char* legend;
        int entry;
        // The long press and release times are globals, so their cases leave the record parameter
        // unnamed.
        std::function<void(Works*)> before;
        int key;
        // The degree sign is written as two UTF-8 bytes. The C after it stands in a literal of its
        // own, because it is also a hex digit and would be read as part of the escape.
        const char* shown; // the editor's value text afterwards
    } cases[] = {
        {"banks up to 20", 0, [](Works* w) { w->maxBank = 20; }, EDIT_PLUS, "20"},
        {"banks down to 2", 0, [](Works* w) { w->maxBank = 2; }, EDIT_MINUS, "2"},
        {"banks step", 0, [](Works* w) { w->maxBank = 7; }, EDIT_PLUS, "8"},
        {"long press not below 0.3", 4, [](Works*) { TIME_LONG_PRESS = 0.3; }, EDIT_MINUS, "0.3sec"},
        {"long press not above 5.0", 4, [](Works*) { TIME_LONG_PRESS = 5.0; }, EDIT_PLUS, "5.0sec"},
        {"long press step", 4, [](Works*) { TIME_LONG_PRESS = 0.5; }, EDIT_PLUS, "0.6sec"},
        {"screen saver wraps up", 5, [](Works* w) { w->saveScreenIdx = 5; }, EDIT_PLUS, "5min"},
        {"screen saver wraps down", 5, [](Works* w) { w->saveScreenIdx = 0; }, EDIT_MINUS, "1min"},
        {"release time not above 5000", 7, [](Works*) { TimerPeakSec = 5000; }, EDIT_PLUS, "5000ms"},
        {"release time not below 0", 7, [](Works*) { TimerPeakSec = 0; }, EDIT_MINUS, "0ms"},
        {"attenuator after 3 back to 0", 9, [](Works* w) { w->attenuatorTune = 3; }, EDIT_RIGHT, "0dB"},
        {"target swr 1.00 minus gives 0", 10, [](Works* w) { w->swrEscAutoTune = 1.0f; }, EDIT_MINUS, "0.00"},
        {"target swr 0 plus gives 1.00", 10, [](Works* w) { w->swrEscAutoTune = 0.0f; }, EDIT_PLUS, "1.00"},
        {"target swr not above 10", 10, [](Works* w) { w->swrEscAutoTune = 10.0f; }, EDIT_PLUS, "10.00"},
        {"target swr step", 10, [](Works* w) { w->swrEscAutoTune = 1.5f; }, EDIT_PLUS, "1.51"},
        {"timeout plus to 25sec and stays", 11, [](Works* w) { w->autoTuneMaxCicli = 0; }, EDIT_PLUS,
         "25sec"},
        {"timeout from 20sec to 25sec", 11, [](Works* w) { w->autoTuneMaxCicli = 1; }, EDIT_PLUS, "25sec"},
        {"view on tx not above 5", 16, [](Works* w) { w->viewTX = 5; }, EDIT_PLUS, "View 5"},
        {"view on tx down to off", 16, [](Works* w) { w->viewTX = 1; }, EDIT_MINUS, "Off"},
        {"waterfall max not above 200", 21, [](Works* w) { w->wtMaxVal = 200; }, EDIT_PLUS, "200.0dBm"},
        {"waterfall min not below -200", 22, [](Works* w) { w->wtMinVal = -200; }, EDIT_MINUS, "-200.0dBm"},
        {"alarm set point step", 27, [](Works* w) { w->maxTemperature = 70.0f; }, EDIT_PLUS,
         "70.10\xC2\xB0"
         "C"},
        {"alarm set point within its allowed maximum", 27, [](Works* w) { w->maxTemperature = 75.0f; },
         EDIT_PLUS,
         "75.00\xC2\xB0"
         "C"},
        {"work mode minus from Hi Perf to SSB", 29, [](Works* w) { w->FANmode = 0; }, EDIT_MINUS, "SSB"},
        {"work mode plus from SSB to Hi Perf", 29, [](Works* w) { w->FANmode = 1; }, EDIT_PLUS, "Hi Perf"},
        {"period not below 10", 30, [](Works* w) { w->freqPeriodTime = 10; }, EDIT_MINUS, "10ms"},
        {"period step", 30, [](Works* w) { w->freqPeriodTime = 10; }, EDIT_PLUS, "20ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        c.before(w.get());
        key(c.entry, c.key);
        EXPECT_EQ(value(c.entry), c.shown);
    }
}

// Steps of 0.1 and 0.01 have no exact binary form, so adding them repeatedly could drift. Thirty
// steps reach 3.5 seconds and an SWR of 1.80, both inside their bounds, so a difference at the end
// could come only from rounding.
TEST_F(EditTest, RepeatedStepsComeBackToTheSameValue) {
    TIME_LONG_PRESS = 0.5;
    w->swrEscAutoTune = 1.5f;
    for (int i = 0; i < 30; i++) {
        key(4, EDIT_PLUS);
        key(10, EDIT_PLUS);
    }
    for (int i = 0; i < 30; i++) {
        key(4, EDIT_MINUS);
        key(10, EDIT_MINUS);
    }
    EXPECT_EQ(value(4), "0.5sec");
    EXPECT_EQ(value(10), "1.50");
}

// The four keys do the same on a yes/no entry, whichever direction they suggest. ENTER is left out
// because it saves or starts something instead of changing the value.
TEST_F(EditTest, TogglesFlipWithEveryChangingKey) {
    struct Case {
        int entry;
        // Several settings share a byte with others, so the reader picks out the one bit the entry
        // changes. Entry 12, for example, is bit 7 of tuneEnabled.
        std::function<int(Works*)> read;
    } cases[] = {
        {1, [](Works* w) { return int(w->filterMenuYes.load()); }},
        {6, [](Works* w) { return int(w->enablePwrPeak.load()); }},
        {8, [](Works* w) { return w->autoTuneMode.load() & 1; }},
        {12, [](Works* w) { return (w->tuneEnabled.load() >> 7) & 1; }},
        {13, [](Works* w) { return w->tunePttOut.load() & 1; }},
        {14, [](Works* w) { return int(w->powerUnits.load()); }},
        {15, [](Works* w) { return int(w->tempMode.load()); }},
        {17, [](Works* w) { return w->plotFlags.load() & 1; }},
        {18, [](Works* w) { return (w->wtFlags.load() >> 4) & 1; }},
        {19, [](Works* w) { return (w->wtFlags.load() >> 5) & 1; }},
        {20, [](Works* w) { return int(w->wtScroll.load()); }},
        {31, [](Works* w) { return int(w->factoryDefaultYes.load()); }},
        {32, [](Works* w) { return (w->serviceFlags.load() >> 1) & 1; }},
        {34, [](Works* w) { return w->serviceFlags.load() & 1; }},
        {35, [](Works* w) { return int(w->turnOffYes.load()); }},
        {36, [](Works* w) { return int(w->advancedDefaultYes.load()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("entry " + std::to_string(c.entry));
        // The starting state is read and not assumed. One press must change it and a second press
        // of the same key must restore it.
        const int first = c.read(w.get());
        for (int k : {EDIT_MINUS, EDIT_PLUS, EDIT_LEFT, EDIT_RIGHT}) {
            key(c.entry, k);
            EXPECT_NE(c.read(w.get()), first) << "key " << k;
            key(c.entry, k);
            EXPECT_EQ(c.read(w.get()), first) << "key " << k;
        }
    }
}

// The set lists the keys for which the editor returns 1. Entries 7 and 21 report it for ENTER too,
// and entry 30 only for "-" and "+". An empty set means that no key of the entry repeats.
TEST_F(EditTest, OnlyTheStepsThatMayRepeatSayTheyDo) {
    struct Case {
        int entry;
        std::set<int> repeating;
    } cases[] = {
        {0, {}},
        {4, {}},
        {7, {EDIT_ENTER, EDIT_MINUS, EDIT_PLUS, EDIT_LEFT, EDIT_RIGHT}},
        {10, {EDIT_MINUS, EDIT_PLUS, EDIT_LEFT, EDIT_RIGHT}},
        {21, {EDIT_ENTER, EDIT_MINUS, EDIT_PLUS, EDIT_LEFT, EDIT_RIGHT}},
        {23, {EDIT_MINUS, EDIT_PLUS, EDIT_LEFT, EDIT_RIGHT}},
        {27, {EDIT_MINUS, EDIT_PLUS, EDIT_LEFT, EDIT_RIGHT}},
        {29, {}},
        {30, {EDIT_MINUS, EDIT_PLUS}},
        {33, {}},
    };
    // ENTER on the address writes the interface file; it needs the file's directory only.
    for (const auto& c : cases)
        for (int k : {EDIT_MINUS, EDIT_PLUS, EDIT_LEFT, EDIT_RIGHT, EDIT_ENTER}) {
            SCOPED_TRACE("entry " + std::to_string(c.entry) + " key " + std::to_string(k));
            EXPECT_EQ(key(c.entry, k), c.repeating.count(k) ? 1 : 0);
        }
    // ENTER on entry 23 starts a thread that reads the record. It has to end before the fixture
    // destroys that record.
    JoinLANinfo();
}

// Which keys save differs by entry: "<" and ">" save the long press and release times, while on
// the screen saver "<" leaves the file alone and ENTER is needed.
TEST_F(EditTest, EnterAndTheSideKeysSaveWhereTheyShould) {
    struct Case {
        const char* legend;
        int entry;
        int key;
        const char* name;
        const char* expected; // nullptr: the file keeps its value
    } cases[] = {
        {"banks on ENTER", 0, EDIT_ENTER, "MAXbank", "9"},
        {"banks on >, unchanged", 0, EDIT_RIGHT, "MAXbank", "9"},
        {"long press on <", 4, EDIT_LEFT, "BTN_longpress_Time", "12"},
        {"screen saver only on ENTER", 5, EDIT_LEFT, "SaveScreenIdx", nullptr},
        {"screen saver on ENTER", 5, EDIT_ENTER, "SaveScreenIdx", "3"},
        {"release time on >", 7, EDIT_RIGHT, "Peak_Time", "1230"},
        {"fan mode on ENTER", 29, EDIT_ENTER, "FANmode", "1"},
        {"waterfall enable copies its menu bit", 18, EDIT_ENTER, "WTenable", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        w->maxBank = 9;
        // The file holds tenths of a second, so 1.2 is expected as "12".
        TIME_LONG_PRESS = 1.2;
        w->saveScreenIdx = 3;
        TimerPeakSec = 1230;
        w->FANmode = 1;
        // Bit 0x10 is what entry 18 changes in memory. ENTER has to bring it into the file as
        // WTenable.
        w->wtFlags = 0x10;
        // Read before the key, so that a case without an expected value can check that the file
        // stayed the same.
        const std::string before = saved(c.name);
        key(c.entry, c.key);
        EXPECT_EQ(saved(c.name), c.expected ? c.expected : before);
    }
    // The period goes to the amplifier as well.
    w->freqPeriodTime = 120;
    key(30, EDIT_ENTER);
    EXPECT_EQ(saved("FreqPeriodTime"), "120");
    EXPECT_EQ(drainCommands(), std::vector<int>{LIN_FREQ_SENSE});
}

// Two steps up and one down take the bank count from 5 to 6. The file keeps the default of 3 until
// a saving key is pressed.
TEST_F(EditTest, EditorKeysReachTheEntryThroughTheDispatcher) {
    w->menuIdx = 0;
    w->maxBank = 5;
    DecodeTasto(w.get(), 5, 0); // "+"
    DecodeTasto(w.get(), 5, 0);
    DecodeTasto(w.get(), 4, 0); // "-"
    EXPECT_EQ(w->maxBank.load(), 6);
    EXPECT_EQ(saved("MAXbank"), "3") << "not saved before ENTER";
    DecodeTasto(w.get(), 3, 0); // ">" saves this entry
    EXPECT_EQ(saved("MAXbank"), "6");
    w->maxBank = 8;
    DecodeTasto(w.get(), 6, 0); // ENTER saves and goes back to the list
    EXPECT_EQ(saved("MAXbank"), "8");
    EXPECT_EQ(w->menuPage.load(), 1);

    // A held "+" on the release time repeats; on the bank count it does not.
    w->menuPage = 2;
    w->menuIdx = 7;
    EXPECT_EQ(DecodeTasto(w.get(), 5, 1 << 4), 1);
    w->menuIdx = 0;
    EXPECT_EQ(DecodeTasto(w.get(), 5, 1 << 4), 0);
}

// Writing the file on every repeat would mean dozens of writes for one held key. The entry
// therefore reports the key as repeating, and the save follows on the call with mask 0 at its
// release.
TEST_F(EditTest, AHeldSideKeySavesOnceAtItsReleaseWhereItRepeatsAndAtOnceWhereItDoesNot) {
    struct Case {
        const char* legend;
        int entry;
        int key; // 2 "<", 3 ">"
        const char* name;
        std::function<void()> change; // what the steps before left in memory
        const char* expected;
    } cases[] = {
        {"release time, >", 7, 3, "Peak_Time", [this] { TimerPeakSec = 1230; }, "1230"},
        {"release time, <", 7, 2, "Peak_Time", [this] { TimerPeakSec = 40; }, "40"},
        {"waterfall top, >", 21, 3, "WTmaxVal", [this] { w->wtMaxVal = -20; }, "-20.000000"},
        {"waterfall bottom, <", 22, 2, "WTminVal", [this] { w->wtMinVal = -150; }, "-150.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        w->menuPage = 2;
        w->menuIdx = c.entry;
        // Taken before the value changes in memory, so a save that comes too early shows as a
        // difference.
        const std::string before = saved(c.name);
        c.change();
        // The bit of the held key itself: key 2 gives 0x02 and key 3 gives 0x04.
        const int bit = 1 << (c.key - 1);
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(DecodeTasto(w.get(), c.key, bit), 1) << "the key repeats";
        EXPECT_EQ(saved(c.name), before) << "saved while the key is still held";
        DecodeTasto(w.get(), c.key, 0); // the release
        // The side key saves the value but does not change it, so even after thirty repeats the
        // number set above is expected.
        EXPECT_EQ(saved(c.name), c.expected);
    }
    // A side key that does not repeat gets no release call: its long press saves at once.
    w->menuIdx = 0;
    w->maxBank = 7;
    EXPECT_EQ(DecodeTasto(w.get(), 3, 1 << 2), 0);
    EXPECT_EQ(saved("MAXbank"), "7");
}

// The three values lie outside their ranges: 99 banks, a long press of 0.1 seconds and a period of
// 0. They are limited to 20, 0.3 seconds and 10.
TEST_F(EditTest, OutOfRangeFileValuesShowClampedAndSaveClamped) {
    root.write("/opt/set/setup.txt", "MAXbank: 99\nBTN_longpress_Time: 1\nFreqPeriodTime: 0\n");
    readSetup(w.get());
    EXPECT_EQ(value(0), "20");
    EXPECT_EQ(value(4), "0.3sec");
    // ENTER on the bank count writes the other settings too, so their limited values reach the
    // file without a visit to their own entries.
    key(0, EDIT_ENTER);
    EXPECT_EQ(saved("MAXbank"), "20");
    EXPECT_EQ(saved("BTN_longpress_Time"), "3");
    EXPECT_EQ(saved("FreqPeriodTime"), "10");

    // A value put out of range in memory comes back within bounds on the first key.
    TIME_LONG_PRESS = 9.0;
    key(4, EDIT_PLUS);
    EXPECT_EQ(value(4), "5.0sec");
    // One more step of 10 would give 10000, which needs five digits.
    w->freqPeriodTime = 9990;
    key(30, EDIT_PLUS);
    EXPECT_EQ(value(30), "9990ms") << "the file's four digits bound the period";
}

TEST_F(EditTest, AddressEditorMovesItsCursorAndSavesTheInterfaceFile) {
    root.write("/opt/set/interfaces", "iface eth0 inet static\naddress 192.168.1.5\nnetmask 255.255.255.0\n");
    // The address is loaded from the file just written, so the editor starts from 192.168.1.5.
    ReadLanParam();
    // The cursor counts the address parts from 0, so 3 is the last one. "<" moves it to 2, and "+"
    // then turns the 1 there into 2.
    CntIP = 3;
    key(23, EDIT_LEFT);
    key(23, EDIT_PLUS);
    EXPECT_EQ(CntIP, 2);
    EXPECT_EQ(value(23), "192.168.2.5");
    key(23, EDIT_ENTER);
    // The save starts the LAN status thread, which reads this test's record.
    JoinLANinfo();
    EXPECT_NE(root.read("/opt/set/interfaces").find("192.168.2.5"), std::string::npos);
}

// ENTER acts on the yes/no value of the entry: with yes it sets the flag by which the dispatcher
// opens the table page, and with no it clears it.
TEST_F(EditTest, TablePagesOpenOnEnterWhenChosen) {
    w->filterMenuYes = 1;
    key(1, EDIT_ENTER);
    EXPECT_TRUE(w->statusFlags.load() & 0x04);
    EXPECT_STREQ(w->imageName, "statusB");
    w->filterMenuYes = 0;
    key(1, EDIT_ENTER);
    EXPECT_FALSE(w->statusFlags.load() & 0x04);

    w->plotFlags = 1;
    // A row other than the first, so that the return to row 0 can be seen.
    w->plotIdx = 5;
    key(17, EDIT_ENTER);
    EXPECT_TRUE(w->statusFlags.load() & 0x08);
    EXPECT_EQ(w->plotIdx.load(), 0);
}

// The entry works in two stages. Changing the value to remote checks the devices and refuses if
// one is missing, and ENTER then starts or stops the links for the value chosen.
TEST_F(EditTest, RemoteNeedsItsDevicesAndEnterStartsOrStopsIt) {
    // With this flag off the devices are checked. The last part of the test sets it to '1' and
    // gets through without the check.
    setSetupFlag(setup.EnableFFT, '0');
    w->localRemote = 0;

    // Transceiver found but its CAT port silent, no audio, EXT IO off: three errors, still local.
    remoteSettingsResult = 2;
    audioDevicesFound = 0;
    setSetupFlag(setup.EnableBix, '0');
    key(2, EDIT_PLUS);
    EXPECT_EQ(w->localRemote.load(), 0);
    // A refused change leaves this flag at 1, and a successful one sets it back to 0.
    EXPECT_EQ(w->remoteRestart.load(), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_REMOTE_CAT), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_AUDIO_NOT_FOUND), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_BIX_MODE), 1);
    EXPECT_EQ(ExistError(w.get(), ERR_REMOTE_USB), 0);

    remoteSettingsResult = 0;
    audioDevicesFound = 2;
    setSetupFlag(setup.EnableBix, '1');
    key(2, EDIT_PLUS);
    EXPECT_EQ(w->localRemote.load(), 1);
    EXPECT_EQ(w->remoteRestart.load(), 0);

    // Switched off first, so that both the socket start and the change of the setting to '1' must
    // come from ENTER.
    setSetupFlag(setup.WebSocket, '0');
    key(2, EDIT_ENTER);
    EXPECT_EQ(started, (std::vector<std::string>{"socket", "remote"}));
    EXPECT_EQ(setup.WebSocket, '1');
    // Starting remote operation leaves 0x95 in this flag and ending it leaves 0xA5, so the two
    // directions can be told apart.
    EXPECT_EQ(tempflag_processextREMLOCOFF.load(), 0x95);

    started.clear();
    key(2, EDIT_MINUS);
    EXPECT_EQ(w->localRemote.load(), 0);
    key(2, EDIT_ENTER);
    EXPECT_EQ(started, (std::vector<std::string>{"exit remote"}));
    EXPECT_EQ(tempflag_processextREMLOCOFF.load(), 0xA5);

    // With the transceiver's own stream running the prerequisites are not asked again.
    setSetupFlag(setup.EnableFFT, '1');
    // A result other than the 0 that passed above, so a check made here by mistake would not go
    // unnoticed.
    remoteSettingsResult = 1;
    key(2, EDIT_PLUS);
    EXPECT_EQ(w->localRemote.load(), 1);
}

// The column selects the field: 0 power limit, 1 attenuator, 2 operate, 3 antenna, 4 tuner bypass.
// The antenna wraps both ways between 1 and 3, but the attenuator wraps only upwards, from 3 to 0,
// and stops at 0 when stepped down.
TEST_F(EditTest, BandTableCellEditor) {
    struct Case {
        const char* legend;
        int col;
        // After the name and two zeros a row holds operate, antenna, tuner bypass, attenuator and
        // power limit, in that order.
        BandRow before;
        // 1 steps down like "-", and 0 steps up like "+". For the two on/off columns the direction
        // makes no difference.
        int down;
        BandRow after;
    } cases[] = {
        {"antenna wraps 3 to 1 with +",
         3,
         {"20m", 0, 0, 1, 3, 0, 0, 1.0f},
         0,
         {"20m", 0, 0, 1, 1, 0, 0, 1.0f}},
        {"antenna wraps 1 to 3 with -",
         3,
         {"20m", 0, 0, 1, 1, 0, 0, 1.0f},
         1,
         {"20m", 0, 0, 1, 3, 0, 0, 1.0f}},
        {"attenuator wraps 3 to 0 with +",
         1,
         {"20m", 0, 0, 1, 1, 0, 3, 1.0f},
         0,
         {"20m", 0, 0, 1, 1, 0, 0, 1.0f}},
        {"attenuator stays at 0 with -",
         1,
         {"20m", 0, 0, 1, 1, 0, 0, 1.0f},
         1,
         {"20m", 0, 0, 1, 1, 0, 0, 1.0f}},
        {"power limit not above 5.0", 0, {"20m", 0, 0, 1, 1, 0, 0, 5.0f}, 0, {"20m", 0, 0, 1, 1, 0, 0, 5.0f}},
        {"power limit not below 0.0", 0, {"20m", 0, 0, 1, 1, 0, 0, 0.0f}, 1, {"20m", 0, 0, 1, 1, 0, 0, 0.0f}},
        {"power limit step", 0, {"20m", 0, 0, 1, 1, 0, 0, 2.3f}, 0, {"20m", 0, 0, 1, 1, 0, 0, 2.4f}},
        {"operate toggles", 2, {"20m", 0, 0, 1, 1, 0, 0, 1.0f}, 1, {"20m", 0, 0, 0, 1, 0, 0, 1.0f}},
        {"tuner bypass toggles", 4, {"20m", 0, 0, 1, 1, 0, 0, 1.0f}, 0, {"20m", 0, 0, 1, 1, 1, 0, 1.0f}},
    };
    w->antRow = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        w->antCol = c.col;
        w->bandTable[4] = c.before;
        ModifytabAntenna(w.get(), c.down);
        const BandRow& b = w->bandTable[4];
        EXPECT_EQ(b.antenna, c.after.antenna);
        EXPECT_EQ(b.attenuator, c.after.attenuator);
        EXPECT_EQ(b.operate, c.after.operate);
        EXPECT_EQ(b.tunerBypass, c.after.tunerBypass);
        // Compared with a tolerance, because 2.3 plus 0.1 need not give exactly the float nearest
        // to 2.4.
        EXPECT_FLOAT_EQ(b.tqPower, c.after.tqPower);
    }
    // Nothing is written until the table is saved.
    EXPECT_FALSE(root.exists("/opt/set/antenna_b4.txt"));
}

// Three changes go once around the modes: 0 to 1, 1 to 2 and 2 back to 0. A change switches off
// the link of the mode it leaves, switches on that of the new one and sends the settings to the
// amplifier.
TEST_F(EditTest, InterfaceChangeStartsAndStopsTheTransceiverLinks) {
    w->ModeWorkIdx = 0;
    setSetupFlag(setup.EnableBix, '0');
    setSetupFlag(setup.EnableCatSerial, '0');

    ChangeInterfaceBanco(w.get()); // generic -> EXT IO
    EXPECT_EQ(w->ModeWorkIdx.load(), 1);
    EXPECT_EQ(setup.EnableBix, '1');
    EXPECT_EQ(started, (std::vector<std::string>{"extio"}));

    // An error of the EXT IO link is listed beforehand, because leaving that mode has to remove
    // it.
    AddErrore(w.get(), ERR_BIX_EXTIO);
    ChangeInterfaceBanco(w.get()); // EXT IO -> FT-817
    EXPECT_EQ(w->ModeWorkIdx.load(), 2);
    EXPECT_EQ(setup.EnableBix, '0');
    EXPECT_EQ(setup.EnableCatSerial, '1');
    EXPECT_EQ(ExistError(w.get(), ERR_BIX_EXTIO), 0);
    EXPECT_EQ(started, (std::vector<std::string>{"extio", "cat serial"}));

    ChangeInterfaceBanco(w.get()); // FT-817 -> generic
    EXPECT_EQ(w->ModeWorkIdx.load(), 0);
    EXPECT_EQ(setup.EnableCatSerial, '0');
    // The generic mode has no link of its own, so the list of started routines does not grow.
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(drainCommands(), (std::vector<int>{LIN_SETTINGS, LIN_SETTINGS, LIN_SETTINGS}));
}

TEST_F(EditTest, FactoryDefaultGivesDefaultsAndANewPassphrase) {
    snprintf(w->passphrase, sizeof w->passphrase, "old-secret");
    w->maxBank = 5;
    TIME_LONG_PRESS = 2.0;
    // The changed values are saved first, so the defaults found in the file later must have been
    // written by the factory default.
    writeSetup(w.get());
    for (int code : {ERR_TEMP1_WAS_HIGH, ERR_TEMP1_HIGH, ERR_TEMP2_WAS_HIGH, ERR_TEMP2_HIGH, ERR_TEMP1_WARN,
                     ERR_TEMP2_WARN, ERR_HI_SWR})
        AddErrore(w.get(), code);
    w->factoryDefaultYes = 1;
    // A connected client survives the reset. Its descriptor must not be overwritten with a
    // default, or the open connection would be lost from the record.
    w->wsSocket = 17;
    w->wsConnected = 1;
    // Tables of every bank a unit can have, also beyond today's maxBank.
    char path[64];
    for (int bank = 0; bank < kBankCount; ++bank)
        for (int which = 0; which <= 3; ++which)
            if (bankFilePath(bank, which, path, sizeof path))
                root.write(path, "stale\n");

    key(31, EDIT_ENTER);

    for (int bank = 0; bank < kBankCount; ++bank)
        for (int which = 0; which <= 3; ++which)
            if (bankFilePath(bank, which, path, sizeof path)) {
                // A table may be gone or written anew with defaults. What must not remain is the
                // old content.
                EXPECT_FALSE(root.exists(path) && root.read(path) == "stale\n") << path;
            }

    EXPECT_EQ(w->wsSocket.load(), 17) << "the connected client's descriptor is kept";
    EXPECT_EQ(w->wsConnected.load(), 1);

    EXPECT_EQ(w->factoryDefaultYes.load(), 0);
    EXPECT_EQ(w->maxBank.load(), 3);
    EXPECT_EQ(saved("MAXbank"), "3");
    EXPECT_EQ(saved("BTN_longpress_Time"), "5");
    // Kept as a copy, since the second default below overwrites the buffer in the record.
    const std::string pass = w->passphrase;
    ASSERT_EQ(pass.size(), 7u);
    EXPECT_EQ(pass[0], 'A');
    for (char c : pass)
        EXPECT_TRUE(isalnum((unsigned char)c)) << pass;
    EXPECT_EQ(saved("Passphrase"), pass);
    EXPECT_EQ(w->forceBandUpdate.load(), -1);
    for (int code : {ERR_TEMP1_WAS_HIGH, ERR_TEMP1_HIGH, ERR_TEMP2_WAS_HIGH, ERR_TEMP2_HIGH, ERR_TEMP1_WARN,
                     ERR_TEMP2_WARN})
        EXPECT_EQ(ExistError(w.get(), code), 0) << code;
    EXPECT_EQ(ExistError(w.get(), ERR_HI_SWR), 1) << "only the temperature codes go";

    // Two defaults draw two different passphrases.
    w->factoryDefaultYes = 1;
    key(31, EDIT_ENTER);
    EXPECT_NE(std::string(w->passphrase), pass);
}

// The result comes from the text the script prints: ALLOK gives 0, and "TARQERROR 7" gives 7. No
// output and a number too large for a byte both give 255. The success case has to come last,
// because the reboot log would make rebooted() true for the cases after it.
TEST_F(EditTest, SoftwareUpdateRunsTheScriptAndRebootsOnlyOnSuccess) {
    w->swUpdateAvailable = 1;
    struct Case {
        const char* legend;
        const char* script;
        uint8_t ampStatus1;
        bool armed;
        int result;
        bool reboot;
    } cases[] = {
        {"busy amplifier", "echo ALLOK", 0x01, true, 0, false},
        {"not armed", "echo ALLOK", 0, false, 0, false},
        {"script fails", "echo 'TARQERROR 7'", 0, true, 7, false},
        {"script says nothing", "true", 0, true, 255, false},
        {"error number beyond a byte", "echo 'TARQERROR 256'", 0, true, 255, false},
        {"success", "echo ALLOK", 0, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        root.command("/opt/BixZal/getpack.sh", std::string("#!/bin/sh\n") + c.script + "\n");
        w->ampStatus1 = c.ampStatus1;
        w->serviceFlags = c.armed ? 0x08 : 0;
        // Cleared so that the message bits checked below belong to this case.
        w->uiFlags = 0;
        key(33, EDIT_ENTER);
        EXPECT_EQ(int(w->updateResult.load()), c.result);
        EXPECT_EQ(rebooted(), c.reboot);
        // A busy amplifier shows the refusal bit 0x10. Otherwise bit 0x08 has to follow whether
        // the update was armed, also when the script fails.
        if (c.ampStatus1)
            EXPECT_TRUE(w->uiFlags.load() & 0x10);
        else
            EXPECT_EQ(bool(w->uiFlags.load() & 0x08), c.armed);
        // The amplifier is told to stop only when the reboot really follows. A failed update
        // leaves it undisturbed.
        EXPECT_EQ(drainCommands(), c.reboot ? std::vector<int>{LIN_RESET_STOP} : std::vector<int>{});
    }
}

// Bit 0x01 of serviceFlags is the choice made in the menu, and bit 0x04 is the update actually
// requested. A busy amplifier keeps the second from being set, and the same ENTER goes through
// once ampStatus3 is 0.
TEST_F(EditTest, FirmwareUpdatePowerOffAndAdvancedDefault) {
    w->serviceFlags = 0x01;
    w->ampStatus3 = 0x08;
    key(34, EDIT_ENTER);
    EXPECT_TRUE(w->uiFlags.load() & 0x10);
    EXPECT_FALSE(w->serviceFlags.load() & 0x04);

    w->ampStatus3 = 0;
    key(34, EDIT_ENTER);
    EXPECT_TRUE(w->serviceFlags.load() & 0x04);
    EXPECT_EQ(w->menuPage.load(), 0);
    EXPECT_EQ(drainCommands(), std::vector<int>{LIN_RESET_STOP});

    // With the choice at no, ENTER must leave tinyCmd alone. The same key writes 0x85 once the
    // choice is yes.
    w->turnOffYes = 0;
    w->tinyCmd = 0;
    key(35, EDIT_ENTER);
    EXPECT_EQ(w->tinyCmd.load(), 0);
    w->turnOffYes = 1;
    key(35, EDIT_ENTER);
    EXPECT_EQ(w->tinyCmd.load(), 0x85);

    w->advancedDefaultYes = 1;
    key(36, EDIT_ENTER);
    // The advanced default ends in a reboot, so the shutdown state and the reboot log are checked
    // together with the newly drawn passphrase.
    EXPECT_EQ(w->shutdownState.load(), 3);
    EXPECT_TRUE(rebooted());
    EXPECT_EQ(w->passphrase[0], 'A');
}

} // namespace
