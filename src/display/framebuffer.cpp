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

// The squares of the screen a rectangle covers, [tx0, tx1) x [ty0, ty1); empty off the screen.
struct Tiles {
    int tx0, ty0, tx1, ty1;
};

Tiles tilesOf(const FrameBuffer* fb, const FbRect& r) {
    const int x0 = std::max(r.x0, 0), y0 = std::max(r.y0, 0);
    const int x1 = std::min(r.x1, fb->width), y1 = std::min(r.y1, fb->height);
    if (x0 >= x1 || y0 >= y1)
        return {0, 0, 0, 0};
    return {x0 / kFbTile, y0 / kFbTile, (x1 - 1) / kFbTile + 1, (y1 - 1) / kFbTile + 1};
}

int tilesAcross(const FrameBuffer* fb) {
    return (fb->width + kFbTile - 1) / kFbTile;
}

// The squares drawn again this pass, and the box around them, so that a call far from every
// change is passed over without looking at its squares.
struct Damage {
    FrameBuffer* fb;
    int across;
    Tiles box = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    bool any = false;

    void mark(const FbRect& r) {
        const Tiles t = tilesOf(fb, r);
        if (t.tx0 >= t.tx1)
            return;
        for (int ty = t.ty0; ty < t.ty1; ++ty)
            memset(fb->damage.data() + size_t(ty) * size_t(across) + size_t(t.tx0), 1, size_t(t.tx1 - t.tx0));
        box = {std::min(box.tx0, t.tx0), std::min(box.ty0, t.ty0), std::max(box.tx1, t.tx1),
               std::max(box.ty1, t.ty1)};
        any = true;
    }
    bool meets(const FbRect& r) const {
        const Tiles t = tilesOf(fb, r);
        const int x0 = std::max(t.tx0, box.tx0), x1 = std::min(t.tx1, box.tx1);
        const int y0 = std::max(t.ty0, box.ty0), y1 = std::min(t.ty1, box.ty1);
        for (int ty = y0; ty < y1 && x0 < x1; ++ty) {
            const uint8_t* row = fb->damage.data() + size_t(ty) * size_t(across);
            for (int tx = x0; tx < x1; ++tx)
                if (row[tx])
                    return true;
        }
        return false;
    }
};

// Calls f(offset, bytes) for every row of every run of marked squares inside box.
template <class F> void forDamagedRows(const FrameBuffer* fb, const Tiles& box, F&& f) {
    const int across = tilesAcross(fb);
    const size_t bpp = fb->bytesPerPixel, line = fb->lineLength;
    for (int ty = box.ty0; ty < box.ty1; ++ty) {
        const uint8_t* row = fb->damage.data() + size_t(ty) * size_t(across);
        for (int tx = box.tx0; tx < box.tx1;) {
            if (!row[tx]) {
                ++tx;
                continue;
            }
            const int first = tx;
            while (tx < box.tx1 && row[tx])
                ++tx;
            const size_t x0 = size_t(first) * kFbTile;
            const size_t x1 = std::min(size_t(tx) * kFbTile, size_t(fb->width));
            const int y1 = std::min(fb->height, (ty + 1) * kFbTile);
            for (int y = ty * kFbTile; y < y1; ++y) {
                const size_t o = size_t(y) * line + x0 * bpp, n = (x1 - x0) * bpp;
                if (o + n <= fb->size)
                    f(o, n);
            }
        }
    }
}

const uint8_t* inputOf(const std::vector<uint8_t>& store, const FbCommand& c) {
    return store.data() + c.data;
}

bool sameCall(const FbCommand& a, const uint8_t* aData, const FbCommand& b, const uint8_t* bData) {
    return a.drawer == b.drawer && memcmp(a.arg, b.arg, sizeof a.arg) == 0 && a.red == b.red &&
           a.green == b.green && a.blue == b.blue && a.length == b.length &&
           (a.length == 0 || memcmp(aData, bData, a.length) == 0);
}

// A recorded pass that cannot go on recording (a background write, a write nothing records, more
// calls than the list holds): the back buffer becomes what a whole pass would have made of it so
// far, and the rest of the pass draws as it comes.
void drawWholeSoFar(FrameBuffer* fb) {
    memcpy(fb->back, fb->background, fb->size);
    for (const FbCommand& c : fb->cur)
        c.drawer->draw(fb, c, inputOf(fb->curData, c));
    fb->pass = FbPass::whole;
}

// This pass's list becomes the last frame's; the buffers' capacity is kept for the next pass.
void keepList(FrameBuffer* fb, bool valid) {
    std::swap(fb->cur, fb->prev);
    std::swap(fb->curData, fb->prevData);
    fb->cur.clear();
    fb->curData.clear();
    fb->listValid = valid;
    fb->pass = FbPass::idle;
}

// Draws again the calls that differ from the last frame's and every call reaching into their
// squares; false when the frame is unchanged. Exact because a call that reaches into a marked
// square gets its whole area marked too: outside the marked squares no call changed, and inside
// them the background is put back and every call that writes there is drawn again, in order.
bool drawChanges(FrameBuffer* fb, Tiles* box) {
    const int across = tilesAcross(fb);
    fb->damage.assign(size_t(across) * size_t((fb->height + kFbTile - 1) / kFbTile), 0);
    Damage d{fb, across};
    const size_t n = fb->cur.size(), m = fb->prev.size();
    for (size_t i = 0; i < std::max(n, m); ++i) {
        if (i < n && i < m && !fb->cur[i].redraw)
            continue;
        if (i < n) {
            fb->cur[i].redraw = true;
            d.mark(fb->cur[i].rect);
        }
        if (i < m)
            d.mark(fb->prev[i].rect);
    }
    if (!d.any)
        return false;
    for (bool grew = true; grew;) {
        grew = false;
        for (FbCommand& c : fb->cur) {
            if (!c.redraw && d.meets(c.rect)) {
                c.redraw = true;
                d.mark(c.rect);
                grew = true;
            }
        }
    }
    forDamagedRows(fb, d.box,
                   [&](size_t o, size_t bytes) { memcpy(fb->back + o, fb->background + o, bytes); });
    for (const FbCommand& c : fb->cur)
        if (c.redraw)
            c.drawer->draw(fb, c, inputOf(fb->curData, c));
    *box = d.box;
    return true;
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

void hlineInto(const FrameBuffer* fb, uint8_t* buf, int xStart, int y, int xEnd, uint8_t red, uint8_t green,
               uint8_t blue) {
    const uint32_t bpp = fb->bytesPerPixel;
    const int64_t first = int64_t(y) * fb->lineLength + int64_t(xStart) * bpp;
    const int64_t end = std::min<int64_t>(int64_t(y) * fb->lineLength + int64_t(xEnd) * bpp, fb->size);
    if (end <= first)
        return;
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

void lineInto(const FrameBuffer* fb, uint8_t* buf, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green,
              uint8_t blue) {
    const uint32_t bpp = fb->bytesPerPixel;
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

void vectInto(const FrameBuffer* fb, uint8_t* buf, int x0, int y0, int x1, int y1, const uint8_t* pixels,
              int topDown) {
    const int w = x1 - x0, h = y1 - y0;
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

// The primitives' recorded calls: arg holds the coordinates (after the primitive's own clipping)
// and, for a picture, whether it runs top-down; its pixels are the input bytes.
void drawHLine(FrameBuffer* fb, const FbCommand& c, const uint8_t*) {
    hlineInto(fb, fb->back, c.arg[0], c.arg[1], c.arg[2], c.red, c.green, c.blue);
}
FbRect areaHLine(const FrameBuffer*, const FbCommand& c, const uint8_t*) {
    return {c.arg[0], c.arg[1], c.arg[2], c.arg[1] + 1};
}
void drawLineCall(FrameBuffer* fb, const FbCommand& c, const uint8_t*) {
    lineInto(fb, fb->back, c.arg[0], c.arg[1], c.arg[2], c.arg[3], c.red, c.green, c.blue);
}
FbRect areaLine(const FrameBuffer* fb, const FbCommand& c, const uint8_t*) {
    return fbReach(fb, std::min(c.arg[0], c.arg[2]), std::min(c.arg[1], c.arg[3]),
                   int64_t(std::max(c.arg[0], c.arg[2])) + 1, int64_t(std::max(c.arg[1], c.arg[3])) + 1);
}
void drawVectCall(FrameBuffer* fb, const FbCommand& c, const uint8_t* pixels) {
    vectInto(fb, fb->back, c.arg[0], c.arg[1], c.arg[2], c.arg[3], pixels, c.arg[4]);
}
FbRect areaVect(const FrameBuffer* fb, const FbCommand& c, const uint8_t*) {
    return fbReach(fb, c.arg[0], c.arg[1], c.arg[2], c.arg[3]);
}

const FbDrawer kHLine = {drawHLine, areaHLine};
const FbDrawer kLine = {drawLineCall, areaLine};
const FbDrawer kVect = {drawVectCall, areaVect};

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

FbRect fbReach(const FrameBuffer* fb, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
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

bool fbRecord(FrameBuffer* fb, const FbCommand& call, const void* data) {
    if (fb->pass == FbPass::idle) {
        // Drawn outside a pass: the back buffer is no longer the last frame.
        fb->listValid = false;
        return true;
    }
    if (fb->lost)
        return true;
    if (fb->cur.size() >= fb->maxCommands ||
        call.length > fb->maxBytes - std::min<size_t>(fb->maxBytes, fb->curData.size())) {
        if (fb->pass == FbPass::changes)
            drawWholeSoFar(fb);
        fb->lost = true;
        return true;
    }
    FbCommand c = call;
    const auto* bytes = static_cast<const uint8_t*>(data);
    c.data = uint32_t(fb->curData.size());
    if (c.length > 0)
        fb->curData.insert(fb->curData.end(), bytes, bytes + c.length);
    const size_t i = fb->cur.size();
    const bool same = fb->pass == FbPass::changes && i < fb->prev.size() &&
                      sameCall(c, bytes, fb->prev[i], inputOf(fb->prevData, fb->prev[i]));
    c.redraw = !same;
    c.rect = same ? fb->prev[i].rect : c.drawer->area(fb, c, bytes);
    fb->cur.push_back(c);
    return fb->pass == FbPass::whole;
}

uint8_t* fbTarget(FrameBuffer* fb, int toBackground, int64_t, int64_t, int64_t, int64_t) {
    if (fb->pass == FbPass::changes)
        drawWholeSoFar(fb);
    if (toBackground) {
        fb->backgroundChanged = true;
        return fb->background;
    }
    if (fb->pass != FbPass::idle)
        fb->lost = true;
    fb->listValid = false;
    return fb->back;
}

void fbTouchAll(FrameBuffer* fb) {
    FbGuard g(fb);
    if (fb->pass == FbPass::changes)
        drawWholeSoFar(fb);
    if (fb->pass != FbPass::idle)
        fb->lost = true;
    fb->backgroundChanged = true;
    fb->listValid = false;
}

void fbSetBack(FrameBuffer* fb) {
    FbGuard g(fb);
    // A second call within a pass drops what was drawn since the first, as a whole copy would.
    const bool lastFrame = (fb->pass == FbPass::idle && fb->listValid) || fb->pass == FbPass::changes;
    fb->cur.clear();
    fb->curData.clear();
    fb->lost = false;
    if (lastFrame && !fb->fullCopy && !fb->backgroundChanged) {
        fb->pass = FbPass::changes;
        return;
    }
    memcpy(fb->back, fb->background, fb->size);
    fb->backgroundChanged = false;
    fb->pass = FbPass::whole;
}

void fbRealize(FrameBuffer* fb) {
    FbGuard g(fb);
    bool changed = false;
    if (fb->pass == FbPass::changes) {
        Tiles box{};
        if (drawChanges(fb, &box)) {
            forDamagedRows(fb, box, [&](size_t o, size_t n) {
                if (memcmp(fb->screen + o, fb->back + o, n) != 0) {
                    memcpy(fb->screen + o, fb->back + o, n);
                    changed = true;
                }
            });
        }
        keepList(fb, true);
    } else if (fb->pass == FbPass::whole) {
        memcpy(fb->screen, fb->back, fb->size);
        changed = true;
        // A background written after this pass's copy leaves a back buffer made of the old one.
        keepList(fb, !fb->lost && !fb->backgroundChanged);
    } else if (!fb->listValid) {
        // Drawn outside a pass, without fbSetBack.
        memcpy(fb->screen, fb->back, fb->size);
        changed = true;
    }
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
    if (toBackground) {
        hlineInto(fb, fbTarget(fb, 1, xStart, y, xEnd, y + 1), xStart, y, xEnd, red, green, blue);
        return;
    }
    const FbCommand c = {&kHLine, {xStart, y, xEnd, 0, 0}, red, green, blue, 0, 0, {}, false};
    if (fbRecord(fb, c, nullptr))
        hlineInto(fb, fb->back, xStart, y, xEnd, red, green, blue);
}

void DrawLine(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
              int toBackground) {
    if (x0 == x1 && y0 == y1)
        return;
    const uint32_t bpp = fb->bytesPerPixel;
    if (bpp != 2 && bpp != 4)
        return;
    FbGuard g(fb);
    if (toBackground) {
        lineInto(fb, fbTarget(fb, 1, 0, 0, 0, 0), x0, y0, x1, y1, red, green, blue);
        return;
    }
    const FbCommand c = {&kLine, {x0, y0, x1, y1, 0}, red, green, blue, 0, 0, {}, false};
    if (fbRecord(fb, c, nullptr))
        lineInto(fb, fb->back, x0, y0, x1, y1, red, green, blue);
}

void DrawVect(int x0, int y0, int x1, int y1, FrameBuffer* fb, int toBackground, const uint8_t* pixels,
              int topDown) {
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    FbGuard g(fb);
    if (toBackground) {
        vectInto(fb, fbTarget(fb, 1, x0, y0, x1, y1), x0, y0, x1, y1, pixels, topDown);
        return;
    }
    // A picture too large for the record is drawn at once (the pass then copies whole).
    const uint64_t bytes = uint64_t(uint32_t(x1 - x0)) * uint64_t(uint32_t(y1 - y0)) * 3;
    const FbCommand c = {
        &kVect, {x0, y0, x1, y1, topDown}, 0, 0, 0, uint32_t(std::min<uint64_t>(bytes, UINT32_MAX)), 0, {},
        false};
    if (fbRecord(fb, c, pixels))
        vectInto(fb, fb->back, x0, y0, x1, y1, pixels, topDown);
}
