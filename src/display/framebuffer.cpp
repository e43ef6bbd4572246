#include "display/framebuffer.h"

#include "platform/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

int closeFd(int fd) {
    return close(fd);
}

// The initialisers are positional, so they must stay in the field order of FbDeviceOps.
const FbDeviceOps platformOps = {platFbOpen, platFbGetVar, platFbPutVar, platFbMap, closeFd};

// A ring's generation, from one counter for every ring: a ring made again at the address of an
// earlier one never shows one of its generations.
uint64_t ringGeneration() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The squares of the screen a rectangle covers; empty off the screen.
FbTiles tilesOf(const FrameBuffer* fb, const FbRect& r) {
    const int x0 = std::max(r.x0, 0), y0 = std::max(r.y0, 0);
    const int x1 = std::min(r.x1, fb->width), y1 = std::min(r.y1, fb->height);
    if (x0 >= x1 || y0 >= y1)
        return {0, 0, 0, 0};
    return {int16_t(x0 / kFbTile), int16_t(y0 / kFbTile), int16_t((x1 - 1) / kFbTile + 1),
            int16_t((y1 - 1) / kFbTile + 1)};
}

int tilesAcross(const FrameBuffer* fb) {
    return (fb->width + kFbTile - 1) / kFbTile;
}

// The squares drawn again this pass, and the box around them, so that a call far from every
// change is passed over without looking at its squares.
struct Damage {
    FrameBuffer* fb;
    int across;
    FbTiles box = {INT16_MAX, INT16_MAX, INT16_MIN, INT16_MIN};
    bool any = false;

    void mark(const FbTiles& t) {
        if (t.tx0 >= t.tx1)
            return;
        for (int ty = t.ty0; ty < t.ty1; ++ty)
            memset(fb->damage.data() + size_t(ty) * size_t(across) + size_t(t.tx0), 1, size_t(t.tx1 - t.tx0));
        box = {std::min(box.tx0, t.tx0), std::min(box.ty0, t.ty0), std::max(box.tx1, t.tx1),
               std::max(box.ty1, t.ty1)};
        any = true;
    }
    bool meets(const FbTiles& t) const {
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

// Marks of the squares in FrameBuffer::damage.
constexpr uint8_t kDrawn = 1;   // drawn again this pass
constexpr uint8_t kCovered = 2; // drawn again, and wholly painted by a call whatever lies beneath

// Calls f(offset, bytes) for every row of every run of squares inside box drawn again, or only of
// those not covered.
template <class F> void forDamagedRows(const FrameBuffer* fb, const FbTiles& box, bool covered, F&& f) {
    const auto taken = [covered](uint8_t m) { return m == kDrawn || (covered && m == kCovered); };
    const int across = tilesAcross(fb);
    const size_t bpp = fb->bytesPerPixel, line = fb->lineLength;
    for (int ty = box.ty0; ty < box.ty1; ++ty) {
        const uint8_t* row = fb->damage.data() + size_t(ty) * size_t(across);
        for (int tx = box.tx0; tx < box.tx1;) {
            if (!taken(row[tx])) {
                ++tx;
                continue;
            }
            const int first = tx;
            while (tx < box.tx1 && taken(row[tx]))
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

// Calls f(xa, xb) for every part of the span [x0, x1) of row y (both on the screen) that the
// current drawing may write: the whole span, or while fbRealize draws again its parts inside
// changed squares.
template <class F> void forWritableSpans(const FrameBuffer* fb, int y, int x0, int x1, F&& f) {
    if (!fb->clipped) {
        f(x0, x1);
        return;
    }
    const uint8_t* row = fb->damage.data() + size_t(y / kFbTile) * size_t(tilesAcross(fb));
    for (int tx = x0 / kFbTile; tx * kFbTile < x1;) {
        if (!row[tx]) {
            ++tx;
            continue;
        }
        const int first = tx;
        while (tx * kFbTile < x1 && row[tx])
            ++tx;
        f(std::max(x0, first * kFbTile), std::min(x1, tx * kFbTile));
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

// Whether this pass records calls that may be joined.
bool joining(const FrameBuffer* fb) {
    return fb->pass != FbPass::idle && !fb->lost && !fb->cur.empty();
}

bool sameColour(const FbCommand& c, uint8_t red, uint8_t green, uint8_t blue) {
    return c.red == red && c.green == green && c.blue == blue;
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
    std::swap(fb->curColumns, fb->prevColumns);
    fb->cur.clear();
    fb->curData.clear();
    fb->curColumns.clear();
    fb->listValid = valid;
    fb->pass = FbPass::idle;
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

// The walk is made twice, with and without the test of the changed squares, so that a pass that
// draws whole frames pays nothing for it.
template <bool kClipped>
[[gnu::always_inline]] inline void lineWalk(const FrameBuffer* fb, uint8_t* buf, int x0, int y0, int x1,
                                            int y1, uint8_t red, uint8_t green, uint8_t blue) {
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
    // Both ends in one place draw nothing; the walk below would never leave it.
    if (dx == 0)
        return;
    const int64_t limit = int64_t(fb->size) - bpp;
    // fbMayWrite's look-up with the row width and the table hoisted out of the walk: a trace's
    // segments are drawn again pixel by pixel.
    const uint8_t* const squares = fb->damage.data();
    const unsigned across = unsigned(tilesAcross(fb)), width = unsigned(fb->width), height = unsigned(fb->height);
    int64_t err = 2 * int64_t(dy) - dx;
    for (int i = 0; i <= dx; ++i) {
        const int x = steep ? b : a, y = steep ? a : b;
        const int64_t o = int64_t(y) * fb->lineLength + int64_t(x) * bpp;
        if (o >= 0 && o < limit) {
            bool write = true;
            if constexpr (kClipped) {
                if (unsigned(x) < width && unsigned(y) < height)
                    write = squares[unsigned(y) / kFbTile * across + unsigned(x) / kFbTile] != 0;
                else
                    write = fbMayWrite(fb, x, y, o);
            }
            if (write)
                putPixel(buf + o, bpp, red, green, blue);
        }
        while (err >= 0) {
            b += sy;
            err -= 2 * int64_t(dx);
        }
        a += sx;
        err += 2 * int64_t(dy);
    }
}

// The squares [ax, bx] x [ay, by] of a segment wholly on the screen; false for one that is not.
struct SegmentSquares {
    unsigned ax, ay, bx, by;
};
inline bool segmentSquares(const FrameBuffer* fb, int x0, int y0, int x1, int y1, SegmentSquares* s) {
    const int xa = std::min(x0, x1), xb = std::max(x0, x1), ya = std::min(y0, y1), yb = std::max(y0, y1);
    // Negative coordinates turn into large ones, so one comparison each finds a point off the screen.
    const unsigned width = unsigned(fb->width), height = unsigned(fb->height);
    if (!(unsigned(xa) < width && unsigned(xb) < width && unsigned(ya) < height && unsigned(yb) < height))
        return false;
    *s = {unsigned(xa) / kFbTile, unsigned(ya) / kFbTile, unsigned(xb) / kFbTile, unsigned(yb) / kFbTile};
    return true;
}

// Whether every square a segment on the screen passes through is drawn again: a changed trace's
// segments are, and they are then walked without the test of each pixel.
bool segmentInDamage(const FrameBuffer* fb, int x0, int y0, int x1, int y1) {
    SegmentSquares s;
    if (!segmentSquares(fb, x0, y0, x1, y1, &s))
        return false;
    const unsigned across = unsigned(tilesAcross(fb));
    for (unsigned ty = s.ay; ty <= s.by; ++ty)
        for (unsigned tx = s.ax; tx <= s.bx; ++tx)
            if (!fb->damage[ty * across + tx])
                return false;
    return true;
}

// A line along a row or a column wholly on the screen, as the walk draws it: the grid and the
// boxes' frames, unchanged, are drawn again inside the changed squares every pass, and this way a
// square is looked up once for the pixels it holds instead of pixel by pixel. False for any other line.
bool straightInto(const FrameBuffer* fb, uint8_t* buf, int x0, int y0, int x1, int y1, uint8_t red,
                  uint8_t green, uint8_t blue) {
    SegmentSquares s;
    const uint32_t bpp = fb->bytesPerPixel;
    if ((x0 != x1) == (y0 != y1) || (bpp != 2 && bpp != 4) || !segmentSquares(fb, x0, y0, x1, y1, &s))
        return false;
    uint8_t px[4] = {};
    putPixel(px, bpp, red, green, blue);
    const bool upright = x0 == x1;
    // The walk leaves out the buffer's last pixel (its bound is one pixel short).
    const int64_t limit = int64_t(fb->size) - bpp, step = upright ? fb->lineLength : bpp;
    const unsigned across = unsigned(tilesAcross(fb));
    const int first = upright ? std::min(y0, y1) : std::min(x0, x1),
              last = upright ? std::max(y0, y1) : std::max(x0, x1);
    const int x = std::min(x0, x1), y = std::min(y0, y1);
    for (int t = first / kFbTile; t * kFbTile <= last; ++t) {
        if (fb->clipped && !fb->damage[upright ? unsigned(t) * across + s.ax : s.ay * across + unsigned(t)])
            continue;
        const int from = std::max(first, t * kFbTile), to = std::min(last, t * kFbTile + kFbTile - 1);
        int64_t o = int64_t(upright ? from : y) * fb->lineLength + int64_t(upright ? x : from) * bpp;
        for (int i = from; i <= to; ++i, o += step)
            if (o < limit)
                memcpy(buf + o, px, bpp == 4 ? 4 : 2);
    }
    return true;
}

void lineInto(const FrameBuffer* fb, uint8_t* buf, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green,
              uint8_t blue) {
    if (straightInto(fb, buf, x0, y0, x1, y1, red, green, blue))
        return;
    if (fb->clipped && !segmentInDamage(fb, x0, y0, x1, y1))
        lineWalk<true>(fb, buf, x0, y0, x1, y1, red, green, blue);
    else
        lineWalk<false>(fb, buf, x0, y0, x1, y1, red, green, blue);
}

// Packed 3-byte pixels to the 32-bit form, n of them. The waterfall passes 58,000 through here
// every pass, which makes this the largest drawing cost of the spectrum screens.
void packedRowScalar(const uint8_t* src, uint8_t* p, int n) {
    // Two pixels are read as one 64-bit word and stored as one (every target is little-endian);
    // the word reaches into the next pixel, so the row's last is done alone.
    static_assert(std::endian::native == std::endian::little);
    int c = 0;
    for (; c + 3 <= n; c += 2, src += 6, p += 8) {
        uint64_t in;
        memcpy(&in, src, 8);
        const uint64_t out = (in & 0xFFFFFF) | ((in >> 24) & 0xFFFFFF) << 32;
        memcpy(p, &out, 8);
    }
    for (; c < n; ++c, src += 3, p += 4) {
        const uint32_t word = uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16;
        memcpy(p, &word, 4);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// One byte shuffle spreads four pixels, at two and a half times the speed of the word path; every
// PC of the last fifteen years has it, and the others take the word path.
__attribute__((target("ssse3"))) void packedRowShuffle(const uint8_t* src, uint8_t* p, int n) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    int c = 0;
    // A load takes 16 bytes for the 12 of four pixels: it stays within the row's input while six
    // pixels are left.
    for (; c + 6 <= n; c += 4, src += 12, p += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(in, spread));
    }
    packedRowScalar(src, p, n - c);
}

bool shuffleRows() {
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3;
}
#endif

void packedRow(const uint8_t* src, uint8_t* p, int n) {
#if defined(__x86_64__) || defined(__i386__)
    if (shuffleRows()) {
        packedRowShuffle(src, p, n);
        return;
    }
#endif
    packedRowScalar(src, p, n);
}

// The rows of a picture in the order it is drawn: packed 3-byte rows one after the other, or a
// ring's rows of the 32-bit form, the newest first.
struct VectRows {
    const uint8_t* packed;
    const FbRing* ring;
};

void vectInto(const FrameBuffer* fb, uint8_t* buf, int x0, int y0, int x1, int y1, const VectRows& rows,
              int topDown) {
    const int w = x1 - x0, h = y1 - y0;
    const auto packedRowOf = [&](int r) { return rows.packed + size_t(r) * size_t(w) * 3; };
    // The waterfall is drawn through here every pass: on the usual unpadded 32-bit screen the
    // rectangle is clipped once instead of testing every pixel.
    if (fb->bytesPerPixel == 4 && fb->lineLength == uint32_t(fb->width) * 4 &&
        uint64_t(fb->width) * uint64_t(fb->height) * 4 <= fb->size) {
        const int cFirst = std::max(0, -x0), cEnd = std::min(w, fb->width - x0);
        for (int r = 0; r < h && cFirst < cEnd; ++r) {
            const int y = topDown ? y0 + r : y1 - 1 - r;
            if (y < 0 || y >= fb->height)
                continue;
            uint8_t* p = buf + size_t(y) * fb->lineLength;
            if (rows.ring) {
                const uint32_t* src = fbRingRow(rows.ring, r);
                forWritableSpans(fb, y, x0 + cFirst, x0 + cEnd, [&](int a, int b) {
                    memcpy(p + size_t(a) * 4, src + (a - x0), size_t(b - a) * 4);
                });
            } else {
                const uint8_t* src = packedRowOf(r);
                forWritableSpans(fb, y, x0 + cFirst, x0 + cEnd, [&](int a, int b) {
                    packedRow(src + size_t(a - x0) * 3, p + size_t(a) * 4, b - a);
                });
            }
        }
        return;
    }
    for (int r = 0; r < h; ++r) {
        const int y = topDown ? y0 + r : y1 - 1 - r;
        const uint8_t* packed = rows.ring ? nullptr : packedRowOf(r);
        const uint32_t* words = rows.ring ? fbRingRow(rows.ring, r) : nullptr;
        for (int c = 0; c < w; ++c) {
            const int64_t o = onScreen(fb, x0 + c, y, 4);
            if (o < 0 || !fbMayWrite(fb, x0 + c, y, o))
                continue;
            uint8_t* p = buf + o;
            if (words) {
                memcpy(p, words + c, 4);
                continue;
            }
            p[0] = packed[3 * c];
            p[1] = packed[3 * c + 1];
            p[2] = packed[3 * c + 2];
            p[3] = 0;
        }
    }
}

// The primitives' recorded calls: arg holds the coordinates (after the primitive's own clipping)
// and, for a picture, whether it runs top-down; its pixels are the input bytes. Rows of the same
// span and colour, one under the other, are one call [x0, x1) x [y0, y1); a line that goes on from
// where the last one of its colour ended is one call whose input holds the further end points.
void drawHLine(FrameBuffer* fb, const FbCommand& c, const uint8_t*) {
    for (int y = c.arg[1]; y < c.arg[3]; ++y)
        forWritableSpans(fb, y, c.arg[0], c.arg[2],
                         [&](int a, int b) { hlineInto(fb, fb->back, a, y, b, c.red, c.green, c.blue); });
}
FbRect areaHLine(const FrameBuffer*, const FbCommand& c, const uint8_t*) {
    return {c.arg[0], c.arg[1], c.arg[2], c.arg[3]};
}

// Calls f(x0, y0, x1, y1) for every segment of a recorded line.
template <class F> void forSegments(const FbCommand& c, const uint8_t* data, F&& f) {
    f(c.arg[0], c.arg[1], c.arg[2], c.arg[3]);
    FbPoint from = {c.arg[2], c.arg[3]};
    for (uint32_t k = 0; k + sizeof(FbPoint) <= c.length; k += sizeof(FbPoint)) {
        FbPoint to;
        memcpy(&to, data + k, sizeof to);
        f(from.x, from.y, to.x, to.y);
        from = to;
    }
}

void drawLineCall(FrameBuffer* fb, const FbCommand& c, const uint8_t* data) {
    // A changed trace is drawn whole, a thousand short segments: the walk without the test of
    // each pixel is made inside the loop over them.
    if (!fb->clipped) {
        forSegments(c, data, [&](int x0, int y0, int x1, int y1) __attribute__((always_inline)) {
            lineWalk<false>(fb, fb->back, x0, y0, x1, y1, c.red, c.green, c.blue);
        });
        return;
    }
    forSegments(c, data, [&](int x0, int y0, int x1, int y1) {
        lineInto(fb, fb->back, x0, y0, x1, y1, c.red, c.green, c.blue);
    });
}
FbRect areaLine(const FrameBuffer* fb, const FbCommand& c, const uint8_t* data) {
    FbRect u = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    forSegments(c, data, [&](int x0, int y0, int x1, int y1) {
        const FbRect r = fbReach(fb, std::min(x0, x1), std::min(y0, y1), int64_t(std::max(x0, x1)) + 1,
                                 int64_t(std::max(y0, y1)) + 1);
        if (r.x0 < r.x1 && r.y0 < r.y1)
            u = {std::min(u.x0, r.x0), std::min(u.y0, r.y0), std::max(u.x1, r.x1), std::max(u.y1, r.y1)};
    });
    return u.x0 < u.x1 ? u : FbRect{0, 0, 0, 0};
}
void drawVectCall(FrameBuffer* fb, const FbCommand& c, const uint8_t* pixels) {
    vectInto(fb, fb->back, c.arg[0], c.arg[1], c.arg[2], c.arg[3], {pixels, nullptr}, c.arg[4]);
}

// What a ring's call records in place of its pixels. The generation changes with every change of
// the rows and is never given twice, so two calls with the same record draw the same pixels.
struct RingCall {
    uint64_t ring; // the FbRing's address
    uint64_t generation;
    int32_t newest;
    int32_t zero; // no padding, so that records compare byte for byte
};
void drawRingCall(FrameBuffer* fb, const FbCommand& c, const uint8_t* data) {
    RingCall call;
    memcpy(&call, data, sizeof call);
    const auto* ring = reinterpret_cast<const FbRing*>(uintptr_t(call.ring));
    vectInto(fb, fb->back, c.arg[0], c.arg[1], c.arg[2], c.arg[3], {nullptr, ring}, c.arg[4]);
}
FbRect areaVect(const FrameBuffer* fb, const FbCommand& c, const uint8_t*) {
    return fbReach(fb, c.arg[0], c.arg[1], c.arg[2], c.arg[3]);
}

// Every pixel of the rows is painted on the two depths the line primitives draw.
FbRect coverHLine(const FrameBuffer* fb, const FbCommand& c) {
    return fb->bytesPerPixel == 2 || fb->bytesPerPixel == 4 ? areaHLine(fb, c, nullptr) : FbRect{0, 0, 0, 0};
}
// Every pixel of the part on the screen is painted on a 32-bit screen.
FbRect coverVect(const FrameBuffer* fb, const FbCommand& c) {
    if (fb->bytesPerPixel != 4)
        return {0, 0, 0, 0};
    return {std::max(c.arg[0], 0), std::max(c.arg[1], 0), std::min(c.arg[2], fb->width),
            std::min(c.arg[3], fb->height)};
}

const FbDrawer kHLine = {drawHLine, areaHLine, coverHLine};
const FbDrawer kLine = {drawLineCall, areaLine, nullptr};
const FbDrawer kVect = {drawVectCall, areaVect, coverVect};
const FbDrawer kRing = {drawRingCall, areaVect, coverVect};

// A row joins the box of the same span and colour it continues. The boxes of a row of keys are
// filled a row of every key at a time, so a few boxes back are looked at too: the row then draws
// before calls recorded after that box, which is exact because they are rows that share no pixel
// with it.
constexpr int kJoinBack = 8;
bool joinBoxRow(FrameBuffer* fb, int xStart, int y, int xEnd, uint8_t red, uint8_t green, uint8_t blue) {
    if (!joining(fb))
        return false;
    const size_t n = fb->cur.size();
    for (size_t k = n; k > 0 && k + kJoinBack > n; --k) {
        FbCommand& c = fb->cur[k - 1];
        if (c.drawer != &kHLine)
            return false;
        if (c.arg[0] == xStart && c.arg[2] == xEnd && c.arg[3] == y && sameColour(c, red, green, blue)) {
            c.arg[3] = y + 1;
            return true;
        }
        if (c.arg[0] < xEnd && xStart < c.arg[2] && c.arg[1] <= y && y < c.arg[3])
            return false;
    }
    return false;
}

// A line joins the last call when that is a line of its colour ending where this one starts.
bool joinTrace(FrameBuffer* fb, int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue) {
    if (!joining(fb) || fb->curData.size() + sizeof(FbPoint) > fb->maxBytes)
        return false;
    FbCommand& c = fb->cur.back();
    if (c.drawer != &kLine || !sameColour(c, red, green, blue))
        return false;
    FbPoint end = {c.arg[2], c.arg[3]};
    if (c.length >= sizeof(FbPoint))
        memcpy(&end, fb->curData.data() + c.data + c.length - sizeof(FbPoint), sizeof end);
    if (end.x != x0 || end.y != y0)
        return false;
    const FbPoint to = {x1, y1};
    const size_t at = fb->curData.size();
    fb->curData.resize(at + sizeof to);
    memcpy(fb->curData.data() + at, &to, sizeof to);
    c.length += uint32_t(sizeof to);
    return true;
}

// A trace's squares column by column: per column of squares, the rows from the first to the last
// its segments reach. A trace has a thousand segments, each within a square or two, and its
// segments within one column follow each other, so these are the squares the segments reach one
// by one. False, with nothing kept, when a segment leaves the screen (it then reaches whole rows).
bool traceColumns(FrameBuffer* fb, FbCommand& c, const uint8_t* data) {
    const unsigned across = unsigned(tilesAcross(fb));
    thread_local std::vector<int16_t> first, last;
    first.assign(across, INT16_MAX);
    last.assign(across, -1);
    unsigned tx0 = UINT_MAX, tx1 = 0;
    bool onScreen = true;
    const auto reach = [&](unsigned tx, unsigned ty) {
        first[tx] = std::min(first[tx], int16_t(ty));
        last[tx] = std::max(last[tx], int16_t(ty));
    };
    // A segment within one column of squares reaches the rows of its two ends there, so each point
    // is taken once for its own square; only a segment that crosses into other columns reaches
    // more, the rows of both its ends in every column it passes.
    // The rows of the column the points are in are kept apart until they leave it: read from and
    // written back to the table for every point, they made a chain of loads waiting for stores.
    const unsigned width = unsigned(fb->width), height = unsigned(fb->height);
    unsigned px = 0, py = 0;
    unsigned rowMin = 0, rowMax = 0;
    const auto point = [&](int x, int y, bool isFirst) __attribute__((always_inline)) {
        // Negative coordinates turn into large ones, so one comparison each finds a point off the screen.
        if (!(unsigned(x) < width && unsigned(y) < height)) {
            onScreen = false;
            return;
        }
        const unsigned tx = unsigned(x) / kFbTile, ty = unsigned(y) / kFbTile;
        if (!isFirst && tx == px) {
            rowMin = std::min(rowMin, ty);
            rowMax = std::max(rowMax, ty);
        } else {
            if (!isFirst) {
                reach(px, rowMin);
                reach(px, rowMax);
                for (unsigned k = std::min(tx, px); k <= std::max(tx, px); ++k) {
                    reach(k, ty);
                    reach(k, py);
                }
            }
            rowMin = rowMax = ty;
            tx0 = std::min(tx0, tx);
            tx1 = std::max(tx1, tx + 1);
        }
        px = tx;
        py = ty;
    };
    point(c.arg[0], c.arg[1], true);
    point(c.arg[2], c.arg[3], false);
    for (uint32_t k = 0; onScreen && k + sizeof(FbPoint) <= c.length; k += sizeof(FbPoint)) {
        FbPoint to;
        memcpy(&to, data + k, sizeof to);
        point(to.x, to.y, false);
    }
    if (!onScreen)
        return false;
    reach(px, rowMin);
    reach(px, rowMax);
    int16_t ty0 = INT16_MAX, ty1 = 0;
    c.columns = uint32_t(fb->curColumns.size());
    for (unsigned tx = tx0; tx < tx1; ++tx) {
        fb->curColumns.push_back(first[tx]);
        fb->curColumns.push_back(int16_t(last[tx] + 1));
        ty0 = std::min(ty0, first[tx]);
        ty1 = std::max(ty1, int16_t(last[tx] + 1));
    }
    c.tiles = tx0 < tx1 ? FbTiles{int16_t(tx0), ty0, int16_t(tx1), ty1} : FbTiles{0, 0, 0, 0};
    return true;
}

// Compares this pass's calls with the last frame's at the same places and finds their areas.
// Done once the pass has recorded everything: until then a call may still be joined by one that
// continues it (the next row of a filled box, the next segment of a trace).
void settle(FrameBuffer* fb) {
    const size_t m = fb->pass == FbPass::changes ? fb->prev.size() : 0;
    for (size_t i = 0; i < fb->cur.size(); ++i) {
        FbCommand& c = fb->cur[i];
        const uint8_t* bytes = inputOf(fb->curData, c);
        const bool same = i < m && sameCall(c, bytes, fb->prev[i], inputOf(fb->prevData, fb->prev[i]));
        c.redraw = !same;
        c.columns = kFbNoColumns;
        if (same) {
            const FbCommand& p = fb->prev[i];
            c.tiles = p.tiles;
            if (p.columns != kFbNoColumns) {
                c.columns = uint32_t(fb->curColumns.size());
                const auto from = fb->prevColumns.begin() + p.columns;
                fb->curColumns.insert(fb->curColumns.end(), from, from + 2 * (p.tiles.tx1 - p.tiles.tx0));
            }
        } else if (c.drawer != &kLine || !traceColumns(fb, c, bytes)) {
            c.tiles = tilesOf(fb, c.drawer->area(fb, c, bytes));
        }
    }
}

// The squares a call reaches into: a trace's column by column as traceColumns found them, or
// segment by segment where it leaves the screen, since one that crosses the screen changes only
// where it moved.
void markCall(Damage& d, const FbCommand& c, const uint8_t* data, const std::vector<int16_t>& columns) {
    if (c.drawer != &kLine) {
        d.mark(c.tiles);
        return;
    }
    uint8_t* const squares = d.fb->damage.data();
    const size_t across = size_t(d.across);
    if (c.columns != kFbNoColumns) {
        const FbTiles& t = c.tiles;
        if (t.tx0 >= t.tx1)
            return;
        const int16_t* rows = columns.data() + c.columns;
        for (int tx = t.tx0; tx < t.tx1; ++tx, rows += 2)
            for (int ty = rows[0]; ty < rows[1]; ++ty)
                squares[size_t(ty) * across + size_t(tx)] = kDrawn;
        d.box = {std::min(d.box.tx0, t.tx0), std::min(d.box.ty0, t.ty0), std::max(d.box.tx1, t.tx1),
                 std::max(d.box.ty1, t.ty1)};
        d.any = true;
        return;
    }
    forSegments(c, data, [&](int x0, int y0, int x1, int y1) {
        const int xa = std::min(x0, x1), xb = std::max(x0, x1), ya = std::min(y0, y1), yb = std::max(y0, y1);
        d.mark(tilesOf(d.fb, fbReach(d.fb, xa, ya, int64_t(xb) + 1, int64_t(yb) + 1)));
    });
}

// Draws again, inside the squares the calls that differ from the last frame's reach into, every
// call reaching into them; false when the frame is unchanged. Exact because outside those squares
// every pixel is written by the same calls in the same order as in the last frame, and inside them
// the background is put back and every call that writes there is drawn again, in order.
bool drawChanges(FrameBuffer* fb, FbTiles* box) {
    const int across = tilesAcross(fb);
    fb->damage.assign(size_t(across) * size_t((fb->height + kFbTile - 1) / kFbTile), 0);
    Damage d{fb, across};
    const size_t n = fb->cur.size(), m = fb->prev.size();
    for (size_t i = 0; i < std::max(n, m); ++i) {
        if (i < n && i < m && !fb->cur[i].redraw)
            continue;
        if (i < n)
            markCall(d, fb->cur[i], inputOf(fb->curData, fb->cur[i]), fb->curColumns);
        if (i < m)
            markCall(d, fb->prev[i], inputOf(fb->prevData, fb->prev[i]), fb->prevColumns);
    }
    if (!d.any)
        return false;
    // A call that differs from the last frame's has had every square it reaches into marked above:
    // it is drawn without the test of each pixel.
    thread_local std::vector<uint8_t> differs;
    differs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        FbCommand& c = fb->cur[i];
        differs[i] = c.redraw;
        c.redraw = d.meets(c.tiles);
    }
    // The background is not put back where a call drawn again paints every pixel anyway.
    for (const FbCommand& c : fb->cur) {
        if (!c.redraw || !c.drawer->cover)
            continue;
        const FbRect r = c.drawer->cover(fb, c);
        if (r.x0 >= r.x1 || r.y0 >= r.y1)
            continue;
        // The squares wholly inside r; one cut by the screen's edge counts as far as the screen goes.
        const int tx0 = (r.x0 + kFbTile - 1) / kFbTile, ty0 = (r.y0 + kFbTile - 1) / kFbTile;
        const int tx1 = r.x1 == fb->width ? across : r.x1 / kFbTile;
        const int ty1 = r.y1 == fb->height ? (fb->height + kFbTile - 1) / kFbTile : r.y1 / kFbTile;
        for (int ty = ty0; ty < ty1; ++ty)
            for (int tx = tx0; tx < tx1; ++tx)
                if (uint8_t& mark = fb->damage[size_t(ty) * size_t(across) + size_t(tx)])
                    mark = kCovered;
    }
    forDamagedRows(fb, d.box, false,
                   [&](size_t o, size_t bytes) { memcpy(fb->back + o, fb->background + o, bytes); });
    for (size_t i = 0; i < n; ++i) {
        const FbCommand& c = fb->cur[i];
        fb->clipped = !differs[i];
        if (c.redraw)
            c.drawer->draw(fb, c, inputOf(fb->curData, c));
    }
    fb->clipped = false;
    *box = d.box;
    return true;
}

} // namespace

FrameBuffer* fbInit() {
    FrameBuffer* fb = fbInitWith(platformOps);
    if (fb)
        fb->shown = platFbShown;
    return fb;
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
    fb->curColumns.clear();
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
    if (fb->pass != FbPass::idle)
        settle(fb);
    bool changed = false;
    if (fb->pass == FbPass::changes) {
        FbTiles box{};
        if (drawChanges(fb, &box)) {
            forDamagedRows(fb, box, true, [&](size_t o, size_t n) {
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
    if (joinBoxRow(fb, xStart, y, xEnd, red, green, blue)) {
        if (fb->pass == FbPass::whole)
            hlineInto(fb, fb->back, xStart, y, xEnd, red, green, blue);
        return;
    }
    const FbCommand c = {&kHLine, {xStart, y, xEnd, y + 1, 0}, red, green, blue, 0, 0, {}, false};
    if (fbRecord(fb, c, nullptr))
        hlineInto(fb, fb->back, xStart, y, xEnd, red, green, blue);
}

void DrawFilledRect(int x0, int y0, int x1, int y1, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
                    int toBackground) {
    const uint32_t bpp = fb->bytesPerPixel;
    if (bpp != 2 && bpp != 4)
        return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, fb->width);
    y0 = std::max(y0, 0);
    y1 = std::min(y1, fb->height);
    if (x1 <= x0 || y1 <= y0)
        return;
    FbGuard g(fb);
    if (toBackground) {
        uint8_t* buf = fbTarget(fb, 1, x0, y0, x1, y1);
        for (int y = y0; y < y1; ++y)
            hlineInto(fb, buf, x0, y, x1, red, green, blue);
        return;
    }
    const FbCommand c = {&kHLine, {x0, y0, x1, y1, 0}, red, green, blue, 0, 0, {}, false};
    if (fbRecord(fb, c, nullptr))
        drawHLine(fb, c, nullptr);
}

void DrawPolyline(const FbPoint* points, int n, uint8_t red, uint8_t green, uint8_t blue, FrameBuffer* fb,
                  int toBackground) {
    const uint32_t bpp = fb->bytesPerPixel;
    if ((bpp != 2 && bpp != 4) || n < 2)
        return;
    FbGuard g(fb);
    if (toBackground) {
        uint8_t* buf = fbTarget(fb, 1, 0, 0, 0, 0);
        for (int i = 1; i < n; ++i)
            lineInto(fb, buf, points[i - 1].x, points[i - 1].y, points[i].x, points[i].y, red, green, blue);
        return;
    }
    // The points after the first segment are the call's input, as a trace's joined segments keep them.
    const size_t further = size_t(n - 2) * sizeof(FbPoint);
    const FbCommand c = {&kLine, {points[0].x, points[0].y, points[1].x, points[1].y, 0}, red, green, blue,
                         uint32_t(std::min<size_t>(further, UINT32_MAX)), 0, {}, false};
    if (fbRecord(fb, c, points + 2))
        drawLineCall(fb, c, reinterpret_cast<const uint8_t*>(points + 2));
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
    if (joinTrace(fb, x0, y0, x1, y1, red, green, blue)) {
        if (fb->pass == FbPass::whole)
            lineInto(fb, fb->back, x0, y0, x1, y1, red, green, blue);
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
    const VectRows rows = {pixels, nullptr};
    if (toBackground) {
        vectInto(fb, fbTarget(fb, 1, x0, y0, x1, y1), x0, y0, x1, y1, rows, topDown);
        return;
    }
    // A picture too large for the record is drawn at once (the pass then copies whole).
    const uint64_t bytes = uint64_t(uint32_t(x1 - x0)) * uint64_t(uint32_t(y1 - y0)) * 3;
    const FbCommand c = {
        &kVect, {x0, y0, x1, y1, topDown}, 0, 0, 0, uint32_t(std::min<uint64_t>(bytes, UINT32_MAX)), 0, {},
        false};
    if (fbRecord(fb, c, pixels))
        vectInto(fb, fb->back, x0, y0, x1, y1, rows, topDown);
}

bool fbRingReset(FbRing* ring, int width, int rows) {
    free(ring->pixels);
    const size_t n = width > 0 && rows > 0 ? size_t(width) * size_t(rows) : 0;
    ring->pixels = n ? static_cast<uint32_t*>(calloc(n, sizeof(uint32_t))) : nullptr;
    ring->width = ring->pixels ? width : 0;
    ring->rows = ring->pixels ? rows : 0;
    ring->newest = 0;
    ring->generation = ringGeneration();
    return ring->pixels != nullptr;
}

uint32_t* fbRingRow(const FbRing* ring, int age) {
    const int row = (ring->newest + ring->rows - age) % ring->rows;
    return ring->pixels + size_t(row) * size_t(ring->width);
}

uint32_t* fbRingPush(FbRing* ring) {
    ring->newest = (ring->newest + 1) % ring->rows;
    ring->generation = ringGeneration();
    return fbRingRow(ring, 0);
}

void DrawRing(int x0, int y0, const FbRing* ring, FrameBuffer* fb, int topDown) {
    if (!ring->pixels)
        return;
    FbGuard g(fb);
    const RingCall call = {uint64_t(reinterpret_cast<uintptr_t>(ring)), ring->generation, ring->newest, 0};
    const FbCommand c = {
        &kRing, {x0, y0, x0 + ring->width, y0 + ring->rows, topDown}, 0, 0, 0, sizeof call, 0, {}, false};
    if (fbRecord(fb, c, &call))
        vectInto(fb, fb->back, c.arg[0], c.arg[1], c.arg[2], c.arg[3], {nullptr, ring}, topDown);
}

void fbPackRow(const uint8_t* src, uint8_t* dst, int n, FbRowPath path) {
    if (path == FbRowPath::words)
        packedRowScalar(src, dst, n);
    else
        packedRow(src, dst, n);
}
