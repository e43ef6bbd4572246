#include "display/framebuffer.h"

#include "platform/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

int closeFd(int fd) {
    return close(fd);
}

const FbDeviceOps platformOps = {platFbOpen, platFbGetVar, platFbPutVar, platFbMap, closeFd};

bool touches(const FbRect& a, const FbRect& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// Adds a rectangle, merged into one it overlaps or borders (a trace or a filled box arrives as
// many small pieces).
void addRect(FbRegions& g, FbRect r) {
    if (g.all || r.x0 >= r.x1 || r.y0 >= r.y1)
        return;
    if (g.count > 0) {
        // Most pieces fall inside the rectangle the last ones grew.
        const FbRect& e = g.rect[g.count - 1];
        if (e.x0 <= r.x0 && e.y0 <= r.y0 && r.x1 <= e.x1 && r.y1 <= e.y1)
            return;
    }
    for (int i = g.count - 1; i >= 0; --i) {
        const FbRect& e = g.rect[i];
        if (!touches(e, r))
            continue;
        if (e.x0 <= r.x0 && e.y0 <= r.y0 && r.x1 <= e.x1 && r.y1 <= e.y1)
            return; // already covered
        // The union goes last, where the next piece looks first. It may now touch others:
        // that only copies a few rows twice, while looking again would cost every piece.
        const FbRect u = {std::min(e.x0, r.x0), std::min(e.y0, r.y0), std::max(e.x1, r.x1),
                          std::max(e.y1, r.y1)};
        g.rect[i] = g.rect[g.count - 1];
        g.rect[g.count - 1] = u;
        return;
    }
    if (g.count == kFbRects) {
        g.all = true;
        return;
    }
    g.rect[g.count++] = r;
}

void clearRegions(FbRegions& g) {
    g.count = 0;
    g.all = false;
}

// The screen area a write into [x0, x1) x [y0, y1) can reach. The line and text primitives check
// only the buffer bound, so off the screen's sides a pixel lands on a neighbouring row: such a
// rectangle stands for the whole rows its byte offsets span.
FbRect reach(const FrameBuffer* fb, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (x0 >= 0 && y0 >= 0 && x1 <= fb->width && y1 <= fb->height)
        return {int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1)};
    if (x0 >= x1 || y0 >= y1 || fb->lineLength == 0)
        return {0, 0, 0, 0};
    // Coordinates this far out reach no byte of the buffer; the bound keeps the products small.
    constexpr int64_t kFar = int64_t(1) << 30;
    x0 = std::clamp(x0, -kFar, kFar);
    x1 = std::clamp(x1, -kFar, kFar);
    y0 = std::clamp(y0, -kFar, kFar);
    y1 = std::clamp(y1, -kFar, kFar);
    const int64_t line = fb->lineLength, bpp = fb->bytesPerPixel;
    const int64_t first = std::max<int64_t>(0, y0 * line + x0 * bpp);
    const int64_t last = std::min<int64_t>(fb->size, (y1 - 1) * line + x1 * bpp);
    if (first >= last)
        return {0, 0, 0, 0};
    return {0, int32_t(first / line), fb->width,
            int32_t(std::min<int64_t>(fb->height, (last - 1) / line + 1))};
}

// Copies the rows of a rectangle from one buffer to another; with compare, only rows that differ.
// True when a byte was written.
bool copyRect(const FrameBuffer* fb, uint8_t* to, const uint8_t* from, const FbRect& r, bool compare) {
    const size_t bpp = fb->bytesPerPixel, line = fb->lineLength;
    const size_t n = size_t(r.x1 - r.x0) * bpp;
    bool wrote = false;
    for (int y = r.y0; y < r.y1; ++y) {
        const size_t o = size_t(y) * line + size_t(r.x0) * bpp;
        if (o + n > fb->size)
            break;
        if (compare && memcmp(to + o, from + o, n) == 0)
            continue;
        memcpy(to + o, from + o, n);
        wrote = true;
    }
    return wrote;
}

// The two colour forms the line primitives know; other depths get nothing.
inline void putPixel(uint8_t* p, uint32_t bytesPerPixel, uint8_t red, uint8_t green, uint8_t blue) {
    if (bytesPerPixel == 4) {
        p[0] = blue;
        p[1] = green;
        p[2] = red;
        p[3] = 0;
    } else if (bytesPerPixel == 2) {
        p[0] = uint8_t(((green >> 2) << 5) | (blue >> 3));
        p[1] = uint8_t((red & 0xF8) | (green >> 5));
    }
}

// Offset of (x, y) when the whole pixel of `bytes` bytes lies on the screen, else -1.
inline int64_t onScreen(const FrameBuffer* fb, int x, int y, uint32_t bytes) {
    if (x < 0 || y < 0 || x >= fb->width || y >= fb->height)
        return -1;
    int64_t o = int64_t(y) * fb->lineLength + int64_t(x) * fb->bytesPerPixel;
    return o + bytes <= fb->size ? o : -1;
}

} // namespace

FrameBuffer* fbInit() {
    FrameBuffer* fb = fbInitWith(platformOps);
    if (fb)
        fb->shown = platFbShown;
    return fb;
}

FrameBuffer* fbInitWith(const FbDeviceOps& ops) {
    platSystem("/bin/echo -e -n '\x1b[?25l' >/dev/tty0");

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
    var.xoffset = 0;
    var.yoffset = 0;
    if (ops.putVar(fd, &var) != 0) {
        platLog(PLAT_LOG_ERR, "Unable to change screen data\n");
        platLog(PLAT_LOG_ERR, "Do you have write privilages to /dev/fb0?\n");
        platLog(PLAT_LOG_ERR, "Does your video card support double buffering?\n");
        return fail();
    }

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

uint8_t* fbTarget(FrameBuffer* fb, int toBackground, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (toBackground) {
        fb->backgroundChanged = true;
        return fb->background;
    }
    addRect(fb->drawn, reach(fb, x0, y0, x1, y1));
    return fb->back;
}

void fbTouchAll(FrameBuffer* fb) {
    FbGuard g(fb);
    fb->backgroundChanged = true;
    fb->drawn.all = true;
}

// Outside what was drawn since the last call the back buffer already equals the background.
void fbSetBack(FrameBuffer* fb) {
    FbGuard g(fb);
    if (fb->fullCopy || fb->backgroundChanged || fb->drawn.all) {
        memcpy(fb->back, fb->background, fb->size);
        fb->backgroundChanged = false;
        fb->cleared.all = true;
    } else {
        for (int i = 0; i < fb->drawn.count; ++i) {
            copyRect(fb, fb->back, fb->background, fb->drawn.rect[i], false);
            addRect(fb->cleared, fb->drawn.rect[i]);
        }
    }
    clearRegions(fb->drawn);
}

// The screen differs from the back buffer at most where something was drawn or put back since
// the last call.
void fbRealize(FrameBuffer* fb) {
    FbGuard g(fb);
    bool changed = true;
    if (fb->fullCopy || fb->cleared.all || fb->drawn.all) {
        memcpy(fb->screen, fb->back, fb->size);
    } else {
        FbRegions todo = fb->cleared;
        for (int i = 0; i < fb->drawn.count; ++i)
            addRect(todo, fb->drawn.rect[i]);
        if (todo.all) {
            memcpy(fb->screen, fb->back, fb->size);
        } else {
            changed = false;
            for (int i = 0; i < todo.count; ++i)
                changed = copyRect(fb, fb->screen, fb->back, todo.rect[i], true) || changed;
        }
    }
    clearRegions(fb->cleared);
    if (changed && fb->shown)
        fb->shown();
}

void DrawHorizontalLine(int xStart, int y, int xEnd, uint8_t red, uint8_t green, uint8_t blue,
                        FrameBuffer* fb, int toBackground) {
    const uint32_t bpp = fb->bytesPerPixel;
    if (bpp != 2 && bpp != 4)
        return;
    if (xStart < 0)
        xStart = 0;
    if (xEnd > fb->width)
        xEnd = fb->width;
    if (xEnd <= xStart || y < 0 || y >= fb->height)
        return;
    // The key bar and the boxes are filled row by row: the row is clipped once, not per pixel.
    const int64_t first = int64_t(y) * fb->lineLength + int64_t(xStart) * bpp;
    const int64_t end = std::min<int64_t>(int64_t(y) * fb->lineLength + int64_t(xEnd) * bpp, fb->size);
    if (end <= first)
        return;
    FbGuard g(fb);
    uint8_t* buf = fbTarget(fb, toBackground, xStart, y, xEnd, y + 1);
    uint8_t px[4] = {};
    putPixel(px, bpp, red, green, blue);
    const int64_t n = (end - first) / bpp;
    if (bpp == 4) {
        uint32_t word;
        memcpy(&word, px, 4);
        uint32_t* row = reinterpret_cast<uint32_t*>(buf + first);
        if ((reinterpret_cast<uintptr_t>(row) & 3) == 0) {
            std::fill_n(row, n, word);
            return;
        }
    }
    for (int64_t i = 0; i < n; ++i)
        memcpy(buf + first + i * bpp, px, bpp);
}

void DrawLine(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
              int toBackground) {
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
    if (steep) {
        std::swap(a, b);
        std::swap(dx, dy);
        std::swap(sx, sy);
    }
    const int64_t limit = int64_t(fb->size) - bpp;
    FbGuard g(fb);
    uint8_t* buf = fbTarget(fb, toBackground, std::min(x0, x1), std::min(y0, y1),
                            int64_t(std::max(x0, x1)) + 1, int64_t(std::max(y0, y1)) + 1);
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
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    const int w = x1 - x0, h = y1 - y0;
    FbGuard g(fb);
    uint8_t* buf = fbTarget(fb, toBackground, x0, y0, x1, y1);
    // The waterfall is drawn through here every pass: on the usual unpadded 32-bit screen the
    // rectangle is clipped once instead of testing every pixel.
    if (fb->bytesPerPixel == 4 && fb->lineLength == uint32_t(fb->width) * 4 &&
        uint64_t(fb->width) * uint64_t(fb->height) * 4 <= fb->size) {
        const int cFirst = std::max(0, -x0), cEnd = std::min(w, fb->width - x0);
        for (int r = 0; r < h && cFirst < cEnd; ++r) {
            const int y = topDown ? y0 + r : y1 - 1 - r;
            if (y < 0 || y >= fb->height)
                continue;
            const uint8_t* src = pixels + (size_t(r) * size_t(w) + size_t(cFirst)) * 3;
            uint8_t* p = buf + size_t(y) * fb->lineLength + size_t(x0 + cFirst) * 4;
            // Whole words, so the row is stored four bytes at a time (every target is little-endian).
            static_assert(std::endian::native == std::endian::little);
            for (int c = cFirst; c < cEnd; ++c, src += 3, p += 4) {
                const uint32_t word = uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16;
                memcpy(p, &word, 4);
            }
        }
        return;
    }
    for (int r = 0; r < h; ++r) {
        const int y = topDown ? y0 + r : y1 - 1 - r;
        const uint8_t* src = pixels + size_t(r) * size_t(w) * 3;
        for (int c = 0; c < w; ++c, src += 3) {
            const int64_t o = onScreen(fb, x0 + c, y, 4);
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
