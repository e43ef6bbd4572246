// The screen numbers, and the routines that switch the background picture: the work picture of
// the current view, leaving the status overlay, and waking from the screen saver.
#pragma once

struct Works;

// Screen numbers of menuPage.
enum MenuPage {
    PAGE_MAIN = 0,
    PAGE_MENU = 1,
    PAGE_EDITOR = 2,
    PAGE_TUNE = 3,
    PAGE_MANUAL_TUNE = 4,
    PAGE_UTILITY = 6,
    PAGE_BAND_EDITOR = 7,
    PAGE_SAVE_TUNE = 8,
    PAGE_BANK_UTILS = 9,
    PAGE_BANK_COPY = 10,
    PAGE_BANK_RESET = 11,
    PAGE_FILTER_LIST = 12,
    PAGE_FILTER_EDITOR = 13,
    PAGE_STATUS = 14,
    PAGE_PLOT_LIST = 15,
    PAGE_PLOT_EDITOR = 16,
};

// The start picture of the amplifier's power class; the screen saver shows it too.
const char* startPictureName(const Works* works);
// Chooses the work picture of `viewType` (and the spectrum scale of views 4 and 5), loads it as
// the background and copies it to the back buffer.
void SetWorkImg(Works* works);
// Loads the named background picture (the current one again for nullptr) and copies it to the
// back buffer.
void LoadBackgroundPicture(Works* works, const char* name);
// Leaves the status overlay: 1 when it was shown (the work picture is back), else 0.
int EscFromStatus(Works* works);
// Records activity; when the screen saver was on, restores the work screen and returns 1.
int DisattivoScreenSave(Works* works);
