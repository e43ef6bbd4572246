// The menu table, the captions' start values, and the value texts of the entries.
#include "screens/menu.h"

#include "core/works.h"
#include "errors/errors.h"
#include "services/captions.h"
#include "settings/setup.h"
#include "screens/menu_fixture.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Checks the entry table that InitMenuNova fills and the texts LoadParameterMenu derives from the
// context. The base fixture's SetUp builds a new record and context for each test, so a test sets
// only the fields that matter to the entry it reads. value() hands over a buffer that already
// holds a word, which tells an entry that writes an empty text from a call that writes nothing.
// Some settings, such as TIME_LONG_PRESS, are not members of the context and are assigned
// directly.
struct MenuTest : MenusBuiltTest {
    std::string value(int index, int item = 0) {
        char out[kMenuValueSize] = "untouched";
        LoadParameterMenu(w.get(), out, index, item);
        return out;
    }
};

TEST_F(MenuTest, EntriesInListOrderWithTheirFlags) {
    EXPECT_EQ(w->menuCount.load(), 37);
    // Ids have gaps, so an entry's position and its id are different numbers: position 13 has id
    // 25. All other checks address entries by position.
    const int ids[kMenuEntries] = {1,  2,  5,  6,  10, 11, 15, 16, 20, 21, 22, 23, 24, 25, 30, 31, 32, 40, 45,
                                   46, 47, 48, 49, 50, 51, 52, 53, 60, 61, 65, 70, 90, 91, 92, 93, 94, 95};
    for (int i = 0; i < kMenuEntries; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menuPar[i].id, ids[i]);
        EXPECT_EQ(menuPar[i].itemCount, 1);
        EXPECT_EQ(menuPar[i].items[0].readOnly, i == 3);
        // Positions 23 to 26 are the entries with ids 50 to 53.
        EXPECT_EQ(menuPar[i].items[0].cursorEdit, i >= 23 && i <= 26);
        EXPECT_EQ(menuPar[i].items[1].label[0], 0) << "only item 0 is filled";
    }
    EXPECT_STREQ(menuPar[3].section, "MODALITY");
    EXPECT_STREQ(menuPar[3].items[0].label, "Remote Password");
    EXPECT_STREQ(menuPar[13].items[0].label, "Bix PttOut (menu 56)");
    EXPECT_STREQ(menuPar[36].section, "SERVICE");
    EXPECT_STREQ(menuPar[36].items[0].label, "Advanced Default");
    EXPECT_STREQ(w->errorTable[ERR_HI_SWR].line1, "HI SWR") << "the error descriptors are filled too";
}

TEST_F(MenuTest, CaptionStartValues) {
    w->bankIdx = 2;
    w->attenuator = 3;
    w->antennaIdx = 1;
    w->saveBank = 1;
    w->saveAntenna = 0;
    // SetUp has already built the captions from the initial values; the fields set above reach
    // them only through this second call.
    InitMenuNova(w.get());
    EXPECT_STREQ(CopyCaptions(0).caption[0].line2, "BANK 2");
    EXPECT_STREQ(CopyCaptions(0).caption[1].line2, "5dB");
    // The antenna is stored from 0 and shown from 1, so index 1 reads "2" and a saved 0 reads "1"
    // below. The bank is shown as stored. The leading blanks of the saved values are compared too.
    EXPECT_STREQ(CopyCaptions(0).caption[2].line2, "2");
    EXPECT_STREQ(CopyCaptions(8).caption[1].line2, "   1");
    EXPECT_STREQ(CopyCaptions(8).caption[2].line2, "     1");
}

TEST_F(MenuTest, ValueTexts) {
    // The cases share one context and run in order, so each also sees what earlier ones left:
    // entry 28 is read with tempMode still 1 from entry 27, and both limits stay in Celsius.
    // Several fields hold a choice rather than the quantity shown, as saveScreenIdx 5 for "1min".
    struct Case {
        int index;
        std::function<void(Works*)> set;
        // The degree sign is two UTF-8 bytes. The literal is split after it because C is a hex
        // digit and would be taken into the \xB0 escape.
        const char* text;
    } cases[] = {
        {0, [](Works* w) { w->maxBank = 7; }, "7"},
        {1, [](Works* w) { w->menuPage = 1; }, " "},
        {1, [](Works* w) { w->menuPage = 2, w->filterMenuYes = 1; }, "Modify"},
        {1, [](Works* w) { w->menuPage = 2, w->filterMenuYes = 0; }, "Exit"},
        {2, [](Works* w) { w->localRemote = 1; }, "Remote"},
        {2, [](Works* w) { w->localRemote = 0; }, "Local"},
        {3, [](Works* w) { snprintf(w->passphrase, sizeof w->passphrase, "%s", "Ab3xY9q"); }, "Ab3xY9q"},
        {4, [](Works*) { TIME_LONG_PRESS = 0.3; }, "0.3sec"},
        {5, [](Works* w) { w->saveScreenIdx = 5; }, "1min"},
        {6, [](Works* w) { w->enablePwrPeak = 1; }, "ON"},
        {7, [](Works*) { TimerPeakSec = 250; }, "250ms"},
        {8, [](Works* w) { w->autoTuneMode = 0x03; }, "ON"},
        {8, [](Works* w) { w->autoTuneMode = 0x02; }, "OFF"},
        {9, [](Works* w) { w->attenuatorTune = 2; }, "3dB"},
        {10, [](Works* w) { w->swrEscAutoTune = 1.5f; }, "1.50"},
        {11, [](Works* w) { w->autoTuneMaxCicli = 0; }, "25sec"},
        {12, [](Works* w) { w->tuneEnabled = 0x80; }, "No"},
        {12, [](Works* w) { w->tuneEnabled = 0x01; }, "Yes"},
        {13, [](Works* w) { w->tunePttOut = 0x01; }, "Force To No"},
        {13, [](Works* w) { w->tunePttOut = 0x02; }, "Not Force"},
        {14, [](Works* w) { w->powerUnits = 1; }, "dBm"},
        {15, [](Works* w) { w->tempMode = 0; }, "Celsius"},
        {16, [](Works* w) { w->viewTX = 0; }, "Off"},
        {16, [](Works* w) { w->viewTX = 4; }, "View 4"},
        {17, [](Works* w) { w->menuPage = 2, w->plotFlags = 0x81; }, "Modify"},
        {18, [](Works* w) { w->wtFlags = 0x10; }, "ON"},
        {19, [](Works* w) { w->wtFlags = 0x20; }, "Top"},
        {19, [](Works* w) { w->wtFlags = 0x02; }, "Bottom"},
        {20, [](Works* w) { w->wtScroll = 1; }, "Down"},
        {21, [](Works* w) { w->wtMaxVal = -40; }, "-40.0dBm"},
        {22, [](Works* w) { w->wtMinVal = -140; }, "-140.0dBm"},
        {27, [](Works* w) { w->maxTemperature = 65.5f, w->tempMode = 1; },
         "65.50\xC2\xB0"
         "C"},
        {28, [](Works* w) { w->maxTemperature2 = 80; },
         "80.00\xC2\xB0"
         "C"},
        {29, [](Works* w) { w->FANmode = 2; }, "DIG"},
        {29, [](Works* w) { w->FANmode = 0; }, "Hi Perf"},
        {30, [](Works* w) { w->freqPeriodTime = 40; }, "40ms"},
        {31, [](Works* w) { w->factoryDefaultYes = 1; }, "Set Default"},
        {32, [](Works* w) { w->serviceFlags = 0x02; }, "ON"},
        {33, [](Works* w) { w->serviceFlags = 0x02; }, "OFF"},
        {34, [](Works* w) { w->serviceFlags = 0x01; }, "ON"},
        {35, [](Works* w) { w->turnOffYes = 0; }, "OFF"},
        {36, [](Works* w) { w->advancedDefaultYes = 0; }, "No Default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + c.text);
        c.set(w.get());
        EXPECT_EQ(value(c.index), c.text);
    }
    EXPECT_EQ(value(0, 1), "untouched") << "only item 0 has a value";
    EXPECT_EQ(value(37), "untouched");
    // Here the entry exists and writes an empty text, unlike the two calls above, which leave the
    // buffer as it was.
    w->saveScreenIdx = 9;
    EXPECT_EQ(value(5), "") << "an index outside the table shows nothing";
}

} // namespace
