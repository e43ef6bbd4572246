/*
 * Draws the spectrum screens into an in-memory frame buffer and checks the pixels, and calls the
 * helpers behind them (point mapping, colour scale, frequency text, plot scale, offset) directly.
 * The fixture links a Works to its own buffer and sample line, then setScreen derives the layout
 * globals and the waterfall ring that the drawing reads. That state is global, so a layout has to
 * be set before any draw. DrawGrid output is compared with a reference buffer or with rows worked
 * out by hand, while DrawWaterfall output is read both from the ring's newest row and from the
 * back buffer.
 */
#include "display/spectrum.h"
#include "settings/banks.h"

#include "app/startup.h"
#include "core/records.h"
#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/framebuffer.h"
#include "display/text.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

Rgb pixel(const MemFb& m, const uint8_t* buf, int x, int y) {
    return pixelOf(m.fb, buf, x, y);
}

// A column of the waterfall's newest row (bytes blue, green, red, 0).
Rgb wfColumn(int col) {
    // Column 0 of the ring stands at screen x 70. As a worked value, 0x00DBD503 unpacks to {219,
    // 213, 3}.
    const uint32_t px = fbRingRow(&vectWaterfall, 0)[col];
    return {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)};
}

const Rgb kGrey{120, 120, 120};
const Rgb kWhite{255, 255, 255};
const Rgb kBlack{0, 0, 0};

// The Works holds plain pointers to mem and rec, and rec points to line, so these members have to
// live as long as anything draws. A test that swaps one of the pointers for a local must not draw
// after that local is gone.
class SpectrumTest : public ::testing::Test {
  protected:
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    MemFb mem;
    SpectrumRec rec{};
    float line[1024]{};

    // setScreen runs last and puts the layout globals back to screen 4 without a waterfall, so no
    // test starts from the layout the previous one left behind.
    void SetUp() override {
        InitGlobalVar(w.get());
        w->fb = &mem.fb;
        rec.data = line;
        w->spectrumRec = &rec;
        setScreen(4);
    }

    // Bit 0 of wtFlags switches the waterfall on, and bit 1 puts it above the graph instead of
    // below, as the values 0x01 and 0x03 in the layout cases show.
    void setScreen(int view, uint8_t wtFlags = 0) { setSpectrumScreen(w.get(), view, wtFlags); }

    void fillLine(float v) {
        for (float& f : line)
            f = v;
    }
};

struct LayoutCase {
    const char* legend;
    int view;
    uint8_t wtFlags;
    int r_x, graph_Start, r_y, b_bottom;
    int waterfall_Start, h_waterfall; // -1: no waterfall
};

TEST_F(SpectrumTest, LayoutFollowsScreenAndWaterfallSettings) {
    // The numbers hang together: the plot is 688 wide, which is 16 divisions of 43 or 8 of 86. The
    // height is 10 rows of r_y, so 60 + 10 x 17 = 230 without a waterfall, and 60 + 10 x 8 = 140
    // or 147 + 10 x 8 = 227 with one.
    const LayoutCase cases[] = {
        {"screen 4 without waterfall", 4, 0x00, 43, 60, 17, 230, -1, -1},
        {"screen 5 without waterfall", 5, 0x00, 86, 60, 17, 230, -1, -1},
        {"waterfall below the graph", 4, 0x01, 43, 60, 8, 140, 160, 85},
        {"waterfall above the graph", 5, 0x03, 86, 147, 8, 227, 60, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        setScreen(c.view, c.wtFlags);
        EXPECT_EQ(r_x, c.r_x);
        EXPECT_EQ(bound_left, 70);
        EXPECT_EQ(bound_right, 758);
        EXPECT_EQ(graph_Start, c.graph_Start);
        EXPECT_EQ(b_top, c.graph_Start);
        EXPECT_EQ(r_y, c.r_y);
        EXPECT_EQ(b_bottom, c.b_bottom);
        EXPECT_EQ(borderBottom, c.waterfall_Start < 0 ? 50 : 30);
        if (c.waterfall_Start >= 0) {
            EXPECT_EQ(waterfall_Start, c.waterfall_Start);
            EXPECT_EQ(h_waterfall, c.h_waterfall);
            EXPECT_EQ(w_waterfall, 688);
            EXPECT_EQ(size_waterfall, 688 * c.h_waterfall * 4);
            ASSERT_NE(vectWaterfall.pixels, nullptr);
            EXPECT_EQ(vectWaterfall.width, 688);
            EXPECT_EQ(vectWaterfall.rows, c.h_waterfall);
        }
    }
}

// The second setScreen call has the same arguments as the first, so the test also shows that the
// ring is cleared when nothing about the layout has changed.
TEST_F(SpectrumTest, NewLayoutStartsWithBlackWaterfall) {
    setScreen(4, 0x01);
    memset(vectWaterfall.pixels, 0x7F, size_t(size_waterfall));
    setScreen(4, 0x01);
    const auto* bytes = reinterpret_cast<const uint8_t*>(vectWaterfall.pixels);
    for (int i = 0; i < size_waterfall; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(SpectrumTest, PointsMapOntoTheGraph) {
    // Scale L = -40, D = 10, S = 10: bottom -140, top -40.
    struct {
        const char* legend;
        int index;
        double value;
        double x, y;
    } cases[] = {
        {"top line", 0, -40, 70, 60},
        {"bottom line", 0, -140, 70, 230},
        {"below the scale", 427, -150, 414, 230},
        {"above the scale", 853, 0, 70 + 853.0 / 854 * 688, 60},
        {"middle", 427, -90, 414, 145},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SpectrumPoint p = CalculatePoint(-140, -40, c.index, c.value);
        EXPECT_DOUBLE_EQ(p.x, c.x);
        EXPECT_DOUBLE_EQ(p.y, c.y);
    }
    // A scale without height (0 dB per division) still lands on the graph.
    SpectrumPoint flat = CalculatePoint(-100, -100, 0, -100);
    // Top and bottom are equal here, so there is no meaningful position to expect; only the range
    // is pinned, which also rules out a NaN because both comparisons would fail.
    EXPECT_GE(flat.y, 60);
    EXPECT_LE(flat.y, 230);
}

TEST_F(SpectrumTest, WaterfallColourScale) {
    // wtMinVal -140, wtMaxVal -40: p = (v + 140) %.
    struct {
        const char* legend;
        double value;
        Rgb colour;
    } cases[] = {
        {"at the top of the scale", -40, kWhite},
        {"above the scale", 10, kWhite},
        {"at the bottom", -140, kBlack},
        {"below the bottom", -200, kBlack},
        {"halfway: entry 8", -90, {219, 213, 3}},
        {"half a step above entry 0", -140 + 3.125, {0, 9, 48}},
        {"between entries 6 and 7", -140 + 40.625, {99, 181, 44}},
        {"slope first: blue 183 - 110 / 6.25 x 5.625 truncates to 83", -103.125, {53, 163, 83}},
        {"exactly on entry 4", -115, {2, 111, 222}},
        {"just below entry 4: the top of entry 3's step", std::nextafter(-115.0, -200.0), {1, 110, 221}},
        {"a thousandth below the top: the top of entry 15's step", -40.001, {255, 254, 254}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        uint8_t r = 1, g = 1, b = 1;
        CalcColorThrMode(w.get(), &r, &g, &b, c.value);
        EXPECT_EQ((Rgb{r, g, b}), c.colour);
    }
    // Equal limits would make the percentage a division by zero. The outputs start at 1, so black
    // proves that the function has written them.
    w->wtMinVal = -80;
    w->wtMaxVal = -80;
    uint8_t r = 1, g = 1, b = 1;
    CalcColorThrMode(w.get(), &r, &g, &b, -80);
    EXPECT_EQ((Rgb{r, g, b}), kBlack) << "a scale without range";
}

TEST_F(SpectrumTest, FrequencyTexts) {
    struct {
        int32_t hz;
        const char* text;
    } cases[] = {
        {14070000, "14.070MHz"},
        {1000000, "1.000MHz"},
        {999999, "999.999kHz"},
        {1000, "1.000kHz"},
        {500, "500Hz"},
        {1, "1Hz"},
        {0, ""},
        {-5, ""},
    };
    for (const auto& c : cases) {
        // The buffer starts with text in it, so the cases for zero and negative frequencies pass
        // only if FormatFreq writes an empty string rather than leaving the buffer alone.
        char out[32] = "x";
        FormatFreq(out, sizeof out, c.hz);
        EXPECT_STREQ(out, c.text) << c.hz;
    }
}

TEST_F(SpectrumTest, EmptyPlotRowsTakeTheSettingsScale) {
    w->refLevelPlot = -30;
    w->refPosPlot = 8;
    w->pointDivPlot = 12;
    w->offsetPlot = 1.5;
    // Row 5 has not been filled yet, so its scale and its offset both come from the settings.
    PlotRow empty = PlotScaleOfBand(w.get(), 5);
    EXPECT_EQ(empty.refLevel, -30);
    EXPECT_EQ(empty.refPos, 8);
    EXPECT_EQ(empty.pointDiv, 12);
    EXPECT_DOUBLE_EQ(empty.offset, 1.5);

    // The fields of a row are offset, refLevel, refPos and pointDiv, in that order. The top of the
    // scale is refLevel + (10 - refPos) x pointDiv, so refPos 10 puts refLevel on the top line.
    w->plotTable[5] = {2.5, -40, 10, 10};
    w->plotTable[11] = {-1.0, -20, 5, 6};
    PlotRow band = PlotScaleOfBand(w.get(), 5);
    EXPECT_EQ(band.refLevel, -40);
    EXPECT_DOUBLE_EQ(band.offset, 2.5);
    // Band -1 means no band and selects row 11. That is why the drawing tests, which set up no
    // bands, put their scale there.
    PlotRow none = PlotScaleOfBand(w.get(), -1);
    EXPECT_EQ(none.refLevel, -20);
    EXPECT_EQ(none.pointDiv, 6);
    EXPECT_DOUBLE_EQ(none.offset, -1.0);
}

TEST_F(SpectrumTest, OffsetFollowsTheBandOfTheFrequency) {
    InitTabAntenna(w.get(), 0);
    w->plotTable[5] = {2.5, -40, 10, 10};
    w->plotTable[11] = {-1.0, -20, 5, 6};
    w->freqHz = 14350000; // 20 m, upper limit included
    EXPECT_DOUBLE_EQ(LoadOffsetBanda(w.get()), 2.5);
    w->freqHz = 14350001; // no band: no offset, although row 11 has one
    EXPECT_DOUBLE_EQ(LoadOffsetBanda(w.get()), 0.0);
    // The frequency lies inside the 20 m band again, so only the empty bank can be the reason for
    // the zero offset.
    w->bandCount = 0; // a bank without rows holds no frequency
    w->freqHz = 14200000;
    EXPECT_DOUBLE_EQ(LoadOffsetBanda(w.get()), 0.0);
}

class SpectrumTextTest : public SpectrumTest {
  protected:
    // The base SetUp has to come first because it initialises the Works and the layout. The fonts
    // are linked under the temporary root before LoadFonts runs.
    void SetUp() override {
        SpectrumTest::SetUp();
        linkFonts(root);
        LoadFonts();
    }

    // The grid as it must look: lines, then the labels, none of which overlap a line.
    void drawExpectedGrid(MemFb& ref, long long top, long long step, bool evenLabelsOnly, int firstKHz,
                          const char* freq, Rgb freqColour) {
        FrameBuffer* fb = &ref.fb;
        const Rgb l{180, 180, 180};
        putString(6, 35, 45, "dBm", l.r, l.g, l.b, fb);
        for (int i = 0; i <= divY; ++i) {
            DrawHorizontalLine(70, r_y * i + b_top, 758, 120, 120, 120, fb, 0);
            // Rows are only 8 pixels high when there is a waterfall, too tight for a label on
            // each, so labels then stand 16 pixels apart.
            if (evenLabelsOnly && i % 2)
                continue;
            putString(6, 35, r_y * i + b_top + 6, std::to_string(top - i * step).c_str(), l.r, l.g, l.b, fb);
        }
        for (int i = 0; i <= divX; ++i) {
            int x = 70 + r_x * i;
            DrawLine(x, b_top, x, b_bottom, 120, 120, 120, fb, 0);
            if (i == 0 || i == divX)
                continue;
            int k = firstKHz + 10 * (i - 1);
            std::string t = k > 0 ? "+" + std::to_string(k) : std::to_string(k);
            // Labels with a sign start 10 pixels left of their line, while the bare 0 starts on
            // the line itself.
            putString(6, k == 0 ? x : x - 10, b_bottom + 13, t.c_str(), l.r, l.g, l.b, fb);
        }
        putString(4, 339, 60 - r_y / 2, freq, freqColour.r, freqColour.g, freqColour.b, fb);
    }

    // Compares all 800 x 480 pixels, so stray drawing outside the grid fails as well. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    void expectSameBack(const MemFb& ref) {
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 800; ++x)
                ASSERT_EQ(pixel(mem, mem.fb.back, x, y), pixel(ref, ref.fb.back, x, y))
                    << "at " << x << "," << y;
    }
};

TEST_F(SpectrumTextTest, ScreenFourGridLabelsAndFrequency) {
    w->plotTable[11] = {0.0, -40, 10, 10};
    w->freqHz = 14070000;
    // Without a record there is no trace, which lets the whole buffer be compared with a reference
    // that holds only the grid.
    w->spectrumRec = nullptr; // grid only
    DrawGrid(w.get(), 0);
    MemFb ref;
    drawExpectedGrid(ref, -40, 10, false, -70, "14.070MHz", {250, 150, 0});
    expectSameBack(ref);
    // the grid lines themselves
    for (int i = 0; i <= 16; ++i)
        EXPECT_EQ(pixel(mem, mem.fb.back, 70 + 43 * i, 100), kGrey) << "vertical line " << i;
    for (int i = 0; i <= 10; ++i)
        EXPECT_EQ(pixel(mem, mem.fb.back, 100, 60 + 17 * i), kGrey) << "horizontal line " << i;
}

TEST_F(SpectrumTextTest, ScreenFiveWithWaterfallLabelsEveryOtherRow) {
    setScreen(5, 0x01);
    w->plotTable[11] = {0.0, -50, 10, 5};
    w->freqHz = 999999;
    w->spectrumRec = nullptr;
    DrawGrid(w.get(), 0);
    MemFb ref;
    // bottom -100, top -50, 5 dB a row; kHz labels -30 .. +30
    drawExpectedGrid(ref, -50, 5, true, -30, "999.999kHz", {250, 150, 0});
    expectSameBack(ref);
}

TEST_F(SpectrumTextTest, ScaleLabelsOfExtremeSettingsAreExactAndSane) {
    // A plot row as a damaged plot file leaves it: the products do not fit an int.
    w->plotTable[11] = {0.0, 0, 99999, 99999};
    w->freqHz = 14070000;
    w->spectrumRec = nullptr;
    DrawGrid(w.get(), 0);
    MemFb ref;
    // The top label is -9999800001 + 999990 = -9998800011, beyond 32 bits. The LL suffixes keep
    // the expected value itself from overflowing.
    drawExpectedGrid(ref, -99999LL * 99999 + 10 * 99999LL, 99999, false, -70, "14.070MHz", {250, 150, 0});
    expectSameBack(ref);

    // Waterfall levels that are no number draw as 0, not as whatever the conversion gives.
    setScreen(4, 0x01);
    const double levels[][2] = {{std::numeric_limits<double>::infinity(), -140},
                                {-std::numeric_limits<double>::infinity(), std::nan("")},
                                {1e300, -1e300}};
    // Infinities and NaN appear as 0, and finite levels are limited to plus or minus 1000000.
    const char* const shown[][2] = {{"0", "-140"}, {"0", "0"}, {"1000000", "-1000000"}};
    for (size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        w->wtMaxVal = levels[c][0];
        w->wtMinVal = levels[c][1];
        fillLine(-100);
        mem.fill(0);
        MemFb labels;
        DrawWaterfall(w.get(), 0);
        putString(6, 35, waterfall_Start + 15, shown[c][0], 180, 180, 180, &labels.fb);
        putString(6, 35, waterfall_Start + graphH - 10, shown[c][1], 180, 180, 180, &labels.fb);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 70; ++x) // the labels stand left of the waterfall
                ASSERT_EQ(pixel(mem, mem.fb.back, x, y), pixel(labels, labels.fb.back, x, y))
                    << x << "," << y;
    }
}

TEST_F(SpectrumTextTest, MeterScreensShowTheFrequencyInBlack) {
    w->viewType = 1;
    w->freqHz = 500;
    MemFb ref;
    // The text is black, so both buffers get a non-black background; otherwise missing text would
    // look the same as drawn text.
    mem.fill(0x40);
    ref.fill(0x40);
    DrawFreq(w.get());
    putString(4, 339, 60 - 17 / 2, "500Hz", 0, 0, 0, &ref.fb);
    expectSameBack(ref);

    w->freqHz = 0;
    mem.fill(0x40);
    DrawFreq(w.get());
    EXPECT_EQ(mem.back(), std::vector<uint8_t>(mem.fb.size, 0x40)) << "nothing without a frequency";
}

TEST_F(SpectrumTest, TraceOfScreenFourUsesTheWholeLinePlusOffset) {
    w->plotTable[11] = {0.0, -40, 10, 10}; // -140 .. -40 over rows 230 .. 60
    fillLine(-100);
    DrawGrid(w.get(), 10); // -90 dBm: row 230 - 85 = 145
    // Row 145 is also the fifth horizontal grid line (60 + 5 x 17), so white here shows that the
    // trace is drawn over the grid. The rows above and below must stay free, as the trace is one
    // pixel thick.
    for (int x = 71; x < 757; ++x)
        ASSERT_EQ(pixel(mem, mem.fb.back, x, 145), kWhite) << "x " << x;
    EXPECT_NE(pixel(mem, mem.fb.back, 100, 144), kWhite);
    EXPECT_NE(pixel(mem, mem.fb.back, 100, 146), kWhite);
}

// The trace's rows are worked out two points at a time; on a line that differs from point to point
// (and leaves the scale), the white pixels are those of the polyline through every point's place.
TEST_F(SpectrumTest, TheTraceGoesThroughEveryPointOfANoisyLine) {
    // Screen 5 shows the 427 points from index 213 on. The two counts, 854 and 427, are even and
    // odd, so a point left over after the pairs is covered too.
    for (const auto& [view, first, n] : {std::tuple{4, 0, 854}, std::tuple{5, 213, 427}}) {
        SCOPED_TRACE(view);
        setScreen(view);
        w->plotTable[11] = {0.0, -40, 10, 10}; // -140 .. -40
        // 7919 shares no factor with 1200, so the 1024 values are all different. They jump about
        // between -150 and -30.1, past both ends of the -140 to -40 scale.
        for (int i = 0; i < 1024; ++i)
            line[i] = float(-150 + (i * 7919 % 1200) / 10.0);
        MemFb drawn;
        w->fb = &drawn.fb;
        DrawGrid(w.get(), 2.5);
        std::vector<FbPoint> points;
        for (int i = 0; i < n; ++i) {
            // Adds the same 2.5 that DrawGrid received, and truncates the position to whole pixels
            // before the lines are drawn.
            const SpectrumPoint p = CalculatePoint(-140, -40, i, line[first + i] + 2.5);
            points.push_back({int(p.x), int(p.y)});
        }
        MemFb expected;
        DrawPolyline(points.data(), n, 255, 255, 255, &expected.fb, 0);
        // Only white is compared, because the drawn buffer also holds grid lines and labels that
        // the expected one lacks.
        const auto white = [](const MemFb& m, int x, int y) { return pixel(m, m.fb.back, x, y) == kWhite; };
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 800; ++x)
                ASSERT_EQ(white(drawn, x, y), white(expected, x, y)) << x << ", " << y;
        // drawn goes out of scope with this pass, so the Works must not keep pointing at it.
        w->fb = &mem.fb;
    }
}

TEST_F(SpectrumTest, TraceOfScreenFiveUsesTheMiddlePoints) {
    setScreen(5);
    w->plotTable[11] = {0.0, -40, 10, 10};
    fillLine(-40);                   // outside the shown points: the top line
    for (int i = 213; i <= 639; ++i) // the points screen 5 shows
        line[i] = -90;
    DrawGrid(w.get(), 0);
    for (int x = 71; x < 757; ++x) {
        ASSERT_EQ(pixel(mem, mem.fb.back, x, 145), kWhite) << "x " << x;
        // A trace that strayed into the points outside 213 to 639 would turn this row white, since
        // those are at -40, the top of the scale.
        ASSERT_EQ(pixel(mem, mem.fb.back, x, 60), kGrey) << "top line untouched at x " << x;
    }
}

TEST_F(SpectrumTest, NothingIsDrawnOverAStatusPage) {
    w->statusFlags = 2;
    mem.fill(0x33);
    fillLine(-90);
    DrawGrid(w.get(), 0);
    EXPECT_EQ(mem.back(), std::vector<uint8_t>(mem.fb.size, 0x33));
}

TEST_F(SpectrumTest, ScreenFiveWaterfallRowInterpolatesBetweenPoints) {
    setScreen(5, 0x01);
    fillLine(-140);
    // Points 0..4 of screen 5 land on columns 0, 1, 3, 4, 6.
    line[213] = -40;
    line[214] = -40;
    line[215] = -140;
    line[216] = -40;
    line[217] = -140;
    line[213 + 425] = -90; // the last point drawn (column 684) colours the rest of the row
    DrawWaterfall(w.get(), 0);
    EXPECT_EQ(wfColumn(0), kBlack) << "a first point not above 0 dBm is not written";
    EXPECT_EQ(wfColumn(1), kWhite);
    EXPECT_EQ(wfColumn(2), (Rgb{127, 127, 127})) << "between white and black";
    EXPECT_EQ(wfColumn(3), kBlack);
    EXPECT_EQ(wfColumn(4), kWhite);
    EXPECT_EQ(wfColumn(5), (Rgb{127, 127, 127}));
    EXPECT_EQ(wfColumn(6), kBlack);
    for (int col = 684; col < 688; ++col)
        EXPECT_EQ(wfColumn(col), (Rgb{219, 213, 3})) << "column " << col;
}

// The row's colours are worked out two points at a time; each must be CalcColorThrMode's colour of
// its point, on either screen (an even and an odd number of points), in and off the scale.
TEST_F(SpectrumTest, EveryPointAloneInItsColumnHasItsScaleColour) {
    for (const auto& [view, first, n] : {std::tuple{4, 0, 854}, std::tuple{5, 213, 427}}) {
        SCOPED_TRACE(view);
        setScreen(view, 0x01);
        for (int i = 0; i < 1024; ++i)
            line[i] = float(-150 + (i * 7919 % 1200) / 10.0);
        // A NaN has to get the same colour from the row drawing as from CalcColorThrMode. Point
        // 101 has a column to itself on both screens, so the loop below does reach it.
        line[first + 101] = std::numeric_limits<float>::quiet_NaN();
        DrawWaterfall(w.get(), 0);
        const auto x = [](int i) { return int(CalculatePoint(0, 1, i, 0).x); };
        int checked = 0;
        // The first point is left out because it is written only above 0 dBm, and the last because
        // it is not drawn. For the same reason sharing a column with the last point does not count
        // as sharing.
        for (int i = 1; i + 1 < n; ++i) {
            if (x(i) == x(i - 1) || (i + 2 < n && x(i) == x(i + 1)))
                continue;
            uint8_t r = 1, g = 1, b = 1;
            CalcColorThrMode(w.get(), &r, &g, &b, line[first + i]);
            ASSERT_EQ(wfColumn(x(i) - borderLeft), (Rgb{r, g, b})) << "point " << i;
            ++checked;
        }
        // Keeps the test from passing by skipping nearly everything. On screen 4 many columns hold
        // two points, yet well over half of the points stand alone.
        EXPECT_GT(checked, n / 2);
    }
}

TEST_F(SpectrumTest, AColumnNoPointWritesKeepsTheLastLine) {
    setScreen(4, 0x01);
    w->wtScroll = 1; // the newest line at the top, row 160
    fillLine(-140);
    line[0] = 10; // above 0 dBm: the first point writes column 0 (white)
    DrawWaterfall(w.get(), 0);
    ASSERT_EQ(wfColumn(0), kWhite);
    line[0] = -90; // not above 0 dBm: column 0 is left to the last line
    DrawWaterfall(w.get(), 0);
    EXPECT_EQ(wfColumn(0), kWhite);
    EXPECT_EQ(wfColumn(1), kBlack);
    // After two passes rows 160 and 161 hold the two lines, and both are white in column 0: the
    // older one was written white, the newer one inherited it.
    EXPECT_EQ(pixel(mem, mem.fb.back, 70, 160), kWhite);
    EXPECT_EQ(pixel(mem, mem.fb.back, 70, 161), kWhite);
    EXPECT_EQ(pixel(mem, mem.fb.back, 70, 162), kBlack) << "no line yet";
}

TEST_F(SpectrumTest, ScreenFourWaterfallKeepsTheHigherPointOfAColumn) {
    setScreen(4, 0x01);
    fillLine(-140);
    // x(i) = 70 + i * 688 / 854: points 10 and 11 share column 8, points 15 and 16 column 12.
    line[10] = -90;
    line[11] = -40; // higher: takes the column
    line[15] = -40;
    line[16] = -90; // lower: left out
    DrawWaterfall(w.get(), 0);
    EXPECT_EQ(wfColumn(8), kWhite);
    EXPECT_EQ(wfColumn(12), kWhite);
    EXPECT_EQ(wfColumn(9), kBlack);
    EXPECT_EQ(wfColumn(13), kBlack);
}

TEST_F(SpectrumTest, WaterfallScrollsOneRowPerPassInEitherDirection) {
    for (uint8_t scroll : {0, 1}) {
        SCOPED_TRACE(scroll ? "newest line at the top" : "newest line at the bottom");
        // Setting the screen again empties the ring, so the second direction also starts from
        // black rows.
        setScreen(4, 0x01); // below the graph: rows 160 .. 244
        w->wtScroll = scroll;
        fillLine(-40);
        DrawWaterfall(w.get(), 0);
        fillLine(-90);
        DrawWaterfall(w.get(), 0);
        const int newest = scroll ? 160 : 244, previous = scroll ? 161 : 243, oldest = scroll ? 244 : 160;
        EXPECT_EQ(pixel(mem, mem.fb.back, 300, newest), (Rgb{219, 213, 3}));
        EXPECT_EQ(pixel(mem, mem.fb.back, 300, previous), kWhite);
        EXPECT_EQ(pixel(mem, mem.fb.back, 300, oldest), kBlack) << "not yet reached";
        EXPECT_EQ(pixel(mem, mem.fb.back, 69, newest), kBlack) << "left of the waterfall";
        EXPECT_EQ(pixel(mem, mem.fb.back, 758, newest), kBlack) << "right of the waterfall";
    }
    // 85 rows: after 85 more lines the first one has left the bottom
    for (int i = 0; i < 85; ++i)
        DrawWaterfall(w.get(), 0);
    // The loop over the directions ended with the newest line at the top, so row 244 is the
    // oldest. The white line stood at row 161 and moves down one row per pass, so it is gone after
    // 84 more.
    EXPECT_EQ(pixel(mem, mem.fb.back, 300, 244), (Rgb{219, 213, 3}));
    EXPECT_TRUE(mem.guardsIntact());
}

TEST_F(SpectrumTest, NoWaterfallBufferNoWaterfall) {
    setScreen(4, 0x00);
    // The ring is shared by all tests, so it is emptied explicitly and the result does not depend
    // on which test ran before.
    fbRingReset(&vectWaterfall, 0, 0);
    mem.fill(0x22);
    fillLine(-40);
    DrawWaterfall(w.get(), 0);
    EXPECT_EQ(mem.back(), std::vector<uint8_t>(mem.fb.size, 0x22));
}

TEST_F(SpectrumTest, ScreenSwitchRaceStaysInsideTheLine) {
    // The key thread has set viewType 5 but not yet xRangeEnd 427. The line ends right before an
    // inaccessible page, so reading past its 854 points faults.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = kSpectrumPoints * sizeof(float);
    const size_t span = (bytes + page - 1) / page * page;
    void* map = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(map) + span, page, PROT_NONE), 0);
    // The points are pushed against the end of the readable pages. With 4096-byte pages, 854
    // floats take 3416 bytes and start at offset 680, so element 854 would already be on the
    // protected page.
    float* edge = reinterpret_cast<float*>(static_cast<uint8_t*>(map) + span - bytes);
    for (int i = 0; i < kSpectrumPoints; ++i)
        edge[i] = -90;
    rec.data = edge;
    setScreen(4, 0x01);
    // Changing viewType alone leaves the start at 213 with a count of 854, which would run to
    // index 1066. Only 641 points remain from 213 on, so the drawing has to stop there.
    w->viewType = 5;
    DrawGrid(w.get(), 0);
    DrawWaterfall(w.get(), 0);
    // The settings' scale -100 .. 0 dBm over rows 140 .. 60: -90 dBm is row 132, drawn as far as
    // the line reaches.
    EXPECT_EQ(pixel(mem, mem.fb.back, 300, 132), kWhite);
    // The 641 points reach about x 585, so x 300 is on the trace and x 700 is past its end.
    EXPECT_NE(pixel(mem, mem.fb.back, 700, 132), kWhite);
    munmap(map, span + page);
}

} // namespace
