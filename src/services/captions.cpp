/*
 * Holds the two-line texts of the six keys of each screen in one table, shared under captionMutex.
 * InitCaptions fills it from kScreens and wipes whatever was there, so it has to run before the
 * routines that write live values. Those turn the state in Works into second lines, nearly all
 * through SetCaption, and mostly write just when their screen is current. RefreshLiveCaptions runs
 * the set in one pass, and CopyCaptions gives a reader a consistent row to draw from.
 */
#include "services/captions.h"

#include "core/works.h"
#include "core/tuneword.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

ScreenCaptions Novamenu[kCaptionScreens];

const char AttVectStr[5][8] = {"0", "2", "3", "5", "StdBy"};
const char MODEwork[3][8] = {"Generic", "QXRBIX", " FT-817"};
const char StepLBLFilter[4][8] = {"10kHz", "100kHz", "1MHz", "10MHz"};

namespace {

// Not recursive: code that holds it must not call SetCaption, which is why InitCaptions writes the
// rows directly.
std::mutex captionMutex;

struct KeyText {
    const char* line1;
    const char* line2;
};
// One screen's starting texts; keys[0] belongs to key 1, and `screen` is the row index in
// Novamenu, so the entries may skip numbers.
struct ScreenText {
    int screen;
    KeyText keys[6];
    uint8_t longMarks;
};

// The leading blanks place each text inside its key; second lines with a value are written
// once the table is filled.
const ScreenText kScreens[] = {
    {0,
     {{"  MEM", ""}, {" IN-ATT", ""}, {"   ANT", ""}, {"  TUNE", " "}, {"   SET", " "}, {"   VIEW ", " 1 "}},
     0x21},
    {1, {{" BACK ", " "}, {"  ", " "}, {"    UP", " "}, {"  DOWN", " "}, {" ", " "}, {"  ENTER", " "}}, 0},
    {2,
     {{" ", " "}, {"      <", " "}, {"      >", " "}, {"      - ", " "}, {"     + ", " "}, {"  ENTER", " "}},
     0},
    {3,
     {{" BACK ", " "},
      {" TUNE F", "   Off"},
      {"  TUNE", "   Off"},
      {"   ATU", " "},
      {"   ", " "},
      {"MANUAL", "Tune"}},
     0},
    {4,
     {{" BACK ", " "},
      {" down L", " "},
      {"   up L", " "},
      {" down C", " "},
      {"   up C", " "},
      {"STARTTX", " "}},
     0x01},
    {6,
     {{" BACK", "PWROFF"},
      {" INTERF", " "},
      {"    UP", " "},
      {"  DOWN", " "},
      {"   UTIL", " "},
      {" ENTER", " "}},
     0x01},
    {7,
     {{"BACK", " "}, {"     < ", " "}, {"      > ", " "}, {"      - ", " "}, {"     + ", " "}, {"SAVE", " "}},
     0},
    {8, {{"  ESC", " "}, {"  BANK", ""}, {"   ANT", ""}, {" ", " "}, {" ", " "}, {"   SAVE", " "}}, 0},
    {9, {{"BACK", " "}, {"  COPY", " "}, {"   RESET", " "}, {"  ", " "}, {" ", " "}, {" ", " "}}, 0},
    {10, {{"BACK", " "}, {" ORIGIN", " "}, {"  DEST", " "}, {"  ", " "}, {" ", " "}, {" START", "COPY"}}, 0},
    {11, {{"BACK", " "}, {" BANK", " "}, {"  ", " "}, {"  ", " "}, {" ", " "}, {" START", "RESET"}}, 0},
    {12, {{" ESC", " "}, {"    ", " "}, {"     UP", " "}, {"  DOWN", " "}, {" ", " "}, {"  ENTER", " "}}, 0},
    {13,
     {{" BACK", " "},
      {"   NEXT", " "},
      {"   STEP", " "},
      {"      -", " "},
      {"       +", " "},
      {"   SAVE", " "}},
     0},
    {14, {{"BACK", "PWROFF"}, {" ", " "}, {"  ", " "}, {"  ", " "}, {" ", " "}, {" ", " "}}, 0x01},
    {15,
     {{" ESC", " "},
      {"   SET", " Default"},
      {"     UP", " "},
      {"  DOWN", " "},
      {"   TYPE", " "},
      {"  ENTER", " "}},
     0},
    {16,
     {{" BACK", " "}, {"   NEXT", " "}, {"   ", " "}, {"      -", " "}, {"       +", " "}, {"   SAVE", " "}},
     0},
};

// Screens count from 0 but keys and lines from 1, so key 6 is caption[5] and key 0 is refused.
bool validCaption(int screen, int key, int line) {
    return screen >= 0 && screen < kCaptionScreens && key >= 1 && key <= 6 && (line == 1 || line == 2);
}

// Returns a pointer into the shared table without checking the indexes: call validCaption first
// and hold captionMutex while using it.
char* captionText(int screen, int key, int line) {
    CaptionLines& c = Novamenu[screen].caption[key - 1];
    return line == 1 ? c.line1 : c.line2;
}

bool onScreen(Works* w, int screen) {
    return w->menuPage.load() == screen;
}

} // namespace

// An invalid position is ignored and a long text is cut. The size of line1 bounds both lines, so
// line2 must never be made shorter than line1.
void SetCaption(int screen, int key, int line, const char* text) {
    if (!validCaption(screen, key, line))
        return;
    std::lock_guard<std::mutex> lk(captionMutex);
    snprintf(captionText(screen, key, line), sizeof(CaptionLines::line1), "%s", text);
}

// Formats into a local buffer before the lock is taken, so the mutex is held just for the final
// copy. The buffer is as long as a caption, so nothing is cut here that would have fitted.
void SetCaptionf(int screen, int key, int line, const char* fmt, ...) {
    char text[sizeof(CaptionLines::line1)];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    SetCaption(screen, key, line, text);
}

// Returns the row by value, so the caller can draw it after the lock is released while other
// threads go on changing captions.
ScreenCaptions CopyCaptions(int screen) {
    if (screen < 0 || screen >= kCaptionScreens)
        return ScreenCaptions{};
    std::lock_guard<std::mutex> lk(captionMutex);
    return Novamenu[screen];
}

void InitCaptions() {
    std::lock_guard<std::mutex> lk(captionMutex);
    // Clears rows without an entry too, such as screen 5, so they read as empty texts. It also
    // requires the caption types to stay plain data.
    memset(Novamenu, 0, sizeof Novamenu);
    for (const ScreenText& s : kScreens) {
        ScreenCaptions& row = Novamenu[s.screen];
        for (int k = 0; k < 6; k++) {
            snprintf(row.caption[k].line1, sizeof row.caption[k].line1, "%s", s.keys[k].line1);
            snprintf(row.caption[k].line2, sizeof row.caption[k].line2, "%s", s.keys[k].line2);
        }
        row.longMarks = s.longMarks;
    }
}

// The size of dst is not passed, so it must have room for a whole MODEwork entry, 8 bytes; a mode
// outside 0 to 2 leaves it untouched.
void GetLblInterface(int mode, char* dst) {
    if (mode < 0 || mode > 2 || !dst)
        return;
    snprintf(dst, sizeof MODEwork[0], "%s", MODEwork[mode]);
}

void SetViewCaption(Works* w) {
    SetCaptionf(0, 6, 2, "    %d", int(w->viewType.load()));
}

// Writes whichever screen is current; LblMenuAntenna is the variant that first checks for screen
// 6.
void SetInterfaceCaption(Works* w) {
    char name[sizeof MODEwork[0]] = "";
    const int mode = w->ModeWorkIdx.load();
    if (mode < 0 || mode > 2)
        return; // the caption keeps what it showed
    GetLblInterface(mode, name);
    SetCaption(6, 2, 2, name);
}

// Bypass takes precedence over the step. Otherwise the step indexes AttVectStr: step 3 gives "
// 5dB", and a step past the table leaves the bare unit.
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

// Serves two screens: the step size on 13 and the plot choice on 15. On 13, index 2 shows " 1MHz"
// and an index out of range shows a single blank.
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
    // The value equal to maxBank stands for all banks: with maxBank at 5, 4 is shown as a number
    // and 5 as "ALL".
    if (w->resetBank.load() == w->maxBank.load())
        SetCaption(11, 2, 2, "  ALL");
    else
        SetCaptionf(11, 2, 2, "    %i", int(w->resetBank.load()));
}

void LabelSAVEATU(Works* w) {
    if (!onScreen(w, 8))
        return;
    SetCaptionf(8, 2, 2, "   %i", int(w->saveBank.load()));
    // The antenna is stored from 0 and shown from 1, so 0 reads as 1; the bank above is shown as
    // stored.
    SetCaptionf(8, 3, 2, "     %i", int(w->saveAntenna.load()) + 1);
}

// The mode decoded from tuneWord goes under the BACK key, and anything but 1 or 2 reads "ByP". The
// L and C values go under their "up" keys, 3 and 5.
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

// The text lasts until the next RefreshLiveCaptions on screen 3, where LabelByPassATU writes the
// same key again.
void LabelByPassNova(Works* w, const char* text) {
    if (onScreen(w, 3))
        SetCaption(3, 4, 2, text);
}

// Each routine called here checks the current screen itself, so a pass changes just the captions
// of the page shown; SetViewCaption has no such check and therefore sits inside the test for
// screen 0.
void RefreshLiveCaptions(Works* w) {
    SetModeWorkLabel(w);
    SetAttenuatorLabel(w);
    if (onScreen(w, 0)) {
        SetCaptionf(0, 3, 2, "     %d", int(w->antennaIdx.load()) + 1);
        SetViewCaption(w);
    }
    if (onScreen(w, 3)) {
        // The tune key that was used last shows whether its tune runs.
        const int key = w->fineTuneOk.load() == 0 ? 3 : 2;
        // With fineTuneOk at 0 this is key 3, otherwise key 2; the other key keeps its earlier
        // text.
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
