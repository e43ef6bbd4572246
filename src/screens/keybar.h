// The key bar: the six boxes along the bottom 60 rows with the two caption lines of the current
// screen, the captions whose second line shows a live value, and the transmit indicator.
#pragma once

#include <cstdint>

struct Works;
struct ExtIoParams;

// The whole key bar and what is drawn over the frame after it (page contents, error keys, the
// transmit box), into the back buffer. The refresh loop calls it on every pass, with its copy
// of the EXT IO parameter record.
void LoadButtons(Works* works, ExtIoParams* parameters);

// Outline: columns x0 and x1 from y0 to y1 (both included), rows y0 and y1 from x0 up to x1.
void DrawRect(Works* works, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue);
// The red "TX" box while the amplifier transmits, on the meter views of the work screen.
void ViewStatusTX(Works* works);

