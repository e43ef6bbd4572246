// The key bar: the six boxes along the bottom 60 rows with the two caption lines of the current
// screen, the captions whose second line shows a live value, and the transmit indicator.
#pragma once

#include <cstdint>

struct Works;
struct ExtIoParams;

// Interface captions of the interface modes 0 (generic), 1 (EXT IO link) and 2 (CAT serial).
extern const char MODEwork[3][8];

// The whole key bar and what is drawn over the frame after it (page contents, error keys, the
// transmit box), into the back buffer. The refresh loop calls it on every pass, with its copy
// of the EXT IO parameter record.
void LoadButtons(Works* works, ExtIoParams* parameters);

// Copies the interface caption of `mode` into dst (8 bytes); any other mode copies nothing.
void GetLblInterface(int mode, char* dst);
// Outline: columns x0 and x1 from y0 to y1 (both included), rows y0 and y1 from x0 up to x1.
void DrawRect(Works* works, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue);
// The red "TX" box while the amplifier transmits, on the meter views of the work screen.
void ViewStatusTX(Works* works);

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
