// Background pictures: PNG files in the working directory, drawn into the background buffer.
#pragma once

struct Works;

// Loads "<imageName>.png" (8-bit RGBA, not larger than the screen) into the background buffer
// at (imageX, imageY). Failures are logged and leave the background as it was. The caller
// calls fbSetBack afterwards; the back buffer and the screen are not touched.
void getPng(Works* works);
