// The key bar as drawn: boxes, frame and long-press marks, each caption at its place, the key 6
// rules (error reset, read-only entry), the editor's cursor keys, the live second lines and the
// transmit box.
#include "screens/keybar.h"

#include "core/works.h"
#include "display/display_fixtures.h"
#include "screens/screen_fixture.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "errors/errors.h"
#include "screens/dispatcher.h"
#include "screens/menu.h"
#include "services/captions.h"
#include "settings/setup.h"
#include "transceiver/extio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

const Rgb kBox{40, 40, 40}, kFrame{120, 120, 120}, kOrange{250, 150, 0};

struct KeyBox {
    int x0, x1; // filled columns, x1 excluded
    int line1X, line2X;
};
const KeyBox kBoxes[6] = {{0, 130, 20, 25},     {133, 263, 143, 153}, {266, 396, 276, 286},
                          {399, 529, 409, 419}, {532, 662, 542, 552}, {665, 799, 675, 695}};

struct KeyBarTest : ScreenTest {
    void SetUp() override {
        ScreenTest::SetUp();
        w->ampBypass = 0;
        mem.fill(0);
    }
    // The clear makes sure that what a check finds comes from this LoadButtons call and not from
    // an earlier draw.
    void draw() {
        mem.fill(0);
        LoadButtons(w.get(), &params);
    }
    Rgb at(int x, int y) const { return pixelOf(mem.fb, mem.fb.back, x, y); }
    // The inside of one key (frame and marks left out) equals a box with these two lines.
    void expectKey(int key, const char* line1, const char* line2, int x1 = -1, int x2 = -1) {
        SCOPED_TRACE("key " + std::to_string(key) + " \"" + line1 + "\" / \"" + line2 + "\"");
        const KeyBox& b = kBoxes[key - 1];
        MemFb ref;
        ref.fill(0);
        for (int y = 420; y <= 479; y++)
            DrawHorizontalLine(b.x0, y, b.x1, 40, 40, 40, &ref.fb, 0);
        // A negative x1 or x2 selects the usual text position from kBoxes; the error reset caption
        // passes its own.
        putString(0, x1 < 0 ? b.line1X : x1, 445, line1, 250, 150, 0, &ref.fb);
        putString(1, x2 < 0 ? b.line2X : x2, 472, line2, 250, 150, 0, &ref.fb);
        // For key 1 this compares columns 0 to 128 and rows 421 to 477. The frame row 420, the
        // mark rows 478 and 479 and the last filled column stay out.
        for (int y = 421; y <= 477; y++)
            for (int x = b.x0; x < b.x1 - 1; x++)
                if (at(x, y) != pixelOf(ref.fb, ref.fb.back, x, y)) {
                    ADD_FAILURE() << "differs at " << x << "," << y << ": " << at(x, y) << " instead of "
                                  << pixelOf(ref.fb, ref.fb.back, x, y);
                    return;
                }
    }
    // Reads the stored caption, not pixels. LoadButtons puts the live text there, so draw() has to
    // run after a value changes and before this call.
    std::string line2(int screen, int key) { return CopyCaptions(screen).caption[key - 1].line2; }
};

TEST_F(KeyBarTest, MainScreenKeysWithTheirLiveCaptions) {
    // Bank 0 reads BANK0 and view 4 reads 4, but antenna index 2 is counted from 1 and shown as 3,
    // and attenuator index 1 stands for 2 dB.
    w->bankIdx = 0;
    w->attenuator = 1;
    w->antennaIdx = 2;
    w->viewType = 4;
    draw();
    expectKey(1, "  MEM", "BANK0");
    expectKey(2, " IN-ATT", "  2dB");
    expectKey(3, "   ANT", "     3");
    expectKey(4, "  TUNE", " ");
    expectKey(5, "   SET", " ");
    expectKey(6, "   VIEW ", "    4");

    // Frame, gaps and the long-press marks under keys 1 and 6.
    EXPECT_EQ(at(50, 420), kFrame);
    EXPECT_EQ(at(130, 450), kFrame);
    EXPECT_EQ(at(799, 478), kFrame); // the line primitive never draws the buffer's last pixel
    EXPECT_EQ(at(131, 450), (Rgb{0, 0, 0})) << "gap between keys 1 and 2";
    EXPECT_EQ(at(2, 478), kOrange);
    EXPECT_EQ(at(127, 479), kOrange);
    EXPECT_EQ(at(128, 479), kBox);
    EXPECT_EQ(at(700, 479), kOrange);
    EXPECT_EQ(at(300, 479), kBox) << "no mark under a key without a long press";
    EXPECT_TRUE(mem.guardsIntact());

    // The attenuator index is still 1, so the bypass text takes precedence over the attenuation.
    w->ampBypass = 1;
    draw();
    expectKey(2, " IN-ATT", "  StdBy");
}

TEST_F(KeyBarTest, KeySixShowsTheErrorResetOnTheMainAndTuneScreens) {
    struct Case {
        const char* legend;
        int page;
        int code;
        bool reset;
    } cases[] = {
        {"main screen, amplifier fault", 0, ERR_HI_SWR, true},
        {"tune screen, warning", 3, ERR_TUNE_TIMEOUT, true},
        {"main screen, temperature alarm only", 0, ERR_TEMP1_HIGH, false},
        {"menu list keeps ENTER", 1, ERR_HI_SWR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        w->errorCount = 0;
        AddErrore(w.get(), c.code);
        w->menuPage = c.page;
        w->menuIdx = 0;
        draw();
        // A listed error is not enough: the temperature alarm on the main screen and the SWR fault
        // on the menu list both leave key 6 with its page's caption. That caption is read after
        // draw(), so it is the page's current one.
        if (c.reset) {
            expectKey(6, "RESET", " Error ", 690, 695);
        } else {
            ScreenCaptions row = CopyCaptions(c.page);
            expectKey(6, row.caption[5].line1, row.caption[5].line2);
        }
    }
}

TEST_F(KeyBarTest, AStartedFirmwareUpdateShowsItsInstructionAloneOverErrorsAndPages) {
    const char* instruction = "FW UPDATE: please update firmware with FlashMagic and then reset hardware";
    MemFb ref;
    ref.fill(0);
    putString(8, 10, 400, instruction, 250, 250, 250, &ref.fb);
    // ENTER on "Firmware Update", armed: the main screen with the instruction, not the list.
    w->menuPage = 2;
    w->menuIdx = 34;
    // With this bit set, key 6 on entry 34 starts the update: bit 0x04 comes on and the page goes
    // back to 0. The steps below depend on both.
    w->serviceFlags = 0x01;
    DecodeTasto(w.get(), 6, 0);
    ASSERT_EQ(w->menuPage.load(), 0);
    ASSERT_TRUE(w->serviceFlags.load() & 0x04);
    // Seven codes are more than the six error keys can show, so that row would be full if it were
    // drawn.
    for (int code : {ERR_HI_SWR, ERR_TUNE_TIMEOUT, ERR_TEMP1_HIGH, ERR_REMOTE_USB, ERR_AUDIO_NOT_FOUND, ERR_BIX_MODE,
                     ERR_BIX_EXTIO})
        AddErrore(w.get(), code);
    snprintf(w->dateTimeText, sizeof w->dateTimeText, "2024-05-01 12:00:00");
    struct {
        const char* legend;
        std::function<void()> keys;
    } steps[] = {
        {"main screen with seven errors", [] {}},
        {"the status page opened over it", [this] { DecodeTasto(w.get(), 6, 1 << 5); }},
        {"back, then the utility page", [this] {
             // The third argument carries the bit of the pressed key counted from 0: 1 << 5 for
             // key 6 above, 1 for key 1 here, and 0 for a plain press. The steps build on one
             // another, so the first call leaves the status page.
             DecodeTasto(w.get(), 1, 0);
             DecodeTasto(w.get(), 1, 1);
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.legend);
        step.keys();
        draw();
        // Everything between the status bars and the key bar is the instruction and nothing else.
        for (int y = 340; y < 420; y++)
            for (int x = 0; x < 800; x++)
                if (at(x, y) != pixelOf(ref.fb, ref.fb.back, x, y)) {
                    ADD_FAILURE() << "differs at " << x << "," << y << ": " << at(x, y) << " instead of "
                                  << pixelOf(ref.fb, ref.fb.back, x, y);
                    // break leaves just the column loop; setting y to 420 ends the row loop too,
                    // so a step reports one difference.
                    y = 420;
                    break;
                }
    }
}

TEST_F(KeyBarTest, MenuAndEditorHideTheKeysTheEntryCannotUse) {
    w->menuPage = 1;
    w->menuIdx = 3; // "Remote Password"
    draw();
    expectKey(6, " ", " ", 685, 715);
    // Moving to another entry must bring ENTER back, so blanking the key for entry 3 may not
    // destroy the page's own caption.
    w->menuIdx = 2;
    draw();
    expectKey(6, "  ENTER", " ");

    w->menuPage = 2;
    draw();
    expectKey(2, " ", " ");
    expectKey(3, " ", " ");
    expectKey(4, "      - ", " ");
    w->menuIdx = 23; // "IP"
    draw();
    expectKey(2, "      <", " ");
    expectKey(3, "      >", " ");
}

TEST_F(KeyBarTest, LiveSecondLinesOfEachScreen) {
    struct Case {
        const char* legend;
        int page;
        // Runs after the page is set and before draw(). Fields a case does not set keep their
        // values from earlier cases. For the bank reset, resetBank equal to maxBank (3) reads ALL,
        // while 1 is shown as a number.
        std::function<void(Works*)> set;
        int key;
        const char* text;
    } cases[] = {
        {"complete tune idle", 3, [](Works* w) { w->fineTuneOk = 0, w->tuneRunning = 0; }, 3, "   Off"},
        {"complete tune running", 3, [](Works* w) { w->fineTuneOk = 0, w->tuneRunning = 1; }, 3, "    On"},
        {"fine tune running", 3, [](Works* w) { w->fineTuneOk = 1, w->tuneRunning = 1; }, 2, "    On"},
        {"tuner bypassed", 3, [](Works* w) { w->tuneBypass = 1; }, 4, "   ByP"},
        {"tuner in line", 3, [](Works* w) { w->tuneBypass = 0; }, 4, "   On"},
        {"manual L", 4, [](Works* w) { w->tuneL = 123; }, 3, "     123"},
        {"manual C", 4, [](Works* w) { w->tuneC = 511; }, 5, "     511"},
        {"interface", 6, [](Works* w) { w->ModeWorkIdx = 1; }, 2, "QXRBIX"},
        {"save bank", 8, [](Works* w) { w->saveBank = 4; }, 2, "   4"},
        {"save antenna counted from 1", 8, [](Works* w) { w->saveAntenna = 0; }, 3, "     1"},
        {"copy origin", 10, [](Works* w) { w->copyFromBank = 2; }, 2, "    2"},
        {"copy destination", 10, [](Works* w) { w->copyToBank = 1; }, 3, "    1"},
        {"reset one bank", 11, [](Works* w) { w->resetBank = 1, w->maxBank = 3; }, 2, "    1"},
        {"reset all banks", 11, [](Works* w) { w->resetBank = 3, w->maxBank = 3; }, 2, "  ALL"},
        {"filter step", 13, [](Works* w) { w->filterStepIdx = 2; }, 3, " 1MHz"},
        {"plot save mode single", 15, [](Works* w) { w->plotFlags = 0x80; }, 5, "  Single"},
        {"plot save mode all", 15, [](Works* w) { w->plotFlags = 0x01; }, 5, "    All"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        w->menuPage = c.page;
        c.set(w.get());
        draw();
        EXPECT_EQ(line2(c.page, c.key), c.text);
    }
    // The other tune key keeps what it showed.
    EXPECT_EQ(line2(3, 2), "    On");
}

TEST_F(KeyBarTest, TransmitBoxOnlyOnTheMeterViewsOfTheWorkScreen) {
    // The box needs three things at once: view 1 or 3, both status bits clear and the transmit
    // byte at 1. View 1 with status 2 is transmitting, yet shows no box.
    struct Case {
        int view;
        uint8_t status, tx;
        bool box;
    } cases[] = {{1, 0, 1, true},  {3, 0, 1, true},  {4, 0, 1, false}, {5, 0, 1, false},
                 {1, 1, 1, false}, {1, 2, 1, false}, {2, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.view) + "/" + std::to_string(c.status) + "/" + std::to_string(c.tx));
        w->viewType = c.view;
        w->statusFlags = c.status;
        w->ampStatus1 = c.tx;
        draw();
        // These two pixels are opposite corners of the box. Column 430 and row 210 lie just
        // outside and must stay black in every case, so a box one pixel too wide or too tall there
        // fails.
        EXPECT_EQ(at(376, 176) == (Rgb{250, 0, 0}), c.box);
        EXPECT_EQ(at(429, 209) == (Rgb{250, 0, 0}), c.box);
        EXPECT_EQ(at(430, 209), (Rgb{0, 0, 0}));
        EXPECT_EQ(at(376, 210), (Rgb{0, 0, 0}));
    }
}

} // namespace
