// The caption table as start-up leaves it, bounded writes, the setters that touch only the
// screen they belong to, and whole copies while another thread writes.
#include "services/captions.h"

#include "core/works.h"
#include "screens/menu.h"
#include "settings/setup.h"
#include "screens/menu_fixture.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Screens count from 0 but keys from 1, hence the key - 1 wherever a caption is indexed. The text
// comes from a copy of the screen, not from the live table.
struct CaptionsTest : MenusBuiltTest {
    std::string line2(int screen, int key) { return CopyCaptions(screen).caption[key - 1].line2; }
};

TEST_F(CaptionsTest, CaptionTableAsStored) {
    struct Key {
        int screen, key;
        const char* line1;
        const char* line2;
    } keys[] = {
        {0, 4, "  TUNE", " "},       {0, 6, "   VIEW ", " 1 "},
        {1, 1, " BACK ", " "},       {2, 2, "      <", " "},
        {3, 2, " TUNE F", "   Off"}, {3, 6, "MANUAL", "Tune"},
        {4, 6, "STARTTX", " "},      {6, 1, " BACK", "PWROFF"},
        {7, 2, "     < ", " "},      {10, 6, " START", "COPY"},
        {11, 6, " START", "RESET"},  {13, 5, "       +", " "},
        {14, 1, "BACK", "PWROFF"},   {15, 2, "   SET", " Default"},
        {16, 3, "   ", " "},         {5, 5, "", ""},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(std::to_string(k.screen) + "/" + std::to_string(k.key));
        ScreenCaptions c = CopyCaptions(k.screen);
        EXPECT_STREQ(c.caption[k.key - 1].line1, k.line1);
        EXPECT_STREQ(c.caption[k.key - 1].line2, k.line2);
    }
    // One bit mask per screen: 0x21 on screen 0 sets bits 0 and 5, while screens 4, 6 and 14 have
    // bit 0 alone.
    const uint8_t marks[kCaptionScreens] = {0x21, 0, 0, 0, 0x01, 0, 0x01, 0, 0, 0,
                                            0,    0, 0, 0, 0x01, 0, 0,    0, 0, 0};
    for (int s = 0; s < kCaptionScreens; s++)
        EXPECT_EQ(CopyCaptions(s).longMarks, marks[s]) << s;
}

TEST_F(CaptionsTest, CaptionWritesAreBoundedAndChecked) {
    // The line keeps 11 characters, the last of them a space, and stays terminated.
    SetCaption(3, 4, 2, "a text far longer than a key");
    EXPECT_STREQ(CopyCaptions(3).caption[3].line2, "a text far ");
    const ScreenCaptions before = CopyCaptions(3);
    SetCaption(3, 7, 1, "x");
    SetCaption(20, 1, 1, "x");
    SetCaption(3, 1, 3, "x");
    EXPECT_EQ(memcmp(&before, &Novamenu[3], sizeof before), 0);
}

TEST_F(CaptionsTest, SettersTouchOnlyTheirOwnScreen) {
    w->menuPage = 3;
    w->ampBypass = 1;
    SetAttenuatorLabel(w.get());
    SetModeWorkLabel(w.get());
    EXPECT_EQ(line2(0, 2), "0dB") << "the start value stays while another screen is shown";
    LabelByPassNova(w.get(), "Off");
    EXPECT_EQ(line2(3, 4), "Off");
    // With the main page shown the roles swap: the bypass label of screen 3 stays, and the
    // attenuator call that did nothing before now writes.
    w->menuPage = 0;
    LabelByPassNova(w.get(), "On");
    EXPECT_EQ(line2(3, 4), "Off");
    SetAttenuatorLabel(w.get());
    EXPECT_EQ(line2(0, 2), "  StdBy");

    // An index without a label leaves the buffer alone, so a caller has to preset it. The label of
    // index 2 is 7 characters and fills these 8 bytes with its terminator.
    char name[8] = "keep";
    GetLblInterface(3, name);
    EXPECT_STREQ(name, "keep");
    GetLblInterface(2, name);
    EXPECT_STREQ(name, " FT-817");
}

// The key thread rewrites captions while the refresh loop draws them: a copy for drawing is
// always one whole text, never half of each.
TEST_F(CaptionsTest, CaptionCopiesNeverMixTwoTexts) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; i++)
            SetCaption(4, 6, 1, i % 2 ? "StopTX" : "StartTX");
        stop = true;
    });
    int torn = 0;
    while (!stop.load()) {
        const std::string text = CopyCaptions(4).caption[5].line1;
        // STARTTX is the stored text, seen until the first write. The two written texts differ
        // from the third character on, so a half-finished write shows: Stop over StartTX would
        // read StoptTX.
        torn += text != "StopTX" && text != "StartTX" && text != "STARTTX";
    }
    // The writer uses stop by reference, so it has to end before this function returns.
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
