// What each screen shows above the key bar: the menu list and editor, the band, filter and plot
// tables, the status page, and on the work screens the message line and the two status bars.
#pragma once

#include <cstdint>

struct Works;
struct ExtIoParams;

// The content of the current screen, into the back buffer; the key bar calls it on every pass.
void DrawParameters(Works* works);
// The status page while statusFlags bit 0 is set; `parameters` is the refresh loop's copy of the
// EXT IO parameter record.
void ViewStatusInfo(Works* works, ExtIoParams* parameters);

// True while a started firmware update has the screen (every page but the menu) show only its
// instruction, which nothing else may cover until the update ends with the reset.
bool FirmwareNoticeShown(const Works* works);

// Major and minor number of a version text, split at its first "." within the first `limit`
// characters; a text without one is all major number, minor 0.
void SplitVersion(const char* text, int limit, int* major, int* minor);

// Outline: columns x0 and x1 from y0 to y1 (both included), rows y0 and y1 from x0 up to x1.
void DrawRect(Works* works, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue);
