// The key-bar captions: two lines for each of the six keys on every screen, the setters that
// rewrite a screen's live second lines, and the caption tables they take their texts from.
// Automation, autotune, the tune values and the answers of the amplifier set captions; the key
// bar in screens draws them.
#pragma once

#include <cstdint>

struct Works;

struct CaptionLines {
    char line1[12];
    char line2[12];
};

struct ScreenCaptions {
    CaptionLines caption[6]; // keys 1 to 6
    uint8_t longMarks;       // bit 0: key 1 has a long-press action; bit 5: key 6 has one
};

// Indexed by the screen number; rows 5 and 17 to 19 stay empty.
constexpr int kCaptionScreens = 20;
extern ScreenCaptions Novamenu[kCaptionScreens];

// Attenuator steps; index 4 is the stand-by state.
extern const char AttVectStr[5][8];
// Interface captions of the interface modes 0 (generic), 1 (EXT IO link) and 2 (CAT serial).
extern const char MODEwork[3][8];
// Captions of the filter editor's frequency steps (StepFilterVal).
extern const char StepLBLFilter[4][8];

// Caption texts change from the key thread, the refresh loop and the amplifier link while the
// refresh loop draws them, so every write and the copy taken for drawing go through these.
// `key` is 1 to 6 and `line` 1 or 2; anything out of range changes nothing.
void SetCaption(int screen, int key, int line, const char* text);
void SetCaptionf(int screen, int key, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// A consistent copy of one screen's captions (an empty record for an unknown screen).
ScreenCaptions CopyCaptions(int screen);

// Fills the caption table with every screen's fixed texts and long-press marks; once, at
// start-up, before the live second lines are written.
void InitCaptions();

// Copies the interface caption of `mode` into dst (8 bytes); any other mode copies nothing.
void GetLblInterface(int mode, char* dst);

// Caption setters: each rewrites the live second lines of its own screen only when that screen
// is shown.
void SetAttenuatorLabel(Works* works);                // screen 0 key 2
void SetModeWorkLabel(Works* works);                  // screen 0 key 1: the bank
void SetFilterStepLbl(Works* works);                  // screen 13 key 3, screen 15 key 5
void LblCOPY(Works* works);                           // screen 10 keys 2 and 3
void LblRESET(Works* works);                          // screen 11 key 2
void LabelSAVEATU(Works* works);                      // screen 8 keys 2 and 3
void ImpostaLblManuale(Works* works);                 // screen 4 keys 1, 3 and 5: network, L and C
void LabelByPassATU(Works* works);                    // screen 3 key 4
void LblMenuAntenna(Works* works);                    // screen 6 key 2: the interface
void LabelByPassNova(Works* works, const char* text); // screen 3 key 4

// The view number under VIEW on the main screen (written whichever screen is shown).
void SetViewCaption(Works* works);
// The interface caption of screen 6's key 2 (written whichever screen is shown).
void SetInterfaceCaption(Works* works);
// Every live caption of the screen shown; the key bar calls it before it draws them.
void RefreshLiveCaptions(Works* works);
