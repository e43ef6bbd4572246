/*
 * Draws what fills the screen above the key bar: the menu, the settings tables, the work screen
 * and the status page. DrawParameters picks one of them from the menu page and the status flags,
 * with the menu ahead of the rest; ViewStatusInfo adds the status page afterwards, over what is
 * already there. Values come from Works at the moment of drawing, and a row being edited shows the
 * working copies instead of the stored table. Text passes through textAt, which keeps it from
 * running over the right edge. The menu's address line depends on LAN_vect and LAN_idx, which
 * LoadParameterMenu sets just before it is drawn.
 */
#include "screens/pages.h"

#include "amplifier/conversions.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "errors/errors.h"
#include "screens/edit.h"
#include "screens/menu.h"
#include "screens/pictures.h"
#include "services/captions.h"
#include "settings/lan.h"
#include "settings/setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Colour {
    uint8_t r, g, b;
};
constexpr Colour kOrange{250, 150, 0}, kWhite{255, 255, 255}, kLight{250, 250, 250}, kRed{255, 0, 0},
    kDarkRed{250, 0, 0}, kBlue{0, 200, 255}, kGreen{0, 200, 0};

// The menu entries of the four network addresses, IP first.
constexpr int kFirstLanEntry = 23;
// Bits of statusFlags, one for each full-screen page. With one of them set, DrawError and
// ViewStatusTX draw nothing.
constexpr uint8_t STATUS_PAGE = 0x01, STATUS_UTILITY = 0x02, STATUS_FILTER = 0x04, STATUS_PLOT = 0x08;

// The longest start of `s` that is at most `width` pixels wide in `font`, cut between whole
// UTF-8 characters.
std::string cutToWidth(int font, const char* s, int width) {
    std::string cut(s);
    // The loop also ends on an empty string, so a width of zero or less gives an empty result
    // instead of running on.
    while (!cut.empty() && getStringSpace(font, cut.c_str()) > width) {
        // The last whole character: its lead byte and the continuation bytes after it.
        size_t n = cut.size() - 1;
        // Continuation bytes have the top bits 10. For "5\xC2\xB0" the index starts at 2, steps
        // back over B0 to the lead byte C2 at 1, and the resize leaves "5".
        while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80)
            --n;
        cut.resize(n);
    }
    return cut;
}

// Text drawing does not clip at the right edge (a pen past it lands at the start of the next
// row), so a value too long for the screen (a long company name, say) loses its last characters.
void textAt(FrameBuffer* fb, int font, int x, int y, const char* s, Colour c) {
    // A text that ends exactly at the screen width still counts as fitting.
    if (x + getStringSpace(font, s) <= int(fb->width)) {
        putString(font, x, y, s, c.r, c.g, c.b, fb);
        return;
    }
    putString(font, x, y, cutToWidth(font, s, int(fb->width) - x).c_str(), c.r, c.g, c.b, fb);
}

// The start is endX less the text's width: 100 pixels ending at 790 start at 690. A text wider
// than endX would start left of the screen, which is why menuValue shortens its value before
// calling this.
void rightAligned(FrameBuffer* fb, int font, int endX, int y, const char* s, Colour c) {
    textAt(fb, font, endX - getStringSpace(font, s), y, s, c);
}

const char* attCaption(int a) {
    return a >= 0 && a < 5 ? AttVectStr[a] : "";
}

const char* interfaceCaption(Works* w) {
    const int m = w->ModeWorkIdx.load();
    return m >= 0 && m < 3 ? MODEwork[m] : "";
}

double fahrenheit(double c) {
    return ConversionCelsius_to_Fahrenheit(float(c));
}

// Rows of the three-line menu window: the grey band, the text rows of the previous, selected and
// next entry, and the lighter stripe behind the selected one. DrawParameters supplies one of two
// sets.
struct MenuGeometry {
    int bandTop, bandBottom, prevY, selY, nextY, hiTop, hiBottom;
};

// The selected address with the octet under the cursor in its own colour.
void drawAddress(FrameBuffer* fb, int y) {
    // A cursor outside 0 to 3 counts as the last octet, so exactly one octet is highlighted.
    const int cursor = LAN_idx < 0 || LAN_idx > 3 ? 3 : LAN_idx;
    std::string before, at, after;
    for (int i = 0; i < 4; i++) {
        char part[8];
        snprintf(part, sizeof part, "%i", LAN_vect[i]);
        // The dots go with the outer parts, so the highlight covers digits alone. With the cursor
        // on octet 1, the first part is octet 0 and a dot, the last part is a dot, octet 2, a dot
        // and octet 3.
        if (i < cursor)
            before += std::string(part) + ".";
        else if (i == cursor)
            at = part;
        else
            after += std::string(".") + part;
    }
    // Cursor 0 leaves the first part empty and cursor 3 the last; a space stands in, so each part
    // that is measured and drawn has a character.
    for (std::string* s : {&before, &at, &after})
        if (s->empty())
            *s = " ";
    const int wBefore = getStringSpace(7, before.c_str()), wAt = getStringSpace(7, at.c_str());
    // The three parts together end at column 790. Widths of 60, 40 and 80 give a start of 610, and
    // the parts go to 610, 670 and 710.
    const int x = 790 - wBefore - wAt - getStringSpace(7, after.c_str());
    textAt(fb, 7, x, y, before.c_str(), kOrange);
    textAt(fb, 7, x + wBefore, y, at.c_str(), kLight);
    textAt(fb, 7, x + wBefore + wAt, y, after.c_str(), kOrange);
}

// A menu value that does not fit between its label and the right end of its row (a long remote
// passphrase) is drawn smaller, and what is still too long is cut with "..." at its end: a pen
// left of the row's start would draw over the label and, before the screen's first column, over
// the row above.
constexpr int kSmallValueFont = 6;
// Pixels kept free between the end of a label and the first column its value may use.
constexpr int kValueGap = 10;
void menuValue(FrameBuffer* fb, int font, int startX, int y, const char* value, Colour c) {
    constexpr int kEndX = 790;
    if (getStringSpace(font, value) <= kEndX - startX) {
        rightAligned(fb, font, kEndX, y, value, c);
        return;
    }
    std::string shown = value;
    // The columns between the label and the row's end; a value starting no earlier than 600 has
    // 190 pixels.
    const int room = kEndX - startX;
    // The width of the dots is taken off before the cut, so the shortened value and its dots fit
    // the room together.
    if (getStringSpace(kSmallValueFont, value) > room)
        shown = cutToWidth(kSmallValueFont, value, room - getStringSpace(kSmallValueFont, "...")) + "...";
    rightAligned(fb, kSmallValueFont, kEndX, y, shown.c_str(), c);
}

// Draws one entry: number, section, label and value. The selected line uses larger fonts, and in
// the editor its value is drawn by drawAddress when it is an address. Neighbouring lines show item
// 0 whatever menuItemIdx says.
void menuLine(Works* w, FrameBuffer* fb, int index, int y, bool selected, bool editor) {
    if (index < 0 || index >= kMenuEntries)
        return;
    const MenuEntry& e = menuPar[index];
    const int item = selected ? w->menuItemIdx.load() : 0;
    if (item < 0 || item >= 10)
        return;
    char id[16];
    snprintf(id, sizeof id, "%d -", e.id);
    const int font = selected ? 7 : 1;
    const Colour c = selected ? kWhite : kOrange;
    textAt(fb, font, 20, y, id, c);
    textAt(fb, font, 70, y, e.section, c);
    textAt(fb, font, 350, y, e.items[item].label, c);
    // Starts empty because LoadParameterMenu writes nothing for an item other than 0.
    char value[kMenuValueSize] = "";
    LoadParameterMenu(w, value, index, item);
    // The value may begin only after this entry's own label, so a long label leaves less room for
    // it.
    const int valueX = 350 + getStringSpace(font, e.items[item].label) + kValueGap;
    if (!selected)
        menuValue(fb, 11, valueX, y, value, kOrange);
    else if (!editor)
        menuValue(fb, 0, valueX, y, value, kWhite);
    else if (e.items[item].cursorEdit)
        drawAddress(fb, y);
    else
        menuValue(fb, 7, valueX, y, value, kLight);
}

void updateLine(Works* w, FrameBuffer* fb) {
    char line[128];
    // An update counts as under way when bit 0x02 of serviceFlags is set or the availability is 1,
    // and then a result other than 0 is shown as an error. An availability of 2 asks for newer
    // firmware first; other values mean there is nothing to do.
    const int available = w->swUpdateAvailable.load();
    if ((w->serviceFlags.load() & 0x02) || available == 1) {
        if (w->updateResult.load() != 0)
            snprintf(line, sizeof line, "Update UI error %i ", int(w->updateResult.load()));
        else
            snprintf(line, sizeof line, "Update UI in progress: Wait for reset (max 5 min)");
    } else if (available == 2) {
        snprintf(line, sizeof line, "UI update: please first update the FW version at %d.%d",
                 int(w->fwRequiredMajor.load()), int(w->fwRequiredMinor.load()));
    } else {
        snprintf(line, sizeof line, "UI is running last version");
    }
    textAt(fb, 8, 5, 400, line, kLight);
}

// Under the four address entries: why the last save did not take.
void lanSaveLine(Works* w, FrameBuffer* fb) {
    // LAN_SAVE_NO_ADDRESS is compared before the sign test so that it gets its own text. Other
    // negative results are file errors, positive ones come from the restart, and 0 draws nothing.
    const int r = w->lanSaveResult.load();
    char line[64];
    if (r == LAN_SAVE_NO_ADDRESS)
        snprintf(line, sizeof line, "NOT SAVED: no address in interfaces file!");
    else if (r < 0)
        snprintf(line, sizeof line, "NOT SAVED: interfaces file error!");
    else if (r > 0)
        snprintf(line, sizeof line, "LAN restart error %i", r);
    else
        return;
    textAt(fb, 8, 5, 400, line, kLight);
}

void drawMenu(Works* w, FrameBuffer* fb, const MenuGeometry& g) {
    // Repaints the whole window, so nothing of the page below shows through between the lines.
    for (int y = g.bandTop; y <= g.bandBottom; y++) {
        const uint8_t grey = y >= g.hiTop && y <= g.hiBottom ? 80 : 40;
        DrawHorizontalLine(1, y, 799, grey, grey, grey, fb, 0);
    }
    // Without the unlock the last entry is left out of the round: 37 entries give a last index of
    // 35, and 36 with it.
    const int last = w->menuUnlock.load() == 1 ? w->menuCount.load() - 1 : w->menuCount.load() - 2;
    const int idx = w->menuIdx.load();
    // The list is a ring. At index 0 the line above shows the last reachable entry, and at the
    // last one the line below shows entry 0.
    const int prev = idx > 0 ? idx - 1 : last;
    const int next = idx >= last ? 0 : idx + 1;
    const bool editor = w->menuPage.load() == PAGE_EDITOR;
    menuLine(w, fb, prev, g.prevY, false, editor);
    menuLine(w, fb, next, g.nextY, false, editor);
    // The selected line is drawn last; when it is an address, LAN_vect and LAN_idx still refer to
    // it after the menu is finished.
    menuLine(w, fb, idx, g.selY, true, editor);
    // Both notes use the same place at row 400, so at most one is drawn, and the update note wins.
    if (w->uiFlags.load() & 0x08)
        updateLine(w, fb);
    else if (idx >= kFirstLanEntry && idx < kFirstLanEntry + 4)
        lanSaveLine(w, fb);
}

void drawBandTable(Works* w, FrameBuffer* fb) {
    char line[96];
    snprintf(line, sizeof line, " Memory Table Bank %i - Interface: %s", int(w->bankIdx.load()),
             interfaceCaption(w));
    textAt(fb, 0, 100, 50, line, kOrange);
    textAt(fb, 8, 50, 100, "N    Band    PwrIn    Att(dB)  AmpEnable    Ant       Atu", kWhite);
    // The count is held to the size of the table, so a larger bandCount cannot make the loop read
    // past its end.
    const int rows = std::min<int>(w->bandCount.load(), int(sizeof w->bandTable / sizeof w->bandTable[0]));
    const int sel = w->antRow.load();
    const bool editing = w->menuPage.load() == PAGE_BAND_EDITOR;
    static const int kColX[5] = {170, 250, 330, 480, 550};
    for (int r = 0; r < rows; r++) {
        const BandRow& b = w->bandTable[r];
        // Rows are 22 pixels apart: index 0 is at 130 and index 3 at 196.
        const int y = 130 + 22 * r;
        const Colour c = r == sel ? kOrange : kLight;
        char cell[5][24];
        snprintf(line, sizeof line, "%i", r + 1);
        textAt(fb, 8, 50, y, line, c);
        // The name field may be full to its last byte with no terminator; the extra zeroed byte
        // ends the copy.
        char name[sizeof b.name + 1] = "";
        memcpy(name, b.name, sizeof b.name);
        textAt(fb, 8, 90, y, name, c);
        // Powers below 0.1 appear as dashes, not as a number.
        if (b.tqPower < 0.1f)
            snprintf(cell[0], sizeof cell[0], "---");
        else
            snprintf(cell[0], sizeof cell[0], "%2.1f", double(b.tqPower));
        // A row that is not set to operate has no attenuator step to show, so its cell gets
        // dashes.
        snprintf(cell[1], sizeof cell[1], "%s", b.operate ? attCaption(b.attenuator) : "---");
        snprintf(cell[2], sizeof cell[2], "%s", b.operate ? "On" : "Off (StdBy)");
        // Printed in hexadecimal, so a stored value of 10 would read "a".
        snprintf(cell[3], sizeof cell[3], "%x", unsigned(b.antenna));
        snprintf(cell[4], sizeof cell[4], "%s", b.tunerBypass ? "Off" : "On");
        for (int col = 0; col < 5; col++) {
            // The cell under the edit cursor stands out by its larger font as well as its colour.
            // Both the row and the column must match, and outside the band editor no cell is
            // marked.
            if (editing && r == sel && col == w->antCol.load())
                textAt(fb, 7, kColX[col], y, cell[col], kRed);
            else
                textAt(fb, 8, kColX[col], y, cell[col], c);
        }
    }
}

void drawFilterTable(Works* w, FrameBuffer* fb) {
    textAt(fb, 0, 250, 50, "FILTER SETTINGS", kOrange);
    textAt(fb, 8, 50, 100, "N    Start (Hz)                 Stop(Hz)                   Enabled", kWhite);
    const int sel = w->filterIdx.load();
    const bool editing = w->menuPage.load() == PAGE_FILTER_EDITOR;
    static const int kColX[3] = {90, 290, 490};
    for (int r = 0; r < 8; r++) {
        const FilterRow& f = w->filterTable[r];
        const int y = 130 + 22 * r;
        const Colour c = r == sel ? kOrange : kLight;
        const bool edited = editing && r == sel;
        char cell[4][24];
        snprintf(cell[0], sizeof cell[0], "%i", r + 1);
        // The row being edited shows the working values, so a change is visible before it is
        // stored; the other rows come from the table.
        snprintf(cell[1], sizeof cell[1], "%d", int(edited ? w->editStart.load() : f.fStart));
        snprintf(cell[2], sizeof cell[2], "%d", int(edited ? w->editStop.load() : f.fStop));
        snprintf(cell[3], sizeof cell[3], "%s", (edited ? w->editEnabled.load() : f.enabled) ? "On" : "Off");
        textAt(fb, 8, 50, y, cell[0], c);
        // Cell 0 is the row number, which cannot be edited, so field 0 of the editor is cell 1.
        for (int col = 0; col < 3; col++)
            textAt(fb, 8, kColX[col], y, cell[col + 1], edited && col == w->filterField.load() ? kRed : c);
    }
    static const char* const kStatus[4] = {" ", "FILTER MODIFIED!", "ERROR: set Start < Stop!",
                                           "NOT SAVED: Frequency Error!"};
    const int st = w->filterEditStatus.load();
    // A status outside the four texts shows a blank instead of reading past the list.
    textAt(fb, 8, 250, 380, st < 4 ? kStatus[st] : " ", kOrange);
}

// The offset in whole dB, cut toward zero; one too large for an int (the editor sets no upper
// bound) in powers of ten instead.
void plotOffsetCell(char* out, size_t size, double offset) {
    // Converting a double outside the range of int is undefined, so the range is tested first. An
    // offset of -12.7 prints "-12" and 3e10 prints "3e+10"; a NaN fails both comparisons and takes
    // the second form too.
    if (offset > -2147483648.0 && offset < 2147483648.0)
        snprintf(out, size, "%d", int(offset));
    else
        snprintf(out, size, "%.3g", offset);
}

void drawPlotTable(Works* w, FrameBuffer* fb) {
    textAt(fb, 0, 250, 50, "SPECTRUM SETTING", kOrange);
    textAt(fb, 8, 30, 100, "Config Type", kLight);
    textAt(fb, 8, 200, 100,
         (w->plotFlags.load() & 0x80) ? "Single  (Set different values for each band)"
                                      : "All     (Set all bands with the same value)",
         kLight);
    textAt(fb, 8, 50, 130, "Band      Offset(dBm)      Lev(dBm)      Pos             Div", kOrange);
    const int sel = w->plotIdx.load();
    const bool editing = w->menuPage.load() == PAGE_PLOT_EDITOR;
    static const int kColX[4] = {190, 310, 430, 550};
    // The first eleven rows take their names from the band table by position; the twelfth keeps
    // "Other".
    for (int r = 0; r < 12; r++) {
        const PlotRow& p = w->plotTable[r];
        const int y = 150 + 22 * r;
        const Colour c = r == sel ? kOrange : kLight;
        // All four cells of the row switch to the working values together, not just the one under
        // the cursor.
        const bool edited = editing && r == sel;
        char name[sizeof w->bandTable[0].name + 1] = "Other";
        if (r < 11)
            memcpy(name, w->bandTable[r].name, sizeof w->bandTable[r].name), name[sizeof name - 1] = 0;
        textAt(fb, 8, 50, y, name, c);
        char cell[4][24];
        plotOffsetCell(cell[0], sizeof cell[0], edited ? w->editPlotOffset.load() : p.offset);
        snprintf(cell[1], sizeof cell[1], "%d", int(edited ? w->editPlotLevel.load() : p.refLevel));
        snprintf(cell[2], sizeof cell[2], "%d", int(edited ? w->editPlotPos.load() : p.refPos));
        snprintf(cell[3], sizeof cell[3], "%d", int(edited ? w->editPlotDiv.load() : p.pointDiv));
        for (int col = 0; col < 4; col++)
            textAt(fb, 8, kColX[col], y, cell[col], edited && col == w->plotField.load() ? kRed : c);
    }
}

// Chooses the single line to show above the status boxes, or nullptr for none. The pointer refers
// to a constant text, so the caller has nothing to free.
const char* messageText(Works* w) {
    static const struct {
        uint8_t bit;
        const char* text;
    } kMessages[] = {
        {0x01, "Entering second function..."}, {0x02, "ATU ByPass not saved!"},
        {0x04, "Set to Local: Remote Error"},  {0x10, "Locked operation."},
        {0x20, "TUNE not Enabled."},           {0x40, "ByPass active."},
    };
    const uint8_t f = w->uiFlags.load();
    // The first matching bit wins, so the order of the table is the priority: flags of 0x12 show
    // the text for 0x02, not the one for 0x10. Bit 0x08 is absent because drawMenu uses it for the
    // update line.
    for (const auto& m : kMessages)
        if (f & m.bit)
            return m.text;
    // The waiting text is tested before the running one, so while both conditions hold the abort
    // hint stays hidden.
    if (f & 0x80)
        return "Waiting for Tune...";
    if (w->tuneRunning.load())
        return "Press Tune Key to abort";
    return nullptr;
}

// Returns a constant text or `out`, so the result is good only as long as the caller's buffer.
// `out` is written just when a band row matches.
const char* bandName(Works* w, char* out, size_t outSize) {
    const int32_t f = w->freqHz.load();
    // Tested ahead of the table: from 26000000 to 28000000, both ends included, the answer is the
    // same whatever the rows say.
    if (f >= 26000000 && f <= 28000000)
        return "NOPA";
    const int rows = std::min<int>(w->bandCount.load(), int(sizeof w->bandTable / sizeof w->bandTable[0]));
    int found = -1;
    // The search runs to the end, so where two rows overlap or share a limit the later one gives
    // the name.
    for (int r = 0; r < rows; r++)
        if (f >= w->bandTable[r].fStart && f <= w->bandTable[r].fStop)
            found = r;
    if (found < 0)
        return "Band:---";
    char name[sizeof w->bandTable[0].name + 1] = "";
    memcpy(name, w->bandTable[found].name, sizeof w->bandTable[found].name);
    snprintf(out, outSize, "Band:%s", name);
    return out;
}

// Draws the lines below the meters: optional debug readings, a message on the left and the tune
// message on the right, the row of seven status boxes, and the temperature and supply boxes. One
// buffer serves most texts in turn, so each is drawn before the next is formatted.
void drawWorkScreen(Works* w, FrameBuffer* fb) {
    char line[160];
    if (w->enableDebug.load()) {
        snprintf(line, sizeof line, "PW %04d FWD %04d REFL %04d  (%X) REF:%02.02fW", int(w->pwrInRaw.load()),
                 int(w->fwdRaw.load()), int(w->reflRaw.load()), unsigned(w->tinyVamp.load()),
                 double(w->reflPower.load()));
        textAt(fb, 8, 15, 245, line, kDarkRed);
        const int mode = w->tuneMode.load();
        snprintf(line, sizeof line, "freq %lu L%i,C%i,%s", (unsigned long)(uint32_t)w->freqAmpHz.load(),
                 int(w->tuneL.load()), int(w->tuneC.load()),
                 mode == 1   ? "CL"
                 : mode == 2 ? "LC"
                             : "ByP");
        textAt(fb, 8, 510, 245, line, kDarkRed);
        snprintf(line, sizeof line, "SWR:%02.02f", double(w->swr.load()));
        textAt(fb, 8, 345, 165, line, kDarkRed);
        snprintf(line, sizeof line, "PWR IN:%02.01f", double(w->pwrIn.load()));
        textAt(fb, 8, 550, 135, line, kDarkRed);
    }
    if (const char* m = messageText(w))
        textAt(fb, 8, 5, 350, m, kLight);
    char msg[sizeof w->tuneMessage];
    // The shared text is copied once and then both tested and drawn from the copy, so a change in
    // between cannot split the two.
    copySharedText(w, w->tuneMessage, msg, sizeof msg);
    if (msg[0])
        rightAligned(fb, 8, 790, 350, msg, kLight);

    // Left and right columns of the seven boxes. The captions below are placed by their own
    // numbers, so moving a box means moving its text as well.
    static const int kBar1[7][2] = {{1, 110},   {115, 260}, {265, 400}, {405, 520},
                                    {525, 600}, {605, 710}, {715, 799}};
    for (const auto& b : kBar1)
        DrawRect(w, b[0], 278, b[1], 303, 200, 200, 200);
    textAt(fb, 8, 10, 298, interfaceCaption(w), kBlue);
    textAt(fb, 8, 125, 298, (w->ampStatus0.load() & 0x01) ? "Coax:RX+TX" : "  Coax:RTX", kBlue);
    char band[32];
    textAt(fb, 8, 275, 298, bandName(w, band, sizeof band), kBlue);
    // In bypass the attenuator step does not apply, so the box says "StdBy" instead of a value in
    // dB.
    if (w->ampBypass.load() == 1)
        snprintf(line, sizeof line, "Att %s", "StdBy");
    else
        snprintf(line, sizeof line, "Att %sdB", attCaption(w->attenuator.load()));
    textAt(fb, 8, 415, 298, line, kBlue);
    snprintf(line, sizeof line, "Ant %d", int(w->antennaIdx.load()) + 1);
    textAt(fb, 8, 535, 298, line, kBlue);
    textAt(fb, 8, 615, 298, w->tuneBypass.load() == 1 ? "Atu: ByP" : "Atu: On", kBlue);
    if (w->localRemote.load() == 1)
        // The word is a little wider than its box allows from x 725: it moves left to stay whole.
        textAt(fb, 8, std::min(725, int(fb->width) - getStringSpace(8, "Remote")), 298, "Remote",
             w->remoteRestart.load() == 1 ? kDarkRed : kBlue);
    else
        textAt(fb, 8, 725, 298, "Local", kBlue);

    DrawRect(w, 1, 307, 400, 332, 100, 100, 100);
    DrawRect(w, 405, 307, 799, 332, 100, 100, 100);
    // These stay in Celsius; the conversion happens in the Fahrenheit branch while the line is
    // being formatted.
    double t1 = w->tempBoard.load(), t2 = w->tempHeatsink.load(), cpu = w->cpuTemp.load();
    if (w->tempMode.load() == 1)
        snprintf(line, sizeof line,
                 "PA1:%04.01f\xC2\xB0"
                 "F   P2:%04.01f\xC2\xB0"
                 "F    CPU:%04.01f\xC2\xB0"
                 "F",
                 fahrenheit(t1), fahrenheit(t2), fahrenheit(cpu));
    else
        snprintf(line, sizeof line,
                 "PA1:%04.01f\xC2\xB0"
                 "C   P2:%04.01f\xC2\xB0"
                 "C    CPU:%04.01f\xC2\xB0"
                 "C",
                 t1, t2, cpu);
    textAt(fb, 8, 10, 327, line, kGreen);
    const double volts = CalvTensVadcAmp(w, w->tinyVamp.load());
    // Scales the raw reading linearly: 2048 / 4096 * 14.05 is 7.025 and is shown as 7.0A.
    // ViewStatusInfo uses the same formula, so a change belongs in both places.
    const double amps = double(w->ampCurrentRaw.load()) / 4096.0 * 14.05;
    // Unless maxPower is '1', a reading above 20 volts is replaced by dashes; the current is shown
    // either way.
    if (w->maxPower.load() != '1' && volts > 20.0)
        snprintf(line, sizeof line, "PA Voltage: -----       Current: %04.01fA", amps);
    else
        snprintf(line, sizeof line, "PA Voltage: %04.01fV       Current: %04.01fA", volts, amps);
    textAt(fb, 8, 415, 327, line, kGreen);
}

} // namespace

// Splits "3.14" into 3 and 14. Each part is read as a whole number, so "3.07" gives a minor of 7,
// and a text without a dot gives a minor of 0. With "2.5.1" the minor is 5, since the conversion
// stops at the second dot.
void SplitVersion(const char* textIn, int limit, int* major, int* minor) {
    char copy[32];
    // strnlen stops at the limit, so the field may lack a terminator as long as `limit` does not
    // exceed its size.
    size_t n = strnlen(textIn, size_t(limit));
    if (n >= sizeof copy)
        n = sizeof copy - 1;
    // The work is done on a copy because the dot is overwritten to end the major part, and the
    // source has to stay as it is.
    memcpy(copy, textIn, n);
    copy[n] = 0;
    char* dot = strchr(copy, '.');
    if (dot)
        *dot = 0;
    *major = int(strtol(copy, nullptr, 10));
    *minor = dot ? int(strtol(dot + 1, nullptr, 10)) : 0;
}

// Bit 0x04 of serviceFlags raises the notice, but the menu and its editor stay usable. LoadButtons
// asks the same question, so the notice replaces the page and the error keys together.
bool FirmwareNoticeShown(const Works* w) {
    const int page = w->menuPage.load();
    return (w->serviceFlags.load() & 0x04) && page != PAGE_MENU && page != PAGE_EDITOR;
}

// Chooses one page and returns as soon as it is drawn, so the order of the tests is the priority:
// menu, firmware notice, band table, filters, plot, then the work screen.
void DrawParameters(Works* w) {
    FrameBuffer* fb = w->fb;
    // While portErrorThread is above zero this draws nothing, the menu included.
    if (!fb || w->portErrorThread.load() > 0)
        return;
    // Read once, so the menu position and the choice of page rest on the same flags.
    const uint8_t status = w->statusFlags.load();
    // On the status page the menu window sits 50 rows lower than elsewhere, with all seven rows
    // moved by the same amount.
    const MenuGeometry g = (status & STATUS_PAGE) ? MenuGeometry{335, 414, 355, 385, 410, 361, 389}
                                                  : MenuGeometry{285, 364, 305, 335, 360, 311, 339};
    // Drawn before the page is chosen and without returning, so the menu's band can cover this
    // line when it reaches row 400.
    const int shutdown = w->shutdownState.load();
    if (shutdown == 1 || shutdown == 2)
        textAt(fb, 8, 5, 400, "Release Button to Shut Down", kLight);
    else if (shutdown == 3)
        textAt(fb, 8, 5, 400, "Shut Down...", kLight);

    const int page = w->menuPage.load();
    if (page == PAGE_MENU || page == PAGE_EDITOR) {
        drawMenu(w, fb, g);
        return;
    }
    if (FirmwareNoticeShown(w)) {
        textAt(fb, 8, 10, 400, "FW UPDATE: please update firmware with FlashMagic and then reset hardware",
             kLight);
        return;
    }
    if (status & STATUS_UTILITY) {
        drawBandTable(w, fb);
        return;
    }
    if (status & STATUS_FILTER) {
        drawFilterTable(w, fb);
        return;
    }
    if (status & STATUS_PLOT) {
        drawPlotTable(w, fb);
        return;
    }
    // The status page has no content here: LoadButtons calls ViewStatusInfo for it after this
    // function.
    if (status == STATUS_PAGE)
        return;
    if (page == PAGE_MAIN || page == PAGE_TUNE || page == PAGE_MANUAL_TUNE || page == PAGE_SAVE_TUNE)
        drawWorkScreen(w, fb);
}

// Where the status page's values start.
constexpr int kValueX = 180;

// Formats twelve value lines first and draws them afterwards beside their titles. It does nothing
// unless the status page bit is set, so it can be called on every pass.
void ViewStatusInfo(Works* w, ExtIoParams* parameters) {
    FrameBuffer* fb = w->fb;
    if (!fb || !(w->statusFlags.load() & STATUS_PAGE))
        return;
    // The page shows the EXT IO link's state, so the link runs while the page is open.
    StartExtIoLink(w);

    int swMa, swMi, fwMa, fwMi, hwMa, hwMi;
    SplitVersion(w->swVersion, 20, &swMa, &swMi);
    // The limit is the smaller of 20 and the field's size, so the scan stays inside the field.
    SplitVersion(w->fwVersion, std::min<int>(20, sizeof w->fwVersion), &fwMa, &fwMi);
    SplitVersion(w->hwVersion, 6, &hwMa, &hwMi);

    const bool f = w->tempMode.load() == 1;
    auto temp = [f](double c) { return f ? fahrenheit(c) : c; };
    const double amps = double(w->ampCurrentRaw.load()) / 4096.0 * 14.05;
    // Stays 0 when no parameter record was passed.
    int32_t paramFreq = 0;
    // Copies the fourth 32-bit value of the record, bytes 12 to 15. memcpy works whatever the type
    // or alignment of the source.
    if (parameters)
        memcpy(&paramFreq, reinterpret_cast<const char*>(parameters) + 3 * sizeof(int32_t), sizeof paramFreq);
    const char ampType = w->ampType.load(), maxPower = w->maxPower.load();

    char v[12][200];
    snprintf(v[0], sizeof v[0], "SW ver. %i.%i, FW ver. %i.%i, HW ver. %i.%i", swMa, swMi, fwMa, fwMi, hwMa,
             hwMi);
    {
        char tail[64];
        // The tail is built first because its width decides how much room the serial number and
        // the maker's name may take.
        snprintf(tail, sizeof tail, ", TYPE: %s, MAXPOWER: %s",
                 ampType == '0'   ? "EU"
                 : ampType == '1' ? "USA"
                                  : "---",
                 maxPower == '0'   ? "60W"
                 : maxPower == '1' ? "120W"
                                   : "---");
        // The serial number and the maker's name are as long as the amplifier's memory has them;
        // they are cut so that the type and the power class after them always show. The maker's
        // name gives way first, down to a third of the room: the serial number names this unit.
        char serialText[sizeof w->serialNumber + 1], companyText[sizeof w->companyName + 1];
        // Each buffer is one byte longer than its field, so a field filled to the end still leaves
        // room for a terminator.
        copySharedBytes(w, w->serialNumber, sizeof w->serialNumber, serialText);
        copySharedBytes(w, w->companyName, sizeof w->companyName, companyText);
        std::string serial(serialText), company(companyText);
        // Room is what remains of the row after the tail and the fixed characters " ()".
        const int room = int(fb->width) - kValueX - getStringSpace(8, tail) - getStringSpace(8, " ()");
        const int wSerial = getStringSpace(8, serial.c_str());
        if (wSerial + getStringSpace(8, company.c_str()) > room) {
            // With room for 300, a serial of 150 and a name of 200, the name gets max(100, 150) =
            // 150 and the serial stays whole. With a serial of 250 the name gets 100 and the
            // serial is cut to the remaining 200.
            company = cutToWidth(8, company.c_str(), std::max(room / 3, room - wSerial));
            serial = cutToWidth(8, serial.c_str(), room - getStringSpace(8, company.c_str()));
        }
        snprintf(v[1], sizeof v[1], "%s (%s)%s", serial.c_str(), company.c_str(), tail);
    }
    snprintf(v[2], sizeof v[2], "FWD:%02.01f, RFL:%02.01f , PW:%02.01f, SWR:%02.01f",
             double(w->fwdPower.load()), double(w->reflPower.load()), double(w->pwrIn.load()),
             double(w->swr.load()));
    // With EnableBix at '1' the line shows freqHz, otherwise freqAmpHz, which also serves when
    // there is no setup record. The value in brackets comes from the EXT IO record.
    const long freq = w->setup && setupFlag(w->setup->EnableBix) == '1' ? long(w->freqHz.load())
                                                                        : long(w->freqAmpHz.load());
    snprintf(v[3], sizeof v[3], "%ldHz(%ld)", freq, long(paramFreq));
    // The two branches fill the same three lines and differ in unit and number format, so a
    // reading added to one belongs in the other too.
    if (f) {
        snprintf(v[4], sizeof v[4],
                 "Current:%05.01fA (%05.01f), Tbrd:%04.02f\xC2\xB0"
                 "F, Thsk:%04.02f\xC2\xB0"
                 "F",
                 amps, double(w->ampCurrentRaw.load()), temp(w->tempBoard.load()),
                 temp(w->tempHeatsink.load()));
        snprintf(v[5], sizeof v[5],
                 "CPU:%4.01f\xC2\xB0"
                 "F, GPU:%4.01f\xC2\xB0"
                 "F",
                 temp(w->cpuTemp.load()), temp(w->gpuTemp.load()));
        snprintf(v[6], sizeof v[6],
                 "Set Point Alarm %4.01f\xC2\xB0"
                 "F, FAN: %i%%",
                 temp(w->maxTemperature.load()), int(w->fanPercentSent.load()));
    } else {
        snprintf(v[4], sizeof v[4],
                 "Current:%05.01fA (%05.01f), Tbrd:%04.02f\xC2\xB0"
                 "C, Thsk:%04.02f\xC2\xB0"
                 "C",
                 amps, double(w->ampCurrentRaw.load()), double(w->tempBoard.load()),
                 double(w->tempHeatsink.load()));
        snprintf(v[5], sizeof v[5],
                 "CPU:%2.01f\xC2\xB0"
                 "C, GPU:%2.01f\xC2\xB0"
                 "C",
                 double(w->cpuTemp.load()), double(w->gpuTemp.load()));
        snprintf(v[6], sizeof v[6],
                 "Set Point Alarm %04.02f\xC2\xB0"
                 "C, FAN: %i%%",
                 double(w->maxTemperature.load()), int(w->fanPercentSent.load()));
    }
    snprintf(v[7], sizeof v[7], "IP:%s, NetMask:%s ", IP, NetMask);
    snprintf(v[8], sizeof v[8], "Gateway:%s, DNS:%s ", Gateway, DNS);
    snprintf(v[9], sizeof v[9], "State 0x%02x 0x%02x,ES:%d,ER:%d", unsigned(w->ampStatus0.load()),
             unsigned(w->ampStatus1.load()), int(w->retryTotal.load()), int(w->retryGiveUps.load()));
    // The link state is inferred from the error list: without ERR_BIX_EXTIO in it the page reports
    // a connection.
    snprintf(v[10], sizeof v[10], "%s", ExistError(w, ERR_BIX_EXTIO) ? "No EXT IO data" : "EXT IO connected");
    snprintf(v[11], sizeof v[11], "ver. %x (%x), V12: %02.01fV, V15: %02.01fV, Vamp: %02.01fV",
             unsigned(w->tinyVersion.load()), unsigned(w->tinyState.load()),
             double(CalvTensVadcAmp(w, w->tinyV12.load())), double(CalvTensVadcAmp(w, w->tinyV15.load())),
             double(CalvTensVadcAmp(w, w->tinyVamp.load())));
    // Titles match the value lines by position. A null title marks a line that continues the group
    // above it, so adding a line means extending v, this list and the loop together.
    static const char* const kTitles[12] = {"VERSION", "SN",  "POWER", "FREQUENCY", "TEMPERATURE", nullptr,
                                            nullptr,   "LAN", nullptr, "STATUS",    nullptr,       "AMPL"};
    for (int i = 0; i < 12; i++) {
        // The lines run from row 110 to row 352 in steps of 22.
        const int y = 110 + 22 * i;
        if (kTitles[i])
            textAt(fb, 8, 5, y, kTitles[i], kWhite);
        textAt(fb, 8, kValueX, y, v[i], kWhite);
    }
    // Left out while the menu is open on this page, because the menu window covers rows 335 to 414
    // and the date would be written across it.
    if (w->menuPage.load() == PAGE_STATUS) {
        char when[sizeof w->dateTimeText];
        copySharedText(w, w->dateTimeText, when, sizeof when);
        textAt(fb, 8, 320, 400, when, kWhite);
    }
}

// Draws an outline and leaves the inside as it was, so the caller can put the box around a text
// before or after drawing it. Without a frame buffer it does nothing.
void DrawRect(Works* w, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue) {
    FrameBuffer* fb = w->fb;
    if (!fb)
        return;
    DrawLine(x0, y0, x0, y1, red, green, blue, fb, 0);
    DrawLine(x1, y0, x1, y1, red, green, blue, fb, 0);
    DrawHorizontalLine(x0, y0, x1, red, green, blue, fb, 0);
    DrawHorizontalLine(x0, y1, x1, red, green, blue, fb, 0);
}
