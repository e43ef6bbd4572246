// The screen: the device memory and the two full-screen buffers every frame is built in
// (background -> back -> screen), and the pixel primitives that draw into them.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A rectangle of the screen, [x0, x1) x [y0, y1).
struct FbRect {
    int32_t x0, y0, x1, y1;
};

struct FrameBuffer;
struct FbCommand;

// Squares [tx0, tx1) x [ty0, ty1) of the screen's grid of kFbTile pixels.
struct FbTiles {
    int16_t tx0, ty0, tx1, ty1;
};

// What one kind of drawing call does: draws a recorded call into the back buffer (while fbRealize
// draws calls again, only the pixels fbMayWrite allows), and tells the screen area that drawing
// can reach (a rectangle holding every byte it may write) and, where the kind paints every pixel
// of a rectangle whatever lies beneath, that rectangle (cover may be nullptr).
struct FbDrawer {
    void (*draw)(FrameBuffer* fb, const FbCommand& c, const uint8_t* data);
    FbRect (*area)(const FrameBuffer* fb, const FbCommand& c, const uint8_t* data);
    FbRect (*cover)(const FrameBuffer* fb, const FbCommand& c);
};

constexpr uint32_t kFbNoColumns = UINT32_MAX; // FbCommand::columns of a call kept without columns

// One drawing call into the back buffer, as a pass recorded it. Two calls with the same drawer,
// arguments, colour and input bytes draw the same pixels over the same picture.
struct FbCommand {
    const FbDrawer* drawer;
    int32_t arg[5];
    uint8_t red, green, blue;
    uint32_t length; // bytes of input (a text, pixels) the call reads
    uint32_t data;   // where fbRecord keeps them in the pass's store
    FbTiles tiles;   // fbRealize: the squares of kFbTile pixels that drawer->area gives covers
    bool redraw;     // fbRealize: drawn again (reaches into a square where the frame changed)
    // fbRealize: for a trace on the screen, where its rows of squares begin in the list's store of
    // columns: per column of `tiles`, the first and the end row of squares its segments reach.
    uint32_t columns = kFbNoColumns;
};

// How the current pass composes the back buffer.
enum class FbPass : uint8_t {
    idle,    // between fbRealize and fbSetBack: drawing goes straight into the back buffer
    whole,   // the back buffer was set whole from the background, calls draw as they come
    changes, // the back buffer still holds the last frame; calls are recorded and drawn by
             // fbRealize, and only where they differ from the last frame's
};
// Drawing waits for fbRealize because which calls must be drawn again is known only once the
// pass has made them all. Nothing reads the back buffer between a primitive and fbRealize but the
// text primitive's blending with what lies beneath, and fbRealize draws every call reaching into
// a changed square in the order the pass made them, writing only inside the changed squares, so
// a text blends with the same pixels. A write into the background or one nothing records in the
// middle of a pass first draws what was recorded.

constexpr int kFbTile = 16; // side in pixels of the squares the changed area is kept in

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

    // Each pass records the calls of the pixel primitives into the back buffer; the next pass
    // compares its calls with them, and puts back, draws and shows only the squares a call that
    // differs reaches into. All under `lock`.
    FbPass pass = FbPass::idle;
    bool backgroundChanged = true;    // the background was written: the next fbSetBack copies it whole
    bool listValid = false;           // back == background with `prev` drawn over it, and screen == back
    bool lost = false;                // this pass wrote what its list does not hold
    bool fullCopy = false;            // always copy whole frames, as if nothing were tracked
    uint32_t maxCommands = 8192;      // calls one pass may record; beyond them it copies whole
    uint32_t maxBytes = 4u << 20;     // input bytes one pass may record
    std::vector<FbCommand> cur, prev; // this pass's calls, the last frame's
    std::vector<uint8_t> curData, prevData; // their input bytes
    std::vector<int16_t> curColumns, prevColumns; // their traces' rows of squares (FbCommand::columns)
    std::vector<uint8_t> damage;            // per square of kFbTile pixels: drawn again this pass
    bool clipped = false;                   // fbRealize: calls write only into squares of `damage`
    void (*shown)() = nullptr;              // told after fbRealize changed pixels of the screen
};

// Whether a drawing call may write the pixel at byte offset o, which is (x, y) when that lies on
// the screen: always, but while fbRealize draws calls again only inside the changed squares.
inline bool fbMayWrite(const FrameBuffer* fb, int64_t x, int64_t y, int64_t o) {
    if (!fb->clipped)
        return true;
    // Negative coordinates turn into large ones, so one comparison each finds a pixel off the screen.
    if (uint64_t(x) >= uint64_t(fb->width) || uint64_t(y) >= uint64_t(fb->height)) {
        // Off the screen's sides the line and text primitives land on a neighbouring row.
        y = o / fb->lineLength;
        x = (o % fb->lineLength) / fb->bytesPerPixel;
    }
    const uint64_t across = uint64_t(fb->width + kFbTile - 1) / kFbTile;
    return fb->damage[uint64_t(y) / kFbTile * across + uint64_t(x) / kFbTile] != 0;
}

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

// background -> back, at the start of a pass. After a new background, a write nothing recorded,
// or with fullCopy, the copy is whole and the calls draw as they come. Otherwise the back buffer
// keeps the last frame and the calls are recorded for fbRealize.
void fbSetBack(FrameBuffer* fb);
// back -> screen, at the end of a pass; nothing else writes the device memory. A recorded pass
// finds the calls that differ from the last frame's (by their place in the list, added and
// removed ones included) and the squares they reach into (a trace's, segment by segment), puts
// back only those squares from the background, draws into them only, in order, every call that
// reaches into them, and copies to the screen only rows of those squares that differ. An
// unchanged frame costs the comparison of its calls and nothing else.
void fbRealize(FrameBuffer* fb);

// Records a drawing call into the back buffer; `data` holds c.length bytes of its input. True
// when the caller draws it now (a whole pass, or outside a pass), false when fbRealize will. Every
// writer of the back buffer goes through here, so a new drawer needs to declare nothing. The
// caller holds the lock.
bool fbRecord(FrameBuffer* fb, const FbCommand& c, const void* data);
// The background buffer, for a write into the rectangle (toBackground != 0): the next fbSetBack
// copies whole. toBackground == 0 gives the back buffer for a write nothing records. Call before
// writing: a recorded pass draws what it has so far first. The caller holds the lock.
uint8_t* fbTarget(FrameBuffer* fb, int toBackground, int64_t x0, int64_t y0, int64_t x1, int64_t y1);
// The buffers are about to be written in a way nothing records: this and the next pass copy
// whole frames.
void fbTouchAll(FrameBuffer* fb);
// The screen area a write into [x0, x1) x [y0, y1) can reach. The line and text primitives check
// only the buffer bound, so off the screen's sides a pixel lands on a neighbouring row: such a
// rectangle stands for the whole rows its byte offsets span.
FbRect fbReach(const FrameBuffer* fb, int64_t x0, int64_t y0, int64_t x1, int64_t y1);

// Pixels (x, y) for xStart <= x < xEnd; clipped to the screen. toBackground != 0 draws into the
// background buffer, else into the back buffer (as for every primitive).
void DrawHorizontalLine(int xStart, int y, int xEnd, uint8_t red, uint8_t green, uint8_t blue,
                        FrameBuffer* fb, int toBackground);
// The rows y0 <= y < y1 of DrawHorizontalLine(x0, y, x1, ...), as one call: boxes are filled
// every pass, and one call records them where a row each would take a lock and a record.
void DrawFilledRect(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
                    int toBackground);
// Bresenham line, both end points included, walked from (x0, y0); nothing when they coincide.
// Only the buffer bound is checked: x past the right edge lands on the next row.
void DrawLine(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
              int toBackground);
struct FbPoint {
    int32_t x, y;
};
// DrawLine from each of the n points to the next, as one call: a spectrum trace is a thousand
// segments every pass.
void DrawPolyline(const FbPoint* points, int n, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
                  int toBackground);
// Copies packed 3-byte pixels (framebuffer byte order) into the rectangle [x0, x1) x [y0, y1);
// topDown == 0 puts the first source row at the bottom. Clipped to the screen.
void DrawVect(int x0, int y0, int x1, int y1, FrameBuffer* fb, int toBackground, const uint8_t* pixels,
              int topDown);

// Rows of pixels in the 32-bit form (blue, green, red, 0 as a 32-bit screen holds them) kept as a
// ring: a new row takes the place of the oldest, so that a picture scrolling a row a pass moves
// no pixel and is never converted.
struct FbRing {
    uint32_t* pixels = nullptr; // `rows` rows of `width` pixels
    int32_t width = 0, rows = 0;
    int32_t newest = 0;       // the row written last
    uint64_t generation = 0;  // taken afresh from one counter of the process at every change of the rows
};
// Makes the ring `rows` rows of `width` black pixels, the newest being the first; false (and an
// empty ring) when the memory is not there.
bool fbRingReset(FbRing* ring, int width, int rows);
// The row `age` rows older than the newest (0 .. rows - 1).
uint32_t* fbRingRow(const FbRing* ring, int age);
// Makes the oldest row the newest and returns it, still holding the oldest line: the caller
// writes it before the ring is drawn.
uint32_t* fbRingPush(FbRing* ring);
// The ring's rows, the newest first, into the rectangle of ring->width x ring->rows at (x0, y0),
// as DrawVect draws the same pixels packed; topDown == 0 puts the newest row at the bottom. The
// call is recorded by the ring's place, newest row and generation instead of its pixels, which
// are read when the call is drawn: the ring stays as it is until fbRealize.
void DrawRing(int x0, int y0, const FbRing* ring, FrameBuffer* fb, int topDown);

// Packed 3-byte pixels to n pixels of the 32-bit form (the fourth byte 0), as DrawVect puts them
// on a 32-bit screen. `best` takes the processor's fastest way, `words` the one every processor has.
enum class FbRowPath { best, words };
void fbPackRow(const uint8_t* src, uint8_t* dst, int n, FbRowPath path = FbRowPath::best);
