// The page contents as drawn: each text is rendered on its own with the same font, colour and
// background, and the region its ink covers must be the same on the page.
#include "screens/pages.h"

#include "core/works.h"
#include "display/display_fixtures.h"
#include "screens/screen_fixture.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "errors/errors.h"
#include "screens/edit.h"
#include "screens/keybar.h"
#include "screens/menu.h"
#include "services/captions.h"
#include "settings/lan.h"
#include "settings/setup.h"
#include "settings/sidefiles.h"
#include "transceiver/extio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace {

// Draws the menu, editor, table and status pages into a memory frame buffer and compares them with
// reference texts pixel by pixel. A test sets context fields, calls draw(), then passes font,
// position, text and colour to expectText(), which renders the text in a buffer of its own and
// looks for the same pixels on the page. The underlay must match the background the page paints
// behind the text, so tests change it when the layout moves. Layout edges and areas that must stay
// empty are read directly with at().
const Rgb kOrange{250, 150, 0}, kWhite{255, 255, 255}, kLight{250, 250, 250}, kRed{255, 0, 0},
    kBlue{0, 200, 255}, kGreen{0, 200, 0};

struct PagesTest : ScreenTest {
    void SetUp() override {
        ScreenTest::SetUp();
        w->menuCount = kMenuEntries;
        setSetupFlag(setup.EnableBix, '1'); // no EXT IO link start from the status page
    }
    // Clearing first matters because tests draw several times: ink of an earlier pass would
    // otherwise remain and be compared as if it were new.
    void draw() {
        mem.fill(0);
        DrawParameters(w.get());
        ViewStatusInfo(w.get(), &params);
    }
    Rgb at(int x, int y) const { return pixelOf(mem.fb, mem.fb.back, x, y); }

    // Paints what lies under the texts before they are drawn (the menu's grey band); none: black.
    std::function<void(FrameBuffer*)> underlay;

    // The text drawn alone over the underlay with the same font and colour: the box its ink covers
    // must read the same on the page, and so must a few columns after it (nothing more is written
    // there).
    void expectText(int font, int x, int y, const std::string& text, Rgb c, int tail = 4) {
        SCOPED_TRACE("\"" + text + "\" at " + std::to_string(x) + "," + std::to_string(y));
        // Both buffers get the same underlay and only ref gets the text, so the pixels in which
        // they differ are the text's ink.
        MemFb bare, ref;
        for (MemFb* m : {&bare, &ref})
            if (underlay)
                underlay(&m->fb);
        putString(font, x, y, text.c_str(), uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), &ref.fb);
        // The box starts inside out, with each minimum past the screen and each maximum at -1. If
        // no pixel differs, x1 stays below x0 and the assertion below stops the helper instead of
        // comparing an empty box.
        int x0 = 800, x1 = -1, y0 = 480, y1 = -1;
        // y is the baseline, so the search reaches 40 rows up for tall letters and 14 down for
        // descenders, clipped to the screen.
        for (int yy = std::max(0, y - 40); yy < std::min(480, y + 15); yy++)
            for (int xx = 0; xx < 800; xx++)
                if (pixelOf(ref.fb, ref.fb.back, xx, yy) != pixelOf(bare.fb, bare.fb.back, xx, yy)) {
                    x0 = std::min(x0, xx), x1 = std::max(x1, xx), y0 = std::min(y0, yy),
                    y1 = std::max(y1, yy);
                }
        ASSERT_GE(x1, x0) << "the text draws nothing";
        // Text running over the right edge goes on at the left of the next row; only the part
        // from its own start is looked at.
        x0 = std::max(x0, x - 2);
        // The comparison covers background pixels between the letters as well as the ink, so a
        // wrong background or a stray overlap fails too. With the default tail, the 4 columns
        // after the ink must also match; callers pass 0 when another piece of text follows
        // directly.
        for (int yy = y0; yy <= y1; yy++)
            for (int xx = x0; xx <= std::min(799, x1 + tail); xx++)
                if (at(xx, yy) != pixelOf(ref.fb, ref.fb.back, xx, yy)) {
                    ADD_FAILURE() << "differs at " << xx << "," << yy << ": " << at(xx, yy) << " instead of "
                                  << pixelOf(ref.fb, ref.fb.back, xx, yy);
                    // One differing pixel is enough; going on would report each remaining pixel of
                    // a misplaced text.
                    return;
                }
    }
    int width(int font, const char* text) { return getStringSpace(font, text); }
    // Gives the text the menu table itself produces, so the list tests check placement and colour
    // while the wording is left to the menu tests.
    std::string valueOf(int entry) {
        char out[kMenuValueSize] = "";
        LoadParameterMenu(w.get(), out, entry, 0);
        return out;
    }
};

// The list band of the menu: grey 40 with the selected row's highlight in grey 80.
std::function<void(FrameBuffer*)> menuBand(int top, int hiTop) {
    // The captures are by value because the returned function is kept in underlay and runs after
    // top and hiTop are gone. With top 285 and hiTop 311 the band covers rows 285 to 364 and the
    // highlight rows 311 to 339.
    return [=](FrameBuffer* fb) {
        for (int y = top; y < top + 80; y++) {
            const uint8_t g = y >= hiTop && y <= hiTop + 28 ? 80 : 40;
            DrawHorizontalLine(1, y, 799, g, g, g, fb, 0);
        }
    };
}

TEST_F(PagesTest, MenuListWrapsAndShowsTheSelectedEntryHighlighted) {
    const Rgb band{40, 40, 40}, highlight{80, 80, 80};
    underlay = menuBand(285, 311);
    w->menuPage = 1;
    w->menuIdx = 0;
    w->menuUnlock = 0;
    draw();
    // Above entry 0 the last visible entry (the hidden last one left out).
    const MenuEntry& prev = menuPar[kMenuEntries - 2];
    expectText(1, 20, 305, std::to_string(prev.id) + " -", kOrange);
    expectText(1, 350, 305, prev.items[0].label, kOrange);
    const std::string prevValue = valueOf(kMenuEntries - 2);
    // Values are right-aligned: the start is column 790 less the text's width, and so depends on
    // the font. Rows beside the selected one use font 11, the selected row font 0.
    expectText(11, 790 - width(11, prevValue.c_str()), 305, prevValue, kOrange);
    expectText(7, 70, 335, menuPar[0].section, kWhite);
    expectText(7, 350, 335, menuPar[0].items[0].label, kWhite);
    const std::string sel = valueOf(0);
    expectText(0, 790 - width(0, sel.c_str()), 335, sel, kWhite);
    expectText(1, 350, 360, menuPar[1].items[0].label, kOrange);
    // These four rows lie on either side of two edges: 310 and 311 at the top of the highlight,
    // 364 and 365 at the bottom of the band, since 285 + 80 = 365.
    EXPECT_EQ(at(400, 311), highlight);
    EXPECT_EQ(at(400, 310), band);
    EXPECT_EQ(at(400, 364), band);
    EXPECT_EQ(at(400, 365), (Rgb{0, 0, 0}));

    // Unlocked, the hidden entry shows; from the last one the list wraps to 0; over the status
    // page the list sits lower.
    w->menuUnlock = 1;
    w->menuIdx = kMenuEntries - 1;
    w->statusFlags = 1;
    // Everything moves down by 50 rows, so the underlay has to follow: the band from 285 to 335,
    // the selected baseline from 335 to 385.
    underlay = menuBand(335, 361);
    draw();
    expectText(7, 350, 385, menuPar[kMenuEntries - 1].items[0].label, kWhite);
    expectText(1, 350, 410, menuPar[0].items[0].label, kOrange);
    EXPECT_EQ(at(400, 361), highlight);
}

TEST_F(PagesTest, ALongPassphraseStaysInItsRowRightOfItsLabel) {
    // Entry 3 selected (baseline 335, font 0) and as the row above entry 4 (baseline 305, font 11).
    w->menuPage = 1;
    const std::string longest(87, 'W');
    for (int idx : {3, 4}) {
        SCOPED_TRACE("menuIdx " + std::to_string(idx));
        w->menuIdx = idx;
        const int y = idx == 3 ? 335 : 305;
        const int labelFont = idx == 3 ? 7 : 1;
        const int valueX = 350 + width(labelFont, menuPar[3].items[0].label);
        // The page is drawn first with an empty passphrase and then with the long one. All else
        // stays equal, so each pixel that differs between the two copies belongs to the
        // passphrase.
        w->passphrase[0] = 0;
        draw();
        const std::vector<uint8_t> without = mem.back();
        snprintf(w->passphrase, sizeof w->passphrase, "%s", longest.c_str());
        draw();
        const std::vector<uint8_t> with = mem.back();
        int ink = 0;
        for (int yy = 0; yy < 480; yy++)
            for (int x = 0; x < 800; x++) {
                const size_t o = (size_t(yy) * 800 + x) * 4;
                const bool same = memcmp(&with[o], &without[o], 4) == 0;
                // The room allowed runs from just right of the label to column 790, and from 23
                // rows above the baseline to 6 below it. Differences inside are counted, any
                // outside is a failure.
                if (yy > y - 24 && yy < y + 7 && x > valueX && x <= 790) {
                    ink += !same;
                    continue;
                }
                if (!same) {
                    ADD_FAILURE() << "the passphrase drew at " << x << "," << yy << ", outside its room";
                    // The break leaves only the inner loop; moving yy to the end stops the outer
                    // one too, so an overflow is reported once per entry.
                    yy = 480;
                    break;
                }
            }
        // Without this count a page that drew no passphrase at all would pass, as nothing would
        // lie outside the room.
        EXPECT_GT(ink, 200) << "the passphrase is not shown";
    }
}

TEST_F(PagesTest, AddressEditorShowsTheCursorOctetInItsOwnColour) {
    underlay = menuBand(285, 311);
    const uint8_t ip[4] = {192, 168, 1, 5};
    memcpy(IP_v, ip, 4);
    w->menuPage = 2;
    w->menuIdx = 23;
    struct Case {
        int cursor;
        const char *before, *at, *after;
    } cases[] = {{2, "192.168.", "1", ".5"}, {0, " ", "192", ".168.1.5"}, {3, "192.168.1.", "5", " "}};
    for (const auto& c : cases) {
        SCOPED_TRACE("cursor " + std::to_string(c.cursor));
        CntIP = c.cursor;
        draw();
        // The three pieces together end at column 790, so the start is found by taking all their
        // widths off, the blank's included.
        const int x = 790 - width(7, c.before) - width(7, c.at) - width(7, c.after);
        // A blank piece draws no ink; its width still places the others.
        if (strcmp(c.before, " ") != 0)
            expectText(7, x, 335, c.before, kOrange, 0);
        // No tail is checked here, because the following piece starts right after this one and its
        // ink would count as a difference.
        expectText(7, x + width(7, c.before), 335, c.at, kLight, 0);
        if (strcmp(c.after, " ") != 0)
            expectText(7, x + width(7, c.before) + width(7, c.at), 335, c.after, kOrange);
    }
    // Any other entry in the editor: one light text.
    w->menuIdx = 4;
    draw();
    const std::string v = valueOf(4);
    expectText(7, 790 - width(7, v.c_str()), 335, v, kLight);
}

TEST_F(PagesTest, UpdateMessagesUnderTheMenu) {
    w->menuPage = 1;
    w->uiFlags = 0x08;
    // The availability value chooses between progress, 1, and the demand for newer firmware, 2,
    // whose version is put together from the two required fields set below. The result number
    // appears in the error text only.
    struct Case {
        uint8_t service, available, result;
        const char* text;
    } cases[] = {
        {0, 1, 0, "Update UI in progress: Wait for reset (max 5 min)"},
        {0x02, 0, 7, "Update UI error 7 "},
        {0, 0, 0, "UI is running last version"},
        {0, 2, 0, "UI update: please first update the FW version at 1.4"},
    };
    w->fwRequiredMajor = 1;
    w->fwRequiredMinor = 4;
    for (const auto& c : cases) {
        w->serviceFlags = c.service;
        w->swUpdateAvailable = c.available;
        w->updateResult = c.result;
        draw();
        expectText(8, 5, 400, c.text, kLight);
    }
}

TEST_F(PagesTest, AddressSaveThatFailedIsShownUnderTheLanEntries) {
    // The exit code 3 of this script is the number expected in the last case's restart message.
    root.command("/usr/bin/sudo", "#!/bin/sh\nexit 3\n");
    w->lanBusy = 1; // no status thread: it would read this record after the test
    w->menuIdx = 23;
    struct Case {
        const char* legend;
        const char* file; // nullptr: no interface file
        const char* text;
    } cases[] = {
        {"no address line", "auto eth0\niface eth0 inet dhcp\n", "NOT SAVED: no address in interfaces file!"},
        {"no file", nullptr, "NOT SAVED: interfaces file error!"},
        {"the restart failed", "iface eth0 inet static\n  address 10.0.0.2\n", "LAN restart error 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        if (c.file)
            root.write("/opt/set/interfaces", c.file);
        else
            std::remove(root.at("/opt/set/interfaces").c_str());
        // The file is read again for each case, after it was written or removed, so that no case
        // works with what the one before had loaded.
        ReadLanParam();
        w->menuPage = 2;
        // ENTER on the editor page is what saves the address; the outcome is kept and shown by the
        // next draw on the list page.
        ModifyParameter(w.get(), EDIT_ENTER);
        w->menuPage = 1; // where ENTER leads
        draw();
        expectText(8, 5, 400, c.text, kLight);
    }
    // The next edit of an address starts afresh.
    w->menuPage = 2;
    ModifyParameter(w.get(), EDIT_PLUS);
    draw();
    // This is the area where the message stood, around baseline 400. ASSERT ends the test at the
    // first pixel left over.
    for (int y = 380; y < 410; y++)
        for (int x = 0; x < 500; x++)
            ASSERT_EQ(at(x, y), (Rgb{0, 0, 0})) << x << "," << y;
}

TEST_F(PagesTest, FirmwareUpdateAndPowerOffMessages) {
    w->menuPage = 0;
    w->serviceFlags = 0x04;
    draw();
    expectText(8, 10, 400, "FW UPDATE: please update firmware with FlashMagic and then reset hardware",
               kLight);
    // Column 12, row 298 lies inside the first box of the upper status bar, which spans columns 1
    // to 110 and rows 278 to 303, so a drawn bar would show there.
    EXPECT_EQ(at(12, 298), (Rgb{0, 0, 0})) << "no status bar under the firmware message";

    w->serviceFlags = 0;
    w->shutdownState = 1;
    draw();
    expectText(8, 5, 400, "Release Button to Shut Down", kLight);
    w->shutdownState = 3;
    draw();
    expectText(8, 5, 400, "Shut Down...", kLight);

    // A thread's port error leaves the page empty.
    w->portErrorThread = 1;
    draw();
    // shutdownState is still 3 from above, so the comparison with an all-zero page also shows that
    // the port error suppresses the shut-down message.
    EXPECT_EQ(mem.back(), std::vector<uint8_t>(mem.fb.size, 0));
}

TEST_F(PagesTest, BandTableRowsAndTheEditedCell) {
    w->statusFlags = 0x02;
    w->menuPage = 6;
    w->bankIdx = 2;
    w->ModeWorkIdx = 2;
    w->bandCount = 2;
    // The two rows differ in each displayed state: a power of 0.05 shows as dashes and 2.5 as a
    // number, and the 0 and 1 before the attenuator index read as Atu "On" and "Off". Row 1 has
    // its amplifier off, and its attenuator shows dashes although an index is stored.
    w->bandTable[0] = BandRow{"160m", 1800000, 2000000, 1, 2, 0, 1, 0.05f};
    w->bandTable[1] = BandRow{"80m", 3500000, 3800000, 0, 3, 1, 2, 2.5f};
    // The selected row is drawn in orange, the others in light grey. Rows are 22 apart, so row 1
    // has its baseline at 152.
    w->antRow = 1;
    draw();
    expectText(0, 100, 50, " Memory Table Bank 2 - Interface:  FT-817", kOrange);
    expectText(8, 50, 100, "N    Band    PwrIn    Att(dB)  AmpEnable    Ant       Atu", kWhite);
    expectText(8, 90, 130, "160m", kLight);
    expectText(8, 170, 130, "---", kLight);
    expectText(8, 250, 130, std::string(AttVectStr[1]), kLight);
    expectText(8, 330, 130, "On", kLight);
    expectText(8, 550, 130, "On", kLight);
    expectText(8, 170, 152, "2.5", kOrange);
    expectText(8, 250, 152, "---", kOrange);
    expectText(8, 330, 152, "Off (StdBy)", kOrange);
    expectText(8, 480, 152, "3", kOrange);
    expectText(8, 550, 152, "Off", kOrange);

    w->menuPage = 7;
    // Columns count from 0 at PwrIn, which makes 3 the Ant column. Only that cell changes to red
    // and font 7; the rest of the row stays orange in font 8.
    w->antCol = 3;
    draw();
    expectText(7, 480, 152, "3", kRed);
    expectText(8, 170, 152, "2.5", kOrange);
}

TEST_F(PagesTest, FilterAndPlotTables) {
    w->statusFlags = 0x04;
    w->menuPage = 13;
    w->filterTable[1] = FilterRow{1000000, 2000000, 1};
    w->filterIdx = 1;
    w->filterField = 1;
    // The values being edited differ from those stored in row 1 on purpose: the page has to show
    // 1500000, 2500000 and "Off", not the stored 1000000, 2000000 and enabled.
    w->editStart = 1500000;
    w->editStop = 2500000;
    w->editEnabled = 0;
    // The message follows this status alone. Start is below stop here, yet the error is shown.
    w->filterEditStatus = 2;
    draw();
    expectText(0, 250, 50, "FILTER SETTINGS", kOrange);
    expectText(8, 90, 152, "1500000", kOrange);
    expectText(8, 290, 152, "2500000", kRed);
    expectText(8, 490, 152, "Off", kOrange);
    expectText(8, 250, 380, "ERROR: set Start < Stop!", kOrange);

    w->statusFlags = 0x08;
    w->menuPage = 15;
    w->plotFlags = 0x80;
    w->bandTable[0] = BandRow{"160m", 1800000, 2000000, 1, 1, 0, 0, 1.0f};
    // The offset is cut toward zero for display, so -12.7 reads "-12" and not "-13".
    w->plotTable[0] = PlotRow{-12.7, -20, 5, 10};
    // Index 11 is the "Other" line, whose baseline is 150 + 22 * 11 = 392.
    w->plotIdx = 11;
    draw();
    expectText(0, 250, 50, "SPECTRUM SETTING", kOrange);
    expectText(8, 200, 100, "Single  (Set different values for each band)", kLight);
    expectText(8, 50, 150, "160m", kLight);
    expectText(8, 190, 150, "-12", kLight);
    expectText(8, 310, 150, "-20", kLight);
    expectText(8, 50, 150 + 22 * 11, "Other", kOrange);

    // An offset beyond what an int holds, as plotter.txt may give it, in powers of ten.
    root.write("/opt/set/plotter.txt", "-20 5 10 1e30\n");
    // In the file the offset is the last number of a line, while in PlotRow it comes first; the
    // 1e30 therefore turns up in the column that showed -12.
    LoadPlotterFile(w.get());
    draw();
    expectText(8, 190, 150, "1e+30", kLight);
}

// The boxes of the two status bars.
void statusBoxes(FrameBuffer* fb) {
    // DrawRect takes its target from a context, so a temporary one is pointed at the buffer passed
    // in. The test's own context keeps drawing on the page.
    auto box = std::make_unique<Works>();
    box->fb = fb;
    for (auto [x0, x1] :
         {std::pair{1, 110}, {115, 260}, {265, 400}, {405, 520}, {525, 600}, {605, 710}, {715, 799}})
        DrawRect(box.get(), x0, 278, x1, 303, 200, 200, 200);
    DrawRect(box.get(), 1, 307, 400, 332, 100, 100, 100);
    DrawRect(box.get(), 405, 307, 799, 332, 100, 100, 100);
}

TEST_F(PagesTest, WorkScreenMessageLineAndStatusBars) {
    underlay = statusBoxes;
    w->menuPage = 0;
    w->bandCount = 2;
    w->bandTable[0] = BandRow{"20m", 14000000, 14350000, 1, 1, 0, 0, 1.0f};
    // This row contains 27 MHz and is enabled, so the "NOPA" expected later cannot come from a
    // missing table entry.
    w->bandTable[1] = BandRow{"CB", 26000000, 28000000, 1, 1, 0, 0, 1.0f};
    w->freqHz = 14200000;
    w->ModeWorkIdx = 0;
    w->attenuator = 2;
    w->antennaIdx = 1;
    w->tuneBypass = 1;
    w->ampBypass = 0;
    w->localRemote = 1;
    w->remoteRestart = 1;
    w->uiFlags = 0x10 | 0x20;
    snprintf(w->tuneMessage, sizeof w->tuneMessage, "Antenna Tuner Bypassed");
    w->tempBoard = 41.5f;
    w->tempHeatsink = 38.0f;
    w->cpuTemp = 50.0f;
    w->maxPower = '1';
    w->tinyVamp = 100;
    w->ampCurrentRaw = 2048;
    draw();
    expectText(8, 5, 350, "Locked operation.", kLight);
    expectText(8, 790 - width(8, "Antenna Tuner Bypassed"), 350, "Antenna Tuner Bypassed", kLight);
    expectText(8, 10, 298, "Generic", kBlue);
    expectText(8, 275, 298, "Band:20m", kBlue);
    expectText(8, 415, 298, std::string("Att ") + AttVectStr[2] + "dB", kBlue);
    expectText(8, 535, 298, "Ant 2", kBlue);
    expectText(8, 615, 298, "Atu: ByP", kBlue);
    // The text normally starts at column 725; a word too wide for the space left there is moved
    // left so that it ends at the screen edge.
    expectText(8, std::min(725, 800 - width(8, "Remote")), 298, "Remote", Rgb{250, 0, 0});
    // As C and F are hex digits, the literals are split after the degree sign to keep the letter
    // out of the \xB0 escape.
    expectText(8, 10, 327,
               "PA1:41.5\xC2\xB0"
               "C   P2:38.0\xC2\xB0"
               "C    CPU:50.0\xC2\xB0"
               "C",
               kGreen);
    char volts[96];
    // The raw reading 100 comes to 100 * 3.3 * 348 / 255 / 18, about 25.02, shown as "25.0". The
    // current 7.025 belongs to the raw 2048 and is padded with a zero to "07.0".
    snprintf(volts, sizeof volts, "PA Voltage: %04.01fV       Current: %04.01fA",
             100 * 3.3 * 348.0 / 255.0 / 18.0, 7.025);
    expectText(8, 415, 327, volts, kGreen);
    EXPECT_EQ(at(1, 290), (Rgb{200, 200, 200})) << "first bar's box";
    EXPECT_EQ(at(1, 320), (Rgb{100, 100, 100})) << "second bar's box";

    // 27 MHz shows NOPA whatever the table says; the 60 W amplifier's high supply reading is
    // hidden; Fahrenheit converts the bar; stand-by replaces the attenuator.
    w->freqHz = 27000000;
    w->maxPower = '0';
    // The same formula would give 63.8 V for 255; with maxPower '0' the page shows dashes instead.
    // The current reading is unchanged and still shows.
    w->tinyVamp = 255;
    w->tempMode = 1;
    w->tempBoard = 20.0f;
    w->tempHeatsink = 10.0f;
    w->cpuTemp = 30.0f;
    w->ampBypass = 1;
    w->uiFlags = 0;
    w->tuneRunning = 1;
    w->localRemote = 0;
    draw();
    expectText(8, 275, 298, "NOPA", kBlue);
    expectText(8, 415, 298, "Att StdBy", kBlue);
    expectText(8, 725, 298, "Local", kBlue);
    expectText(8, 415, 327, "PA Voltage: -----       Current: 07.0A", kGreen);
    // Each temperature is converted as C * 9 / 5 + 32: 20 becomes 68, 10 becomes 50 and 30 becomes
    // 86.
    expectText(8, 10, 327,
               "PA1:68.0\xC2\xB0"
               "F   P2:50.0\xC2\xB0"
               "F    CPU:86.0\xC2\xB0"
               "F",
               kGreen);
    expectText(8, 5, 350, "Press Tune Key to abort", kLight);

    // 7.1 MHz lies in neither of the two table rows, hence the dashes for the band.
    w->freqHz = 7100000;
    w->enableDebug = 1;
    w->swr = 1.5f;
    // 2.25 is exact in binary, so printing one decimal is a tie that goes to the even digit:
    // "2.2", not "2.3".
    w->pwrIn = 2.25f;
    // It differs from freqHz so that the debug line shows which of the two frequencies it prints.
    w->freqAmpHz = 7100123;
    w->tuneL = 12;
    w->tuneC = 34;
    w->tuneMode = 2;
    draw();
    expectText(8, 275, 298, "Band:---", kBlue);
    const Rgb debugRed{250, 0, 0};
    expectText(8, 345, 165, "SWR:1.50", debugRed);
    expectText(8, 550, 135, "PWR IN:2.2", debugRed);
    expectText(8, 510, 245, "freq 7100123 L12,C34,LC", debugRed);
}

TEST_F(PagesTest, StatusPageLines) {
    w->menuPage = 14;
    w->statusFlags = 1;
    snprintf(w->swVersion, sizeof w->swVersion, "2.15");
    // A version without a dot gets minor 0, so "7" is shown as "7.0".
    snprintf(w->fwVersion, sizeof w->fwVersion, "7");
    snprintf(w->hwVersion, sizeof w->hwVersion, "1.2");
    snprintf(w->serialNumber, sizeof w->serialNumber, "SN123");
    snprintf(w->companyName, sizeof w->companyName, "ACME");
    snprintf(w->dateTimeText, sizeof w->dateTimeText, "12/18/26 10:00:00");
    w->ampType = '1';
    w->maxPower = '0';
    w->freqHz = 14200000;
    params.curFreqHz = 14199000;
    w->maxTemperature = 70.0f;
    w->fanPercentSent = 40;
    AddErrore(w.get(), ERR_BIX_EXTIO);
    draw();
    expectText(8, 5, 110, "VERSION", kWhite);
    expectText(8, 180, 110, "SW ver. 2.15, FW ver. 7.0, HW ver. 1.2", kWhite);
    expectText(8, 180, 132, "SN123 (ACME), TYPE: USA, MAXPOWER: 60W", kWhite);
    expectText(8, 180, 176, "14200000Hz(14199000)", kWhite);
    expectText(8, 180, 242,
               "Set Point Alarm 70.00\xC2\xB0"
               "C, FAN: 40%",
               kWhite);
    expectText(8, 180, 330, "No EXT IO data", kWhite);
    expectText(8, 320, 400, "12/18/26 10:00:00", kWhite);

    w->tempMode = 1;
    draw();
    // 70 degrees Celsius is 158 Fahrenheit. Unlike the menu entry for the same limit, this line
    // follows tempMode.
    expectText(8, 180, 242,
               "Set Point Alarm 158.0\xC2\xB0"
               "F, FAN: 40%",
               kWhite);

    // A line too long for the screen is cut at its right edge instead of running on at the left
    // of the rows below, over the titles.
    snprintf(w->companyName, sizeof w->companyName, "Very Long Amplifier Company Ltd");
    draw();
    expectText(8, 5, 132, "SN", kWhite);
    expectText(8, 5, 154, "POWER", kWhite);
    for (int y = 112; y < 160; y++)
        EXPECT_EQ(at(140, y), (Rgb{0, 0, 0})) << "between the titles and the values, row " << y;

    // The longest serial number and maker's name the amplifier can report are cut; the type and
    // power class after them still show, whole, and so does the serial number's start.
    snprintf(w->serialNumber, sizeof w->serialNumber, "SN-0123456789-ABCDEFGHIJKLMNOPQ");
    snprintf(w->companyName, sizeof w->companyName, "Very Long Amplifier Company Ltd");
    draw();
    // The line is some start of each of the two, then the whole rest.
    const std::string serial = w->serialNumber, company = w->companyName;
    size_t shownSerial = 0;
    // Where the line is cut depends on glyph widths, so each pair of starts is tried, the longest
    // serial start first. shownSerial is both result and stop flag: it stays 0 until a candidate
    // matches, then ends both loops.
    for (size_t i = serial.size(); i > 0 && !shownSerial; i--)
        for (size_t j = 0; j <= company.size() && !shownSerial; j++) {
            const std::string line =
                serial.substr(0, i) + " (" + company.substr(0, j) + "), TYPE: USA, MAXPOWER: 60W";
            // A new buffer for each candidate keeps the ink of rejected ones out of the
            // comparison.
            MemFb ref;
            putString(8, 180, 132, line.c_str(), 255, 255, 255, &ref.fb);
            bool same = true;
            // The comparison runs to the right edge of the screen, so extra ink after the power
            // class rejects a candidate as well.
            for (int y = 116; y < 139 && same; y++)
                for (int x = 180; x < 800 && same; x++)
                    same = at(x, y) == pixelOf(ref.fb, ref.fb.back, x, y);
            if (same)
                shownSerial = i;
        }
    // At least "SN-0123" must be readable; no match at all leaves 0 and fails too.
    const bool found = shownSerial >= 7;
    EXPECT_TRUE(found) << "the line does not end with the type and the power class, or shows "
                       << shownSerial << " characters of the serial number";
}

TEST_F(PagesTest, StatusPageStartsTheExtIoLinkItShows) {
    // The lambda below captures nothing and can reach the counter only because it is static. For
    // the same reason it keeps its value between runs and is reset first.
    static int starts;
    starts = 0;
    SetEditStarters(
        {nullptr, nullptr, nullptr, [](Works*) { ++starts; }, nullptr, nullptr, nullptr, nullptr});
    w->menuPage = 14;
    w->statusFlags = 1;
    // SetUp turned this flag on to keep the link from starting; here it must be off. The first
    // draw starts the link and sets the flag to '1', so the second finds it running.
    setSetupFlag(setup.EnableBix, '0');
    draw();
    draw();
    // The starters outlive the test, so the counting one is removed before a later test can call
    // it.
    SetEditStarters({});
    EXPECT_EQ(setup.EnableBix, '1');
    EXPECT_EQ(starts, 1) << "started once, not on every pass";
}

TEST(SplitVersion, TextsWithAndWithoutADot) {
    struct Case {
        const char* text;
        // limit is the number of characters looked at: with 6, the dot in "123456.7" lies just
        // beyond, so the major part is 123456 and the minor 0.
        int limit, major, minor;
    } cases[] = {
        {"1.53", 20, 1, 53}, {"12", 20, 12, 0}, {"", 20, 0, 0}, {"3.", 20, 3, 0}, {"123456.7", 6, 123456, 0}};
    for (const auto& c : cases) {
        // Starting from -1 shows that both results are written in each case, even for an empty
        // text.
        int ma = -1, mi = -1;
        SplitVersion(c.text, c.limit, &ma, &mi);
        EXPECT_EQ(ma, c.major) << c.text;
        EXPECT_EQ(mi, c.minor) << c.text;
    }
}

TEST_F(PagesTest, RectangleOutline) {
    DrawRect(w.get(), 10, 20, 30, 40, 1, 2, 3);
    const Rgb c{1, 2, 3}, none{0, 0, 0};
    EXPECT_EQ(at(10, 20), c);
    EXPECT_EQ(at(10, 40), c);
    EXPECT_EQ(at(30, 40), c) << "vertical lines include both ends";
    EXPECT_EQ(at(29, 20), c);
    // The first point lies inside the outline and shows that it is not filled; the next is one
    // column past its right side.
    EXPECT_EQ(at(20, 30), none);
    EXPECT_EQ(at(31, 20), none);
}

} // namespace
