/*
 * Tests the drawing primitives and the framebuffer set-up by comparing the bytes they leave in
 * memory. Drawing tests build a MemFb, draw into its back or background buffer, and then compare
 * pixel sets, single bytes or whole buffers, often against a second buffer filled by a simpler or
 * slower route. The guard zones around each buffer catch writes that run outside it. Frames travel
 * from background to back with fbSetBack and from back to screen with fbRealize, both under a lock
 * that may be nested. The fbInit tests use either a test root or FakeDevice, whose static state
 * must be reset before each use.
 */
#include "display/framebuffer.h"

#include "display/display_fixtures.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

namespace {

using Points = std::set<std::pair<int, int>>;

// The pixels of a 32-bit buffer that are not zero.
Points setPixels(const MemFb& m, const uint8_t* buf) {
    // The set sorts by x first and then by y, so for pixels of a single row begin() is the
    // leftmost and rbegin() the rightmost.
    Points out;
    for (int y = 0; y < m.fb.height; ++y)
        for (int x = 0; x < m.fb.width; ++x) {
            // The step of four bytes is fixed, so this helper suits 32-bit buffers alone; the
            // 16-bit tests compare raw bytes instead.
            const uint8_t* p = buf + size_t(y) * m.fb.lineLength + size_t(x) * 4;
            if (p[0] || p[1] || p[2] || p[3])
                out.insert({x, y});
        }
    return out;
}

TEST(DrawLine, WalksFromTheFirstPointWithBothEndsIncluded) {
    struct Case {
        const char* legend;
        int x0, y0, x1, y1;
        Points expected;
    };
    // Where the ideal line passes exactly between two pixels, the one farther from the start point
    // is taken. From (0,0) to (10,3) the line is at y = 1.5 when x = 5: walked from the left this
    // gives 2, walked from the right it gives 1. The steep cases show the same at y = 5, with x
    // and y exchanged.
    const Case cases[] = {
        {"shallow, left to right",
         0,
         0,
         10,
         3,
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 3}, {10, 3}}},
        {"the same line walked backwards rounds (5,1) instead of (5,2)",
         10,
         3,
         0,
         0,
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}, {8, 2}, {9, 3}, {10, 3}}},
        {"diagonal", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {"steep, x and y exchanged for the walk",
         0,
         0,
         3,
         10,
         {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}, {3, 9}, {3, 10}}},
        {"steep with negative slope",
         3,
         0,
         0,
         10,
         {{3, 0}, {3, 1}, {2, 2}, {2, 3}, {2, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {0, 9}, {0, 10}}},
        {"shallow upwards",
         20,
         13,
         30,
         10,
         {{20, 13},
          {21, 13},
          {22, 12},
          {23, 12},
          {24, 12},
          {25, 11},
          {26, 11},
          {27, 11},
          {28, 11},
          {29, 10},
          {30, 10}}},
        {"vertical", 7, 5, 7, 1, {{7, 5}, {7, 4}, {7, 3}, {7, 2}, {7, 1}}},
        {"horizontal", 9, 2, 5, 2, {{9, 2}, {8, 2}, {7, 2}, {6, 2}, {5, 2}}},
        {"coinciding end points draw nothing", 4, 4, 4, 4, {}},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, so that pixels of an earlier line cannot count towards
        // this one.
        MemFb m;
        DrawLine(c.x0, c.y0, c.x1, c.y1, 10, 20, 30, &m.fb, 0);
        EXPECT_EQ(setPixels(m, m.fb.back), c.expected) << c.legend;
        for (const auto& [x, y] : c.expected) {
            const uint8_t* p = m.at(m.fb.back, x, y);
            // Three different colour values reveal a swapped channel: red 10, green 20, blue 30
            // must lie in memory as 30, 20, 10, followed by a zero byte.
            EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2], p[3]}), (std::vector<uint8_t>{30, 20, 10, 0}))
                << c.legend;
        }
    }
}

// Lines of every direction are continuous along their major axis and stay within half a pixel
// of the ideal line.
TEST(DrawLine, EveryOctantFollowsTheIdealLine) {
    const int cx = 100, cy = 100;
    const std::pair<int, int> ends[] = {{37, 11},  {11, 37},  {-11, 37}, {-37, 11}, {-37, -11}, {-11, -37},
                                        {11, -37}, {37, -11}, {25, 25},  {-25, 25}, {0, -30},   {-30, 0}};
    for (const auto& [dx, dy] : ends) {
        MemFb m;
        DrawLine(cx, cy, cx + dx, cy + dy, 255, 255, 255, &m.fb, 0);
        const Points got = setPixels(m, m.fb.back);
        const bool steep = std::abs(dy) > std::abs(dx);
        const int major = steep ? std::abs(dy) : std::abs(dx);
        // Both ends count, so the line to (37,11) has 38 pixels. Together with the equal number of
        // distinct major coordinates checked below, this means one pixel for each step, with no
        // gap and no doubled step.
        EXPECT_EQ(got.size(), size_t(major + 1)) << dx << "," << dy;
        EXPECT_TRUE(got.count({cx, cy}) && got.count({cx + dx, cy + dy})) << dx << "," << dy;
        std::set<int> majors;
        for (const auto& [x, y] : got) {
            majors.insert(steep ? y : x);
            // The divisor is the longer of the two extents, which is never zero here because no
            // entry in the table is (0,0). For (0,-30) the line counts as steep and dy is used;
            // for (-30,0) it is dx.
            const double t = steep ? double(y - cy) / dy : double(x - cx) / dx;
            const double ideal = steep ? cx + t * dx : cy + t * dy;
            // The small allowance absorbs floating-point rounding in t and ideal, not a real
            // deviation of the line.
            EXPECT_LE(std::fabs((steep ? x : y) - ideal), 0.5 + 1e-9)
                << dx << "," << dy << " at " << x << "," << y;
        }
        EXPECT_EQ(majors.size(), size_t(major + 1)) << "one pixel per step " << dx << "," << dy;
    }
}

TEST(DrawLine, OnlyTheBufferBoundIsChecked) {
    MemFb m;
    // Running off the top and the bottom: the pixels outside the buffer are skipped.
    DrawLine(5, -10, 5, 3, 1, 1, 1, &m.fb, 0);
    // Of the rows 470 to 600 only 470 to 479 exist, so ten pixels of this line remain.
    DrawLine(9, 470, 9, 600, 1, 1, 1, &m.fb, 0);
    Points expected;
    for (int y = 0; y <= 3; ++y)
        expected.insert({5, y});
    for (int y = 470; y < 480; ++y)
        expected.insert({9, y});
    EXPECT_EQ(setPixels(m, m.fb.back), expected);
    // Each guard is 4096 bytes, longer than one row of 3200, so a pixel written in row -1 or row
    // 480 would change a guard byte.
    EXPECT_TRUE(m.guardsIntact());

    // The last pixel of the buffer is never drawn; the one before it is.
    MemFb last;
    // The pixel (799,479) starts at byte 479 * 3200 + 799 * 4 = 1535996, and its four bytes end
    // exactly at the buffer size of 1536000. The line has to stop showing at x = 798.
    DrawLine(795, 479, 799, 479, 1, 1, 1, &last.fb, 0);
    EXPECT_EQ(setPixels(last, last.fb.back), (Points{{795, 479}, {796, 479}, {797, 479}, {798, 479}}));

    // Past the right edge a point lands at the start of the next row.
    MemFb wrap;
    // No check is made against the width: byte 10 * 3200 + 803 * 4 is the same as 11 * 3200 + 3 *
    // 4, which is pixel (3,11).
    DrawLine(803, 10, 805, 10, 1, 1, 1, &wrap.fb, 0);
    EXPECT_EQ(setPixels(wrap, wrap.fb.back), (Points{{3, 11}, {4, 11}, {5, 11}}));
}

TEST(Primitives, ToBackgroundChoosesTheBuffer) {
    MemFb m;
    DrawLine(0, 0, 3, 0, 255, 0, 0, &m.fb, 1);
    DrawHorizontalLine(0, 1, 3, 255, 0, 0, &m.fb, 1);
    const uint8_t px[3] = {1, 2, 3};
    // DrawVect takes the buffer choice before the source pointer; the final 1 is the row order and
    // has no say in which buffer is written.
    DrawVect(0, 2, 1, 3, &m.fb, 1, px, 1);
    EXPECT_TRUE(setPixels(m, m.fb.back).empty());
    // DrawLine includes its end and gives 4 pixels for 0 to 3, DrawHorizontalLine leaves its end
    // out and gives 3, and the 1 by 1 block adds one.
    EXPECT_EQ(setPixels(m, m.fb.background).size(), 4u + 3u + 1u);
}

TEST(DrawHorizontalLine, EndIsExcludedAndTheScreenClips) {
    struct Case {
        const char* legend;
        int xStart, y, xEnd;
        size_t count;
        int first, last;
    };
    // The range is half open, so 10 to 20 covers x = 10 to 19. Clipping works on real screen
    // columns: -5 to 900 shrinks to 0 to 799 and does not wrap into the next row as DrawLine does.
    // The last row is drawn up to and including (799,479).
    const Case cases[] = {
        {"xEnd = xStart draws nothing", 10, 5, 10, 0, 0, 0},
        {"xEnd before xStart draws nothing", 10, 5, 4, 0, 0, 0},
        {"one pixel", 10, 5, 11, 1, 10, 10},
        {"a run", 10, 5, 20, 10, 10, 19},
        {"clipped at both edges", -5, 5, 900, 800, 0, 799},
        {"the last row", 0, 479, 800, 800, 0, 799},
        {"row above the screen", 0, -1, 800, 0, 0, 0},
        {"row below the screen", 0, 480, 800, 0, 0, 0},
    };
    for (const auto& c : cases) {
        MemFb m;
        DrawHorizontalLine(c.xStart, c.y, c.xEnd, 9, 8, 7, &m.fb, 0);
        const Points got = setPixels(m, m.fb.back);
        EXPECT_EQ(got.size(), c.count) << c.legend;
        EXPECT_TRUE(m.guardsIntact()) << c.legend;
        // An empty set has no first or last element, so the position checks run only where pixels
        // are expected.
        if (c.count) {
            EXPECT_EQ(*got.begin(), std::make_pair(c.first, c.y)) << c.legend;
            EXPECT_EQ(*got.rbegin(), std::make_pair(c.last, c.y)) << c.legend;
            const uint8_t* p = m.at(m.fb.back, c.first, c.y);
            EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2], p[3]}), (std::vector<uint8_t>{7, 8, 9, 0}))
                << c.legend;
        }
    }
}

// The one-call forms draw what their row and segment loops draw, to either buffer, at both depths.
TEST(Primitives, RectanglesAndPolylinesDrawWhatTheirLoopsDraw) {
    struct Rect {
        const char* legend;
        int x0, y0, x1, y1;
    };
    // The empty and the upside-down rectangle must draw nothing, since their loops do not either:
    // for y from 30 to 20 the row loop never starts, and with equal x values each row has no
    // length.
    const Rect rects[] = {
        {"inside", 10, 20, 40, 35},        {"clipped on every side", -5, -7, 900, 600},
        {"one row", 3, 479, 9, 480},       {"empty", 10, 20, 10, 30},
        {"upside down", 10, 30, 40, 20},   {"off the screen", 820, 10, 900, 20},
    };
    struct Trace {
        const char* legend;
        std::vector<FbPoint> points;
    };
    // The expected picture comes from DrawLine itself, so DrawPolyline has to share its habits: a
    // repeated point adds nothing, a point past the right edge lands in the next row, and a single
    // point has no segment at all.
    const Trace traces[] = {
        {"steps with repeated points", {{10, 10}, {10, 10}, {11, 14}, {11, 14}, {12, 9}, {30, 9}}},
        {"off the bottom and past the right edge", {{790, 470}, {805, 490}, {803, 10}}},
        {"a single point", {{5, 5}}},
        {"all one point", {{5, 5}, {5, 5}, {5, 5}}},
    };
    for (uint32_t bpp : {4u, 2u})
        for (int toBackground : {0, 1}) {
            // Copies out only the buffer that was drawn to, so the comparison covers each byte of
            // it and works at both depths.
            auto buffer = [&](MemFb& m) { return toBackground ? m.background() : m.back(); };
            for (const Rect& r : rects) {
                MemFb one(800, 480, bpp), rows(800, 480, bpp);
                DrawFilledRect(r.x0, r.y0, r.x1, r.y1, 9, 8, 7, &one.fb, toBackground);
                for (int y = r.y0; y < r.y1; ++y)
                    DrawHorizontalLine(r.x0, y, r.x1, 9, 8, 7, &rows.fb, toBackground);
                EXPECT_EQ(buffer(one), buffer(rows)) << r.legend << ", " << bpp << " bytes";
            }
            for (const Trace& t : traces) {
                MemFb one(800, 480, bpp), segments(800, 480, bpp);
                DrawPolyline(t.points.data(), int(t.points.size()), 9, 8, 7, &one.fb, toBackground);
                // Starts at 1 because each segment joins a point to the one before it; a trace of
                // one point never enters the loop.
                for (size_t i = 1; i < t.points.size(); ++i)
                    DrawLine(t.points[i - 1].x, t.points[i - 1].y, t.points[i].x, t.points[i].y, 9, 8, 7,
                             &segments.fb, toBackground);
                EXPECT_EQ(buffer(one), buffer(segments)) << t.legend << ", " << bpp << " bytes";
                EXPECT_TRUE(one.guardsIntact()) << t.legend;
            }
        }
}

TEST(Primitives, SixteenBitForm) {
    struct Case {
        uint8_t r, g, b, byte0, byte1;
    };
    // Five bits of red, six of green and five of blue make a 16-bit value stored low byte first.
    // For 0x12, 0x34, 0x56 these are 2, 13 and 10, so the value is 2 * 2048 + 13 * 32 + 10 =
    // 0x11AA and the bytes are 0xAA, 0x11.
    const Case cases[] = {
        {255, 0, 0, 0x00, 0xF8}, {255, 255, 255, 0xFF, 0xFF},    {0, 255, 0, 0xE0, 0x07},
        {0, 0, 255, 0x1F, 0x00}, {0x12, 0x34, 0x56, 0xAA, 0x11},
    };
    for (const auto& c : cases) {
        MemFb m(800, 480, 2);
        // The filling differs from zero, so a colour byte that should be 0x00 shows that it was
        // really written.
        m.fill(0x33);
        DrawLine(2, 1, 4, 1, c.r, c.g, c.b, &m.fb, 0);
        // The end is 5 here and 4 in the DrawLine call above, because one leaves its end out and
        // the other includes it; both cover x = 2 to 4.
        DrawHorizontalLine(2, 2, 5, c.r, c.g, c.b, &m.fb, 0);
        for (int y : {1, 2})
            for (int x = 2; x <= 4; ++x) {
                const uint8_t* p = m.at(m.fb.back, x, y);
                EXPECT_EQ(p[0], c.byte0) << int(c.r) << "," << int(c.g) << "," << int(c.b);
                EXPECT_EQ(p[1], c.byte1);
            }
        // Neighbours keep their bytes: a pixel is two bytes wide.
        EXPECT_EQ(m.at(m.fb.back, 1, 1)[1], 0x33);
        EXPECT_EQ(m.at(m.fb.back, 5, 1)[0], 0x33);
        EXPECT_EQ(m.at(m.fb.back, 5, 2)[0], 0x33);
    }
}

// fbInit accepts screens of these depths, so the line functions can be handed one and must leave
// its buffer as it was instead of writing pixels of the wrong width.
TEST(Primitives, LinesDrawNothingAtOneOrThreeBytesPerPixel) {
    for (uint32_t bpp : {1u, 3u}) {
        MemFb m(100, 50, bpp);
        DrawLine(0, 0, 20, 5, 255, 255, 255, &m.fb, 0);
        DrawHorizontalLine(0, 10, 50, 255, 255, 255, &m.fb, 0);
        EXPECT_EQ(m.back(), std::vector<uint8_t>(m.fb.size, 0)) << bpp;
    }
}

TEST(DrawVect, FillsTheRectangleInEitherRowOrder) {
    // 3 x 2 pixels, each byte distinct so a misplaced byte shows.
    uint8_t src[18];
    for (int i = 0; i < 18; ++i)
        src[i] = uint8_t(i + 1);
    auto pixel = [](const MemFb& m, int x, int y) {
        const uint8_t* p = m.at(m.fb.back, x, y);
        return std::vector<uint8_t>{p[0], p[1], p[2], p[3]};
    };
    for (int topDown : {1, 0}) {
        // Reversed corners must give the same picture as ordered ones: only topDown decides which
        // source row comes first, not the order of the y values.
        for (bool reversed : {false, true}) {
            MemFb m;
            m.fill(0xEE);
            if (reversed)
                DrawVect(13, 22, 10, 20, &m.fb, 0, src, topDown);
            else
                DrawVect(10, 20, 13, 22, &m.fb, 0, src, topDown);
            // Source bytes 1 to 9 are the first row and 10 to 18 the second. With topDown set the
            // first row goes to y = 20, otherwise to y = 21. The three bytes keep their order and
            // the fourth becomes zero in place of the 0xEE filling.
            const int firstRow = topDown ? 20 : 21, secondRow = topDown ? 21 : 20;
            EXPECT_EQ(pixel(m, 10, firstRow), (std::vector<uint8_t>{1, 2, 3, 0}));
            EXPECT_EQ(pixel(m, 12, firstRow), (std::vector<uint8_t>{7, 8, 9, 0}));
            EXPECT_EQ(pixel(m, 10, secondRow), (std::vector<uint8_t>{10, 11, 12, 0}));
            EXPECT_EQ(pixel(m, 12, secondRow), (std::vector<uint8_t>{16, 17, 18, 0}));
            // x1 and y1 are outside the rectangle.
            EXPECT_EQ(pixel(m, 13, 20), (std::vector<uint8_t>(4, 0xEE)));
            EXPECT_EQ(pixel(m, 10, 22), (std::vector<uint8_t>(4, 0xEE)));
            EXPECT_EQ(pixel(m, 9, 20), (std::vector<uint8_t>(4, 0xEE)));
            EXPECT_EQ(pixel(m, 10, 19), (std::vector<uint8_t>(4, 0xEE)));
        }
    }
}

TEST(DrawVect, ClipsAtTheScreenEdges) {
    // A block hanging over the bottom-right corner: only its on-screen part is written, taken
    // from the right place of the source.
    std::vector<uint8_t> src(4 * 3 * 3);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint8_t(i + 1);
    MemFb m;
    // Clipping must not change the source stride. The block is 4 pixels wide, so screen pixel
    // (799,479) is source column 1 of row 1, at byte 1 * 12 + 1 * 3 = 15, which holds the values
    // 16, 17, 18.
    DrawVect(798, 478, 802, 481, &m.fb, 0, src.data(), 1);
    EXPECT_TRUE(m.guardsIntact());
    EXPECT_EQ(setPixels(m, m.fb.back), (Points{{798, 478}, {799, 478}, {798, 479}, {799, 479}}));
    const uint8_t* p = m.at(m.fb.back, 799, 479);
    EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2]}), (std::vector<uint8_t>{16, 17, 18}));

    MemFb top;
    // Here the block is 3 by 2 and only its column 2 of row 1 is on the screen. With a row of 9
    // bytes that is byte 9 + 6 = 15, so the same three values are expected again.
    DrawVect(-2, -1, 1, 1, &top.fb, 0, src.data(), 1);
    EXPECT_TRUE(top.guardsIntact());
    EXPECT_EQ(setPixels(top, top.fb.back), (Points{{0, 0}}));
    p = top.at(top.fb.back, 0, 0);
    EXPECT_EQ((std::vector<uint8_t>{p[0], p[1], p[2]}), (std::vector<uint8_t>{16, 17, 18}));
}

// The unpadded 32-bit screen clips the whole rectangle at once; a buffer one pixel short of
// the screen takes the per-pixel path instead. Apart from that last pixel both must agree.
TEST(DrawVect, RectangleClippingMatchesThePerPixelPath) {
    struct Case {
        const char* legend;
        int x0, y0, x1, y1;
    };
    const Case cases[] = {
        {"inside", 100, 50, 137, 61},
        {"over the left edge", -20, 30, 15, 40},
        {"over the right edge", 780, 30, 830, 40},
        {"over the top", 300, -7, 320, 5},
        {"over the bottom", 300, 470, 320, 490},
        {"larger than the screen", -3, -2, 805, 484},
        {"wholly left", -50, 10, -10, 20},
        {"wholly right", 800, 10, 850, 20},
        {"wholly above", 10, -30, 40, 0},
        {"wholly below", 10, 480, 40, 500},
        {"corners reversed", 830, 490, 790, 470},
    };
    for (const auto& c : cases)
        for (int topDown : {1, 0}) {
            // The absolute differences are needed because one case has its corners reversed;
            // without them the size would come from negative numbers.
            const size_t n = size_t(std::abs(c.x1 - c.x0)) * size_t(std::abs(c.y1 - c.y0)) * 3;
            std::vector<uint8_t> src(n);
            for (size_t i = 0; i < n; ++i)
                src[i] = uint8_t(i * 31 + 7);
            MemFb fast, slow;
            fast.fill(0x5C);
            slow.fill(0x5C);
            // Only the stated size shrinks, after the filling; the memory behind it stays whole.
            // This is what sends DrawVect down the per-pixel path, and the comparison below stops
            // at this shorter size to leave out the last pixel.
            slow.fb.size -= 4;
            DrawVect(c.x0, c.y0, c.x1, c.y1, &fast.fb, 0, src.data(), topDown);
            DrawVect(c.x0, c.y0, c.x1, c.y1, &slow.fb, 0, src.data(), topDown);
            EXPECT_EQ(0, memcmp(fast.fb.back, slow.fb.back, slow.fb.size))
                << c.legend << " topDown " << topDown;
            EXPECT_TRUE(fast.guardsIntact() && slow.guardsIntact()) << c.legend;
        }
}

// A ring is drawn as DrawVect draws the same lines packed, the newest first, after it has come
// round more than once: on the 32-bit screen, on one that takes the per-pixel path and on a 16-bit
// one, inside and over every edge.
TEST(DrawRing, DrawsWhatDrawVectDrawsOfTheLinesNewestFirst) {
    constexpr int kWidth = 37, kRows = 9;
    FbRing ring;
    ASSERT_TRUE(fbRingReset(&ring, kWidth, kRows));
    std::vector<std::vector<uint8_t>> lines; // packed, oldest first
    for (int line = 0; line < 2 * kRows + 4; ++line) {
        // fbRingPush hands back the row for the new line, and the caller fills in all its pixels,
        // blue in the lowest byte and the top byte zero. The packed copy holds the same colours in
        // the order DrawVect reads.
        uint32_t* row = fbRingPush(&ring);
        std::vector<uint8_t> packed;
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t b = uint8_t(line * 29 + x), g = uint8_t(x * 7 + 3), r = uint8_t(line + 100);
            row[x] = uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16;
            packed.insert(packed.end(), {b, g, r});
        }
        lines.push_back(packed);
    }
    std::vector<uint8_t> newestFirst;
    for (int age = 0; age < kRows; ++age)
        newestFirst.insert(newestFirst.end(), lines[lines.size() - 1 - size_t(age)].begin(),
                           lines[lines.size() - 1 - size_t(age)].end());
    const struct {
        const char* legend;
        int x, y;
    } places[] = {{"inside", 100, 50}, {"over the left edge", -20, 30}, {"over the right edge", 780, 30},
                  {"over the top", 300, -4}, {"over the bottom", 300, 475}};
    for (const uint32_t bpp : {4u, 2u})
        for (const bool perPixel : {false, true})
            for (const auto& at : places)
                for (int topDown : {1, 0}) {
                    SCOPED_TRACE(std::string(at.legend) + " bpp " + std::to_string(bpp) +
                                 (perPixel ? " per pixel" : "") + " topDown " + std::to_string(topDown));
                    MemFb ringFb(800, 480, bpp), vectFb(800, 480, bpp);
                    ringFb.fill(0x5C);
                    vectFb.fill(0x5C);
                    // Shortened after filling and by the same amount in both, so back() returns
                    // equally long copies and the bytes cut off take no part in the comparison.
                    if (perPixel) {
                        ringFb.fb.size -= 4;
                        vectFb.fb.size -= 4;
                    }
                    DrawRing(at.x, at.y, &ring, &ringFb.fb, topDown);
                    DrawVect(at.x, at.y, at.x + kWidth, at.y + kRows, &vectFb.fb, 0, newestFirst.data(),
                             topDown);
                    EXPECT_EQ(ringFb.back(), vectFb.back());
                    EXPECT_TRUE(ringFb.guardsIntact());
                }
    // A ring without width or height is refused, and its pixel pointer must then be null. DrawRing
    // still has to accept such a ring, as the check after this one shows.
    EXPECT_FALSE(fbRingReset(&ring, 0, 0));
    EXPECT_EQ(ring.pixels, nullptr);
    MemFb untouched;
    untouched.fill(0x5C);
    DrawRing(10, 10, &ring, &untouched.fb, 1);
    EXPECT_EQ(untouched.back(), std::vector<uint8_t>(untouched.fb.size, 0x5C))
        << "an empty ring draws nothing";
}

// Both ways of spreading a row must give each pixel its three bytes and a zero, for every length
// around the widths the fast way handles at once, without reading past the row's input (the
// sanitizer build sees an over-read of the exactly sized input).
TEST(DrawVect, PackedRowsAgreeWithTheByteLayout) {
    for (const FbRowPath path : {FbRowPath::best, FbRowPath::words})
        for (int n = 0; n <= 41; ++n) {
            std::vector<uint8_t> src(size_t(n) * 3);
            for (size_t i = 0; i < src.size(); ++i)
                src[i] = uint8_t(i * 37 + 11);
            // Both start as 0xEE, since got is copied before want receives its pixels. The 8 bytes
            // past the row stay 0xEE in want, so a write beyond the n pixels is noticed too; for n
            // = 0 nothing at all may change.
            std::vector<uint8_t> want(size_t(n) * 4 + 8, 0xEE), got(want);
            for (int k = 0; k < n; ++k) {
                memcpy(&want[size_t(k) * 4], &src[size_t(k) * 3], 3);
                want[size_t(k) * 4 + 3] = 0;
            }
            fbPackRow(src.data(), got.data(), n, path);
            EXPECT_EQ(want, got) << "n " << n << (path == FbRowPath::words ? " words" : " best");
        }
}

TEST(Framebuffer, SetBackAndRealizeCopyWholeFrames) {
    MemFb m;
    // The background is written directly, without a primitive. MemFb's constructor has already
    // called fbTouchAll through fill, which makes the next pass start from whole frames.
    for (uint32_t i = 0; i < m.fb.size; ++i)
        m.fb.background[i] = uint8_t(i * 7 + 3);
    fbSetBack(&m.fb);
    EXPECT_EQ(0, memcmp(m.fb.back, m.fb.background, m.fb.size));
    DrawHorizontalLine(0, 0, 800, 1, 2, 3, &m.fb, 0);
    fbRealize(&m.fb);
    EXPECT_EQ(0, memcmp(m.fb.screen, m.fb.back, m.fb.size));
    // The line was drawn on the back buffer after the copy, so the screen must show it while the
    // background does not.
    EXPECT_NE(0, memcmp(m.fb.screen, m.fb.background, m.fb.size));
    EXPECT_TRUE(m.guardsIntact());
}

TEST(Framebuffer, LockKeepsOtherThreadsOutAndNests) {
    MemFb m;
    std::atomic<bool> realized{false};
    // Declared outside the block because it can be joined only after both guards are gone: a join
    // inside would wait for fbRealize, which itself waits for the lock.
    std::thread other;
    {
        FbGuard outer(&m.fb);
        FbGuard inner(&m.fb);
        fbSetBack(&m.fb); // the primitives take the lock too, so it must nest
        other = std::thread([&] {
            fbRealize(&m.fb);
            realized = true;
        });
        // Gives the other thread time to reach the lock. If it starts late the flag is still
        // false, so a slow machine cannot make this check fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(realized.load()) << "fbRealize ran while another thread held the lock";
    }
    other.join();
    EXPECT_TRUE(realized.load());
}

// --- fbInit ------------------------------------------------------------------------------------

TEST(FbInit, HostScreenIsMappedAndShown) {
    TempRoot root;
    FrameBuffer* fb = fbInit();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->width, 800);
    EXPECT_EQ(fb->height, 480);
    EXPECT_EQ(fb->bytesPerPixel, 4u);
    EXPECT_EQ(fb->lineLength, 3200u);
    EXPECT_EQ(fb->size, 1536000u);

    // Gives the frame a known content, so that the neighbouring pixel can be expected to be zero
    // after the copy.
    memset(fb->background, 0, fb->size);
    fbSetBack(fb);
    DrawHorizontalLine(10, 2, 11, 0x11, 0x22, 0x33, fb, 0);
    fbRealize(fb);
    const std::string screen = root.read("/dev/fb0");
    ASSERT_EQ(screen.size(), 1536000u);
    // The length 4 has to be given because the last byte is zero, which would otherwise end the
    // string after three bytes.
    EXPECT_EQ(screen.substr(2 * 3200 + 10 * 4, 4), std::string("\x33\x22\x11\x00", 4));
    EXPECT_EQ(screen.substr(2 * 3200 + 11 * 4, 4), std::string(4, '\0'));

    // The terminal sequence that hides the cursor, and nothing besides it, is expected here.
    EXPECT_EQ(root.read("/dev/tty0"), "\x1b[?25l");
    const auto log = logTexts(root);
    const std::vector<std::string> expected = {
        "info: Pixel size =4",
        "info: Screen Size x: 800, y: 480, Pixel Size 4 Line size: 3200, Mem size: 1536000",
    };
    EXPECT_EQ(log, expected);
    releaseFb(fb);
}

// A device whose answers a test chooses.
struct FakeDevice {
    // The operations are plain functions without an object to work on, so the state has to be
    // static. It lasts from one test to the next until reset() is called.
    static inline int opened = 0, closed = 0;
    static inline bool failOpen = false, failGet = false, failPut = false, failMap = false;
    static inline fb_var_screeninfo var{};
    static inline fb_var_screeninfo written{};
    static inline std::vector<uint8_t> memory;

    static void reset() {
        opened = closed = 0;
        failOpen = failGet = failPut = failMap = false;
        var = {};
        var.xres = 800;
        var.yres = 480;
        // The virtual screen is twice as high as the visible one and the view is panned to
        // (5,480), so the panning test has offsets to clear.
        var.xres_virtual = 800;
        var.yres_virtual = 960;
        var.xoffset = 5;
        var.yoffset = 480;
        var.bits_per_pixel = 32;
        written = {};
    }
    static int open() {
        if (failOpen)
            return -1;
        // Counts successful openings only, which lets a test compare it with closed.
        ++opened;
        return 42;
    }
    static int getVar(int, fb_var_screeninfo* v) {
        if (failGet)
            return -1;
        *v = var;
        return 0;
    }
    static int putVar(int, const fb_var_screeninfo* v) {
        // Recorded before the result is chosen, so the request can be seen even when the call
        // reports failure.
        written = *v;
        return failPut ? -1 : 0;
    }
    static void* map(int, size_t size) {
        if (failMap)
            return MAP_FAILED;
        // The framebuffer borrows this memory as its screen; the pointer stops being valid once
        // another call of map makes the vector allocate anew.
        memory.assign(size, 0);
        return memory.data();
    }
    static int close(int fd) {
        EXPECT_EQ(fd, 42);
        ++closed;
        return 0;
    }
    static constexpr FbDeviceOps ops = {open, getVar, putVar, map, close};
};

// Frees a framebuffer made over the fake device (its screen is the fake's own memory).
void releaseFake(FrameBuffer* fb) {
    // The screen is left alone because it belongs to a vector; releaseFb would try to unmap it.
    // The other two buffers are released with free and the structure itself with delete.
    free(fb->back);
    free(fb->background);
    delete fb;
}

TEST(FbInit, EveryFailureIsLoggedAndClosesTheDevice) {
    struct Case {
        const char* legend;
        void (*arrange)();
        int closes;
        std::vector<std::string> log;
    };
    // A device that was never opened must not be closed, hence 0 in the first case and 1 in the
    // others. The pixel size is logged before the mapping is tried, so its line comes first in the
    // last case.
    const Case cases[] = {
        {"device cannot be opened",
         [] { FakeDevice::failOpen = true; },
         0,
         {"err: Unable to read framebuffer device: /dev/fb0"}},
        {"screen information unreadable",
         [] { FakeDevice::failGet = true; },
         1,
         {"err: Unable to read screen info.", "err: Do you have read+write privilages to /dev/fb0?"}},
        {"screen information not written back",
         [] { FakeDevice::failPut = true; },
         1,
         {"err: Unable to change screen data", "err: Do you have write privilages to /dev/fb0?",
          "err: Does your video card support double buffering?"}},
        {"unknown pixel format",
         [] { FakeDevice::var.bits_per_pixel = 12; },
         1,
         {"err: Unknown pixel format"}},
        {"mapping fails",
         [] { FakeDevice::failMap = true; },
         1,
         {"info: Pixel size =4", "err: Unable to map shared memory",
          "err: Make sure, that you have compiled shared memory support into your kernel."}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        FakeDevice::reset();
        // Has to follow reset(), which would otherwise clear the failure just arranged.
        c.arrange();
        EXPECT_EQ(fbInitWith(FakeDevice::ops), nullptr) << c.legend;
        EXPECT_EQ(FakeDevice::closed, c.closes) << c.legend;
        EXPECT_EQ(logTexts(root), c.log) << c.legend;
    }
}

TEST(FbInit, PanningIsResetAndNothingElseChanges) {
    TempRoot root;
    FakeDevice::reset();
    FrameBuffer* fb = fbInitWith(FakeDevice::ops);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(FakeDevice::written.xoffset, 0u);
    EXPECT_EQ(FakeDevice::written.yoffset, 0u);
    fb_var_screeninfo expect = FakeDevice::var;
    expect.xoffset = expect.yoffset = 0;
    // Comparing the whole structure catches a change to any other field; it consists of 32-bit
    // members only, so no padding can disturb the result.
    EXPECT_EQ(0, memcmp(&FakeDevice::written, &expect, sizeof expect));
    // The device is closed after success as well, since a mapping stays valid without its
    // descriptor.
    EXPECT_EQ(FakeDevice::opened, FakeDevice::closed);
    EXPECT_EQ(fb->screen, FakeDevice::memory.data());
    releaseFake(fb);
}

TEST(FbInit, PixelFormats) {
    struct Case {
        uint32_t bits, bytes;
    };
    // Bits are rounded to a pixel size in bytes: 4 and 8 give 1, while 5, 15 and 16 give 2.
    const Case cases[] = {{4, 1}, {8, 1}, {5, 2}, {15, 2}, {16, 2}, {24, 3}, {32, 4}};
    for (const auto& c : cases) {
        TempRoot root;
        FakeDevice::reset();
        FakeDevice::var.bits_per_pixel = c.bits;
        FakeDevice::var.xres = 0x10000 + 640; // only the low 16 bits are the width
        FakeDevice::var.yres = 4;
        FrameBuffer* fb = fbInitWith(FakeDevice::ops);
        ASSERT_NE(fb, nullptr) << c.bits;
        EXPECT_EQ(fb->bytesPerPixel, c.bytes) << c.bits;
        EXPECT_EQ(fb->width, 640) << c.bits;
        EXPECT_EQ(fb->height, 4) << c.bits;
        // The size uses the full xres and the real bit count, unlike width and lineLength, which
        // use 640. At 32 bits this is 66176 * 4 * 32 / 8 = 1058816 bytes, with a line length of
        // 2560.
        EXPECT_EQ(fb->size, (0x10000u + 640u) * 4u * c.bits / 8u) << c.bits;
        EXPECT_EQ(fb->lineLength, 640u * c.bytes) << c.bits;
        EXPECT_EQ(FakeDevice::memory.size(), fb->size) << c.bits;
        EXPECT_EQ(logTexts(root).front(), "info: Pixel size =" + std::to_string(c.bytes)) << c.bits;
        releaseFake(fb);
    }
}

} // namespace
