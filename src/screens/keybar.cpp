#include "screens/keybar.h"

#include "core/works.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "errors/errors.h"
#include "screens/dispatcher.h"
#include "screens/errorkeys.h"
#include "screens/menu.h"
#include "screens/pages.h"
#include "transceiver/extio.h"
#include "tuning/tuneval.h"

#include <cstdio>

const char MODEwork[3][8] = {"Generic", "QXRBIX", " FT-817"};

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

bool onScreen(Works* w, int screen) {
    return w->menuPage.load() == screen;
}

void drawCaption(FrameBuffer* fb, int key, const CaptionLines& c) {
    putString(0, kKeys[key - 1].line1X, kLine1Y, c.line1, kCapR, kCapG, kCapB, fb);
    putString(1, kKeys[key - 1].line2X, kLine2Y, c.line2, kCapR, kCapG, kCapB, fb);
}

// Live captions of the screen shown, before it is drawn.
void refreshLiveCaptions(Works* w) {
    SetModeWorkLabel(w);
    SetAttenuatorLabel(w);
    if (onScreen(w, 0)) {
        SetCaptionf(0, 3, 2, "     %d", int(w->antennaIdx.load()) + 1);
        SetViewCaption(w);
    }
    if (onScreen(w, 3)) {
        // The tune key that was used last shows whether its tune runs.
        const int key = w->fineTuneOk.load() == 0 ? 3 : 2;
        SetCaption(3, key, 2, w->tuneRunning.load() ? "    On" : "   Off");
    }
    LabelByPassATU(w);
    ImpostaLblManuale(w);
    LblMenuAntenna(w);
    LabelSAVEATU(w);
    LblCOPY(w);
    LblRESET(w);
    SetFilterStepLbl(w);
}

} // namespace

void GetLblInterface(int mode, char* dst) {
    if (mode < 0 || mode > 2 || !dst)
        return;
    snprintf(dst, sizeof MODEwork[0], "%s", MODEwork[mode]);
}

void DrawRect(Works* w, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue) {
    FrameBuffer* fb = w->fb;
    if (!fb)
        return;
    DrawLine(x0, y0, x0, y1, red, green, blue, fb, 0);
    DrawLine(x1, y0, x1, y1, red, green, blue, fb, 0);
    DrawHorizontalLine(x0, y0, x1, red, green, blue, fb, 0);
    DrawHorizontalLine(x0, y1, x1, red, green, blue, fb, 0);
}

void ViewStatusTX(Works* w) {
    FrameBuffer* fb = w->fb;
    if (!fb || w->viewType.load() > 3 || w->statusFlags.load() != 0 || !(w->ampStatus1.load() & 0x01))
        return;
    DrawFilledRect(375, 175, 430, 210, 250, 0, 0, fb, 0);
    putString(8, 390, 200, "TX", 255, 255, 255, fb);
}

void SetViewCaption(Works* w) {
    SetCaptionf(0, 6, 2, "    %d", int(w->viewType.load()));
}

void SetInterfaceCaption(Works* w) {
    char name[sizeof MODEwork[0]] = "";
    const int mode = w->ModeWorkIdx.load();
    if (mode < 0 || mode > 2)
        return; // the caption keeps what it showed
    GetLblInterface(mode, name);
    SetCaption(6, 2, 2, name);
}

void SetAttenuatorLabel(Works* w) {
    if (!onScreen(w, 0))
        return;
    if (w->ampBypass.load() == 1) {
        SetCaption(0, 2, 2, "  StdBy");
        return;
    }
    const int step = w->attenuator.load();
    SetCaptionf(0, 2, 2, "  %sdB", step < 5 ? AttVectStr[step] : "");
}

void SetModeWorkLabel(Works* w) {
    if (onScreen(w, 0))
        SetCaptionf(0, 1, 2, "BANK%i", int(w->bankIdx.load()));
}

void SetFilterStepLbl(Works* w) {
    if (onScreen(w, 13)) {
        const int i = w->filterStepIdx.load();
        SetCaptionf(13, 3, 2, " %s", i >= 0 && i < 4 ? StepLBLFilter[i] : "");
    }
    if (onScreen(w, 15))
        SetCaption(15, 5, 2, (w->plotFlags.load() & 0x80) ? "  Single" : "    All");
}

void LblCOPY(Works* w) {
    if (!onScreen(w, 10))
        return;
    SetCaptionf(10, 2, 2, "    %i", int(w->copyFromBank.load()));
    SetCaptionf(10, 3, 2, "    %i", int(w->copyToBank.load()));
}

void LblRESET(Works* w) {
    if (!onScreen(w, 11))
        return;
    if (w->resetBank.load() == w->maxBank.load())
        SetCaption(11, 2, 2, "  ALL");
    else
        SetCaptionf(11, 2, 2, "    %i", int(w->resetBank.load()));
}

void LabelSAVEATU(Works* w) {
    if (!onScreen(w, 8))
        return;
    SetCaptionf(8, 2, 2, "   %i", int(w->saveBank.load()));
    SetCaptionf(8, 3, 2, "     %i", int(w->saveAntenna.load()) + 1);
}

void ImpostaLblManuale(Works* w) {
    if (!onScreen(w, 4))
        return;
    const int mode = DecodeModoFromTuneval(w->tuneWord.load());
    SetCaption(4, 1, 2, mode == 1 ? "CL" : mode == 2 ? "LC" : "ByP");
    SetCaptionf(4, 3, 2, "     %u", unsigned(w->tuneL.load()));
    SetCaptionf(4, 5, 2, "     %u", unsigned(w->tuneC.load()));
}

void LabelByPassATU(Works* w) {
    if (onScreen(w, 3))
        SetCaption(3, 4, 2, w->tuneBypass.load() == 1 ? "   ByP" : "   On");
}

void LblMenuAntenna(Works* w) {
    if (onScreen(w, 6))
        SetInterfaceCaption(w);
}

void LabelByPassNova(Works* w, const char* text) {
    if (onScreen(w, 3))
        SetCaption(3, 4, 2, text);
}

void LoadButtons(Works* w, ExtIoParams* parameters) {
    FrameBuffer* fb = w->fb;
    if (!fb)
        return;
    FbGuard guard(fb);
    const int page = w->menuPage.load();

    for (const KeyPlace& k : kKeys)
        DrawFilledRect(k.boxStart, 420, k.boxEnd, 480, 40, 40, 40, fb, 0);

    const uint8_t marks = page >= 0 && page < kCaptionScreens ? Novamenu[page].longMarks : 0;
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

    refreshLiveCaptions(w);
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
    if (FirmwareNoticeShown(w))
        return;
    DrawError(w);
    ViewStatusInfo(w, parameters);
    ViewStatusTX(w);
}
