// The routines of the key and screen dispatcher that switch the background picture: the work
// picture of the current view, leaving the status overlay, and waking from the screen saver.
#pragma once

struct Works;

// The start picture of the amplifier's power class; the screen saver shows it too.
const char* startPictureName(const Works* works);
// Chooses the work picture of `viewType` (and the spectrum scale of views 4 and 5), loads it as
// the background and copies it to the back buffer.
void SetWorkImg(Works* works);
// Leaves the status overlay: 1 when it was shown (the work picture is back), else 0.
int EscFromStatus(Works* works);
// Records activity; when the screen saver was on, restores the work screen and returns 1.
int DisattivoScreenSave(Works* works);
