// The key bar: the six boxes along the bottom 60 rows with the two caption lines of the current
// screen, and the transmit indicator.
#pragma once

struct Works;
struct ExtIoParams;

// The whole key bar and what is drawn over the frame after it (page contents, error keys, the
// transmit box), into the back buffer. The refresh loop calls it on every pass, with its copy
// of the EXT IO parameter record.
void LoadButtons(Works* works, ExtIoParams* parameters);

// The red "TX" box while the amplifier transmits, on the meter views of the work screen.
void ViewStatusTX(Works* works);

