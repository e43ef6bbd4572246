/*
 * Builds each picture in ordinary memory and copies it to the display in one go. Setup reads the
 * screen mode from the device, derives the sizes all later offsets rely on, then allocates the two
 * buffers and maps the device memory. A pass copies the background into the back buffer, draws
 * over it and copies the result to the screen. Drawing and copying take the same recursive lock,
 * so a caller that wants a whole pass undisturbed has to hold that lock around all of it.
 */
#include "display/framebuffer.h"

#include "platform/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

int closeFd(int fd) {
    return close(fd);
}

// The initialisers are positional, so they must stay in the field order of FbDeviceOps.
const FbDeviceOps platformOps = {platFbOpen, platFbGetVar, platFbPutVar, platFbMap, closeFd};

uint8_t* target(FrameBuffer* fb, int toBackground) {
    return toBackground ? fb->background : fb->back;
}

// The two colour forms the line primitives know; other depths get nothing.
inline void putPixel(uint8_t* p, uint32_t bytesPerPixel, uint8_t red, uint8_t green, uint8_t blue) {
    if (bytesPerPixel == 4) {
        p[0] = blue;
        p[1] = green;
        p[2] = red;
        p[3] = 0;
    } else if (bytesPerPixel == 2) {
        // Packs 5 bits of red, 6 of green and 5 of blue, low byte first. Red 255, green 100, blue
        // 64 gives 40 in the first byte (the low green bits 32 plus blue 8) and 251 in the second
        // (248 plus the high green bits 3).
        p[0] = uint8_t(((green >> 2) << 5) | (blue >> 3));
        p[1] = uint8_t((red & 0xF8) | (green >> 5));
    }
}

// Offset of (x, y) when the whole pixel of `bytes` bytes lies on the screen, else -1.
inline int64_t onScreen(const FrameBuffer* fb, int x, int y, uint32_t bytes) {
    if (x < 0 || y < 0 || x >= fb->width || y >= fb->height)
        return -1;
    // The 64-bit arithmetic keeps the product of row and line length from wrapping before it is
    // compared.
    int64_t o = int64_t(y) * fb->lineLength + int64_t(x) * fb->bytesPerPixel;
    // The size test is needed besides the coordinate test because size is computed from bits per
    // pixel and the row length from whole bytes. At 640x480 with 15 bits, size is 576000 and a row
    // takes 1280 bytes, so rows from 450 on would lie past the buffer.
    return o + bytes <= fb->size ? o : -1;
}

} // namespace

FrameBuffer* fbInit() {
    return fbInitWith(platformOps);
}

FrameBuffer* fbInitWith(const FbDeviceOps& ops) {
    // Sent before anything is checked, so the cursor stays hidden even when a later step fails.
    platSystem("/bin/echo -e -n '\x1b[?25l' >/dev/tty0");

    // The empty parentheses zero the plain members, so both buffer pointers are null until
    // allocated and the failure path can free them at any stage.
    FrameBuffer* fb = new (std::nothrow) FrameBuffer();
    if (!fb) {
        platLog(PLAT_LOG_ERR, "Unable to allocate framebuffer structure");
        return nullptr;
    }
    int fd = ops.open();
    if (fd < 0) {
        platLog(PLAT_LOG_ERR, "Unable to read framebuffer device: /dev/fb0\n");
        delete fb;
        return nullptr;
    }
    // Usable only once the descriptor is open. It does not unmap anything, because the mapping is
    // the last step that can fail; a new failing step after it would have to add that.
    auto fail = [&]() -> FrameBuffer* {
        ops.close(fd);
        free(fb->back);
        free(fb->background);
        delete fb;
        return nullptr;
    };

    fb_var_screeninfo var{};
    if (ops.getVar(fd, &var) != 0) {
        platLog(PLAT_LOG_ERR, "Unable to read screen info.\n");
        platLog(PLAT_LOG_ERR, "Do you have read+write privilages to /dev/fb0?\n");
        return fail();
    }
    // Zero offsets put the visible area at the start of the device memory, which is where
    // fbRealize copies to.
    var.xoffset = 0;
    var.yoffset = 0;
    if (ops.putVar(fd, &var) != 0) {
        platLog(PLAT_LOG_ERR, "Unable to change screen data\n");
        platLog(PLAT_LOG_ERR, "Do you have write privilages to /dev/fb0?\n");
        platLog(PLAT_LOG_ERR, "Does your video card support double buffering?\n");
        return fail();
    }

    // Rounds the depth up to whole bytes. Depths of 1 and 3 bytes are accepted here, but the line
    // primitives draw nothing on them.
    switch (var.bits_per_pixel) {
    case 4:
    case 8:
        fb->bytesPerPixel = 1;
        break;
    case 5:
    case 15:
    case 16:
        fb->bytesPerPixel = 2;
        break;
    case 24:
        fb->bytesPerPixel = 3;
        break;
    case 32:
        fb->bytesPerPixel = 4;
        break;
    default:
        platLog(PLAT_LOG_ERR, "Unknown pixel format");
        return fail();
    }
    platLog(PLAT_LOG_INFO, "Pixel size =%d", int(fb->bytesPerPixel));

    // The product counts bits in 32-bit unsigned arithmetic and must stay below 2^32 before the
    // division. For 800x480 at 32 bits it gives 1536000 bytes.
    fb->size = var.xres * var.yres * var.bits_per_pixel / 8;
    fb->width = int32_t(var.xres & 0xFFFF);
    fb->height = int32_t(var.yres & 0xFFFF);
    fb->lineLength = uint32_t(fb->width) * fb->bytesPerPixel;

    // The buffers come first so that a failure here leaves no mapping behind.
    fb->back = static_cast<uint8_t*>(malloc(fb->size));
    fb->background = static_cast<uint8_t*>(malloc(fb->size));
    if (!fb->back || !fb->background) {
        platLog(PLAT_LOG_ERR, "Unable to allocate screen buffers of %u bytes", fb->size);
        return fail();
    }

    void* mem = ops.map(fd, fb->size);
    // mmap reports failure as MAP_FAILED rather than null; both are tested because the map call
    // comes from a replaceable table.
    if (mem == MAP_FAILED || mem == nullptr) {
        platLog(PLAT_LOG_ERR, "Unable to map shared memory\n");
        platLog(PLAT_LOG_ERR, "Make sure, that you have compiled shared memory support into your kernel.\n");
        return fail();
    }
    fb->screen = static_cast<uint8_t*>(mem);
    // The mapping stays valid without the descriptor, and nothing else asks the device anything.
    ops.close(fd);

    platLog(PLAT_LOG_INFO, "Screen Size x: %d, y: %d, Pixel Size %d Line size: %d, Mem size: %d\n", fb->width,
            fb->height, int(fb->bytesPerPixel), int(fb->lineLength), int(fb->size));
    return fb;
}

void fbLock(FrameBuffer* fb) {
    fb->lock.lock();
}
void fbUnlock(FrameBuffer* fb) {
    fb->lock.unlock();
}

// The lock is released on return, so unless the caller holds it as well, another thread can draw
// between this copy and fbRealize.
void fbSetBack(FrameBuffer* fb) {
    FbGuard g(fb);
    memcpy(fb->back, fb->background, fb->size);
}

void fbRealize(FrameBuffer* fb) {
    FbGuard g(fb);
    memcpy(fb->screen, fb->back, fb->size);
}

void DrawHorizontalLine(int xStart, int y, int xEnd, uint8_t red, uint8_t green, uint8_t blue,
                        FrameBuffer* fb, int toBackground) {
    if (fb->bytesPerPixel != 2 && fb->bytesPerPixel != 4)
        return;
    // Clipping the ends first bounds the loop by the screen width however far out the coordinates
    // lie; the row is checked per pixel by onScreen.
    if (xStart < 0)
        xStart = 0;
    if (xEnd > fb->width)
        xEnd = fb->width;
    FbGuard g(fb);
    uint8_t* buf = target(fb, toBackground);
    for (int x = xStart; x < xEnd; ++x) {
        int64_t o = onScreen(fb, x, y, fb->bytesPerPixel);
        if (o >= 0)
            putPixel(buf + o, fb->bytesPerPixel, red, green, blue);
    }
}

void DrawLine(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
              int toBackground) {
    // Also protects the loop below: with equal points dx would be 0, err would never drop below 0
    // and the inner while would not end.
    if (x0 == x1 && y0 == y1)
        return;
    const uint32_t bpp = fb->bytesPerPixel;
    if (bpp != 2 && bpp != 4)
        return;
    int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    int sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
    const bool steep = dy > dx;
    // Walk along the major axis in (a, b) coordinates; a is x unless the line is steep.
    int a = x0, b = y0;
    // Swapping the coordinates, lengths and step signs together lets one loop serve both cases,
    // with dx then the longer side.
    if (steep) {
        std::swap(a, b);
        std::swap(dx, dy);
        std::swap(sx, sy);
    }
    const int64_t limit = int64_t(fb->size) - bpp;
    FbGuard g(fb);
    uint8_t* buf = target(fb, toBackground);
    // err decides when the minor axis steps. From (0,0) to (4,2) it starts at 0, and the points
    // drawn are (0,0), (1,1), (2,1), (3,2) and (4,2).
    int64_t err = 2 * int64_t(dy) - dx;
    for (int i = 0; i <= dx; ++i) {
        const int x = steep ? b : a, y = steep ? a : b;
        const int64_t o = int64_t(y) * fb->lineLength + int64_t(x) * bpp;
        if (o >= 0 && o < limit)
            putPixel(buf + o, bpp, red, green, blue);
        while (err >= 0) {
            b += sy;
            err -= 2 * int64_t(dx);
        }
        a += sx;
        err += 2 * int64_t(dy);
    }
}

void DrawVect(int x0, int y0, int x1, int y1, FrameBuffer* fb, int toBackground, const uint8_t* pixels,
              int topDown) {
    // The corners may come in any order; swapping them does not mirror the picture, as the source
    // is still read from its first row.
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    const int w = x1 - x0, h = y1 - y0;
    FbGuard g(fb);
    uint8_t* buf = target(fb, toBackground);
    // The waterfall is drawn through here every pass: on the usual unpadded 32-bit screen the
    // rectangle is clipped once instead of testing every pixel.
    if (fb->bytesPerPixel == 4 && fb->lineLength == uint32_t(fb->width) * 4 &&
        uint64_t(fb->width) * uint64_t(fb->height) * 4 <= fb->size) {
        // Clips to the source columns that are visible. On an 800-pixel screen, x0 = -10 and x1 =
        // 30 give columns 10 to 39, while x0 = 780 and x1 = 820 give 0 to 19. A rectangle fully
        // off to one side leaves cFirst >= cEnd and draws nothing.
        const int cFirst = std::max(0, -x0), cEnd = std::min(w, fb->width - x0);
        for (int r = 0; r < h && cFirst < cEnd; ++r) {
            // For y0 = 10 and y1 = 13, source rows 0, 1, 2 land on 10, 11, 12 when topDown is set,
            // else on 12, 11, 10.
            const int y = topDown ? y0 + r : y1 - 1 - r;
            if (y < 0 || y >= fb->height)
                continue;
            // The row stride is the unclipped width w, since the source holds the full rectangle
            // even when part of it is off screen.
            const uint8_t* src = pixels + (size_t(r) * size_t(w) + size_t(cFirst)) * 3;
            uint8_t* p = buf + size_t(y) * fb->lineLength + size_t(x0 + cFirst) * 4;
            for (int c = cFirst; c < cEnd; ++c, src += 3, p += 4) {
                p[0] = src[0];
                p[1] = src[1];
                p[2] = src[2];
                p[3] = 0;
            }
        }
        return;
    }
    for (int r = 0; r < h; ++r) {
        const int y = topDown ? y0 + r : y1 - 1 - r;
        const uint8_t* src = pixels + size_t(r) * size_t(w) * 3;
        for (int c = 0; c < w; ++c, src += 3) {
            // Asks for room for 4 bytes because that is what is written below, whatever the
            // screen's pixel width.
            const int64_t o = onScreen(fb, x0 + c, y, 4);
            // The loop header still advances src, so a skipped pixel does not shift the rest of
            // the row.
            if (o < 0)
                continue;
            uint8_t* p = buf + o;
            p[0] = src[0];
            p[1] = src[1];
            p[2] = src[2];
            p[3] = 0;
        }
    }
}
