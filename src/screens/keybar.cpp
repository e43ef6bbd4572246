/*
 * Paints the bottom strip of the screen and then calls the drawers whose output lies over the
 * frame. LoadButtons fills the boxes first and adds marks, frames and captions afterwards, so no
 * fill hides them. It reads the page number once and uses it for marks and captions alike. Page
 * contents, error keys, status page and transmit box follow in that order, later ones over earlier
 * ones.
 */
#include "screens/keybar.h"

#include "core/works.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "errors/errors.h"
#include "screens/errorkeys.h"
#include "screens/menu.h"
#include "screens/pages.h"
#include "services/captions.h"

namespace {

constexpr uint8_t kCapR = 250, kCapG = 150, kCapB = 0;
constexpr int kLine1Y = 445, kLine2Y = 472;

struct KeyPlace {
    int boxStart, boxEnd; // fill columns, end excluded
    int frameStart, frameEnd;
    int rightEdge;
    int line1X, line2X;
};
const KeyPlace kKeys[6] = {
    {0, 130, 1, 130, 130, 20, 25},       {133, 263, 134, 263, 263, 143, 153},
    {266, 396, 267, 396, 396, 276, 286}, {399, 529, 400, 530, 529, 409, 419},
    {532, 662, 533, 663, 662, 542, 552}, {665, 799, 666, 799, 799, 675, 695},
};

void drawCaption(FrameBuffer* fb, int key, const CaptionLines& c) {
    putString(0, kKeys[key - 1].line1X, kLine1Y, c.line1, kCapR, kCapG, kCapB, fb);
    putString(1, kKeys[key - 1].line2X, kLine2Y, c.line2, kCapR, kCapG, kCapB, fb);
}
} // namespace

void ViewStatusTX(Works* w) {
    FrameBuffer* fb = w->fb;
    if (!fb || w->viewType.load() > 3 || w->statusFlags.load() != 0 || !(w->ampStatus1.load() & 0x01))
        return;
    DrawFilledRect(375, 175, 430, 210, 250, 0, 0, fb, 0);
    putString(8, 390, 200, "TX", 255, 255, 255, fb);
}

void LoadButtons(Works* w, ExtIoParams* parameters) {
    FrameBuffer* fb = w->fb;
    if (!fb)
        return;
    FbGuard guard(fb);
    const int page = w->menuPage.load();

    for (const KeyPlace& k : kKeys)
        DrawFilledRect(k.boxStart, 420, k.boxEnd, 480, 40, 40, 40, fb, 0);

    // A page number outside the caption table gets no marks, which keeps the lookup inside
    // Novamenu.
    const uint8_t marks = page >= 0 && page < kCaptionScreens ? Novamenu[page].longMarks : 0;
    // Bit 0 marks key 1 and bit 5 marks key 6; the two rows make the mark two pixels thick.
    for (int y : {478, 479}) {
        if (marks & 0x01)
            DrawHorizontalLine(2, y, 128, kCapR, kCapG, kCapB, fb, 0);
        if (marks & 0x20)
            DrawHorizontalLine(667, y, 797, kCapR, kCapG, kCapB, fb, 0);
    }

    for (const KeyPlace& k : kKeys) {
        DrawHorizontalLine(k.frameStart, 420, k.frameEnd, 120, 120, 120, fb, 0);
        DrawLine(k.rightEdge, 420, k.rightEdge, 479, 120, 120, 120, fb, 0);
    }

    // The live values must be in the table before the row is copied, or the keys would show the
    // previous ones.
    RefreshLiveCaptions(w);
    const ScreenCaptions row = CopyCaptions(page);

    const MenuItem* selected = SelectedMenuItem(w);
    for (int key = 1; key <= 5; key++) {
        if (page == 2 && (key == 2 || key == 3) && (!selected || selected->cursorEdit == 0)) {
            // "<" and ">" only move the cursor of an address
            drawCaption(fb, key, CaptionLines{" ", " "});
            continue;
        }
        drawCaption(fb, key, row.caption[key - 1]);
    }

    // Key 6 offers the error reset on pages 0 and 3 while VerifyError holds, and goes blank on
    // page 1 for a read-only entry.
    if ((page == 0 || page == 3) && VerifyError(w)) {
        putString(0, 690, kLine1Y, "RESET", kCapR, kCapG, kCapB, fb);
        putString(1, 695, kLine2Y, " Error ", kCapR, kCapG, kCapB, fb);
    } else if (page == 1 && selected && selected->readOnly) {
        putString(0, 685, kLine1Y, " ", kCapR, kCapG, kCapB, fb);
        putString(1, 715, kLine2Y, " ", kCapR, kCapG, kCapB, fb);
    } else {
        drawCaption(fb, 6, row.caption[5]);
    }

    DrawParameters(w);
    // The notice is written at row 400, inside the error keys' rows 370 to 415, so drawing stops
    // here while it shows.
    if (FirmwareNoticeShown(w))
        return;
    DrawError(w);
    ViewStatusInfo(w, parameters);
    ViewStatusTX(w);
}
