// The screen: the device memory and the two full-screen buffers every frame is built in
// (background -> back -> screen), and the pixel primitives that draw into them.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

// A rectangle of the screen, [x0, x1) x [y0, y1).
struct FbRect {
    int32_t x0, y0, x1, y1;
};

// Rectangles of the back buffer drawn since a point; `all` when something could not be told apart
// (more rectangles than fit, or a write the primitives did not see).
constexpr int kFbRects = 48;
struct FbRegions {
    FbRect rect[kFbRects];
    int count = 0;
    bool all = true;
};

struct FrameBuffer {
    int32_t width;          // visible columns (the device's value, low 16 bits)
    int32_t height;         // visible rows (low 16 bits)
    uint32_t size;          // bytes of one full screen
    uint32_t lineLength;    // bytes of one row: width * bytesPerPixel (rows are unpadded)
    uint32_t bytesPerPixel; // 1, 2, 3 or 4
    uint8_t* screen;        // device memory, mapped shared
    uint8_t* back;          // the frame being composed
    uint8_t* background;    // the static picture of the current screen

    // Start-up, the refresh loop and the key thread all draw; this serialises image loading,
    // frame composition and fbRealize. Recursive, so a whole pass can hold it around the
    // primitives that take it themselves.
    std::recursive_mutex lock;

    // What the pixel primitives drew, so that fbSetBack and fbRealize copy only what can differ.
    // All under `lock`. Both start as "everything": the first pass copies whole frames.
    FbRegions drawn;               // drawn into the back buffer since the last fbSetBack
    FbRegions cleared;             // put back from the background since the last fbRealize
    bool backgroundChanged = true; // the background was written: the next fbSetBack copies it whole
    bool fullCopy = false;         // always copy whole frames, as if nothing were tracked
    void (*shown)() = nullptr;     // told after fbRealize changed pixels of the screen
};

// The device calls fbInit makes. fbInit uses the platform layer's; tests put in their own to
// reach the failures a real device gives.
struct FbDeviceOps {
    int (*open)();
    int (*getVar)(int fd, fb_var_screeninfo* var);
    int (*putVar)(int fd, const fb_var_screeninfo* var);
    void* (*map)(int fd, size_t size);
    int (*close)(int fd);
};

// Hides the console cursor, opens and maps "/dev/fb0" and allocates the two buffers (not
// cleared). Returns nullptr after logging why; the record is never freed otherwise.
FrameBuffer* fbInit();
FrameBuffer* fbInitWith(const FbDeviceOps& ops);

// Holds the framebuffer lock; fbLock/fbUnlock nest.
void fbLock(FrameBuffer* fb);
void fbUnlock(FrameBuffer* fb);
struct FbGuard {
    FrameBuffer* fb;
    explicit FbGuard(FrameBuffer* f) : fb(f) { fbLock(fb); }
    ~FbGuard() { fbUnlock(fb); }
    FbGuard(const FbGuard&) = delete;
    FbGuard& operator=(const FbGuard&) = delete;
};

// background -> back, at the start of a pass. Only the rectangles drawn since the last call are
// copied back, unless the background changed or something untracked happened.
void fbSetBack(FrameBuffer* fb);
// back -> screen, at the end of a pass; nothing else writes the device memory. Only rectangles
// drawn or put back since the last call are looked at, and only rows that differ are copied.
void fbRealize(FrameBuffer* fb);

// The buffer a primitive draws into, after recording the rectangle it is about to write: drawing
// into the back buffer is remembered for the next fbSetBack and fbRealize, drawing into the
// background makes the next fbSetBack copy whole. Every writer of the buffers goes through here
// (or fbTouchAll), so a new drawer needs to declare nothing. The caller holds the lock.
uint8_t* fbTarget(FrameBuffer* fb, int toBackground, int64_t x0, int64_t y0, int64_t x1, int64_t y1);
// The buffers were written in a way nothing recorded: the next pass copies whole frames.
void fbTouchAll(FrameBuffer* fb);

// Pixels (x, y) for xStart <= x < xEnd; clipped to the screen. toBackground != 0 draws into the
// background buffer, else into the back buffer (as for every primitive).
void DrawHorizontalLine(int xStart, int y, int xEnd, uint8_t red, uint8_t green, uint8_t blue,
                        FrameBuffer* fb, int toBackground);
// Bresenham line, both end points included, walked from (x0, y0); nothing when they coincide.
// Only the buffer bound is checked: x past the right edge lands on the next row.
void DrawLine(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
              int toBackground);
// Copies packed 3-byte pixels (framebuffer byte order) into the rectangle [x0, x1) x [y0, y1);
// topDown == 0 puts the first source row at the bottom. Clipped to the screen.
void DrawVect(int x0, int y0, int x1, int y1, FrameBuffer* fb, int toBackground, const uint8_t* pixels,
              int topDown);
