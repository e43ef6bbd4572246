/*
 * Checks the cached text renderer, its string widths, its font slots and the UTF-8 decoder beneath
 * them. The fixture links the fonts under a temporary root, calls LoadFonts, and opens the same
 * files again as independent reference faces; that order matters, since both sides read from the
 * root. Most drawing tests paint one text with putString and compare the buffer byte for byte with
 * the plain FreeType drawing or with a known background. A test that loads another font into a
 * slot must replace its reference face as well. The decoder tests need no fonts and walk tables of
 * expected steps.
 */
#include "display/text.h"
#include "platform/platform.h"

#include "display/display_fixtures.h"
#include "display/framebuffer.h"
#include "display/text_reference.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One row of the expected slot table. The path is the one the program uses, which the tests map
// into the temporary root with root.at; the size is in pixels.
struct SlotFont {
    int slot;
    const char* file;
    int size;
};
// What each start-up slot must hold.
const SlotFont kSlots[] = {
    {0, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24},
    {1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22},
    {2, "/opt/fonts/PTS55F_W.ttf", 22},
    {4, "/opt/fonts/PTS75F_W.ttf", 24},
    {5, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 8},
    {6, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14},
    {7, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24},
    {8, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20},
    {9, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30},
    {10, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 18},
    {11, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 21},
};

// Some literals are split in two because a hex escape takes every hex digit after it: written in
// one piece, \xB0 followed by C would be read as a single escape.
const char* const kTexts[] = {
    "14.070.000",
    "FORWARD",
    "REFLECTED 12.5W",
    "LAN 192.168.1.20 17/05/2024 14:32:05",
    "Error! Close Program! Restart hw.",
    "Loading ... 5",
    "\xC3\xA0\xC3\xA8\xC3\xA9 \xC3\x84\xC3\x96\xC3\x9C\xC3\x9F \xE2\x82\xAC 45.3\xC2\xB0"
    "C",
    "\xD0\x96 \xCE\xA9 gjpqy",
    "\xC0\x80x",         // over-long zero: two invalid bytes
    "A\xE2\x82",         // cut short at the end
    "\xED\xA0\x80z",     // surrogate
    "\xF0\x9F\x98\x80!", // outside the fonts: their missing-glyph symbol
    "WAVE Ty, AV",
    "",
};

// A background in which every byte differs from its neighbours, so any blending error shows.
void fillPattern(uint8_t* buf, size_t n, uint32_t seed) {
    // A linear congruential generator that wraps at 32 bits. The top byte is used because the low
    // bits of such a generator repeat after short periods. The same seed gives the same pattern.
    uint32_t v = seed;
    for (size_t i = 0; i < n; ++i) {
        v = v * 1664525u + 1013904223u;
        buf[i] = uint8_t(v >> 24);
    }
}

// First differing byte as "x,y byte b", for a readable failure.
std::string firstDifference(const MemFb& m, const uint8_t* a, const uint8_t* b) {
    // Dividing by 4 assumes four bytes per pixel, so this suits only frames of that depth.
    for (size_t i = 0; i < m.fb.size; ++i)
        if (a[i] != b[i])
            return std::to_string((i % m.fb.lineLength) / 4) + "," + std::to_string(i / m.fb.lineLength) +
                   " byte " + std::to_string(i % 4) + ": " + std::to_string(a[i]) + " vs " +
                   std::to_string(b[i]);
    return "none";
}

class TextTest : public ::testing::Test {
  protected:
    TempRoot root;
    // Entries stay null for slots without a row in kSlots. expectSame dereferences the entry, so
    // it may be called only for slots that have one.
    std::unique_ptr<RefFont> ref[FONT_SLOTS];

    void SetUp() override {
        linkFonts(root);
        LoadFonts();
        for (const auto& s : kSlots) {
            ref[s.slot] = std::make_unique<RefFont>();
            ASSERT_TRUE(ref[s.slot]->load(root.at(s.file).c_str(), s.size)) << s.file;
        }
    }

    // Draws with putString and with the reference over the same background; both must agree.
    void expectSame(int fontSlot, int x, int y, const char* text, uint8_t r, uint8_t g, uint8_t b,
                    uint32_t seed) {
        // Both frames start from the same pattern, kept in `before` so that the second putString
        // can start from it too. The first draw may have to render its glyphs and the second can
        // take them from the cache; comparing both with one reference catches a glyph that is
        // stored or fetched wrongly.
        MemFb mine, theirs;
        fillPattern(mine.fb.back, mine.fb.size, seed);
        memcpy(theirs.fb.back, mine.fb.back, mine.fb.size);
        const std::vector<uint8_t> before = mine.back();
        refPutString(ref[fontSlot]->face, x, y, text, r, g, b, &theirs.fb);
        putString(fontSlot, x, y, text, r, g, b, &mine.fb);
        ASSERT_EQ(0, memcmp(mine.fb.back, theirs.fb.back, mine.fb.size))
            << "slot " << fontSlot << " at " << x << "," << y << " \"" << text
            << "\": " << firstDifference(mine, mine.fb.back, theirs.fb.back);
        // Drawn again from the filled cache.
        memcpy(mine.fb.back, before.data(), before.size());
        putString(fontSlot, x, y, text, r, g, b, &mine.fb);
        ASSERT_EQ(0, memcmp(mine.fb.back, theirs.fb.back, mine.fb.size))
            << "cached, slot " << fontSlot << " at " << x << "," << y << " \"" << text
            << "\": " << firstDifference(mine, mine.fb.back, theirs.fb.back);
        EXPECT_TRUE(mine.guardsIntact());
    }
};

TEST_F(TextTest, CachedRendererEqualsTheReferenceInEverySlot) {
    const uint8_t colours[][3] = {{255, 255, 255}, {0, 0, 0}, {250, 100, 7}, {0x5A, 0xA5, 0x3C}};
    uint32_t n = 0;
    for (const auto& s : kSlots)
        for (const char* t : kTexts) {
            const uint8_t* c = colours[n % 4];
            // Colour, x and y cycle with periods 4, 7 and 5, so a combination comes back only
            // after 140 draws. For n = 9 the text is black at x = 26, y = 84.
            expectSame(s.slot, 20 + int(n % 7) * 3, 40 + int(n % 5) * 11, t, c[0], c[1], c[2], n);
            ++n;
        }
}

TEST_F(TextTest, CachedRendererEqualsTheReferenceAtTheEdges) {
    struct Pos {
        const char* legend;
        int x, y;
    };
    // Neither renderer clips columns at the screen edge, so a text leaving on the right goes on in
    // the rows below. The far positions put the pen well off the screen, where a cached glyph must
    // still land at the offset the reference computes, or be dropped like it.
    const Pos positions[] = {
        {"runs past the right edge into the next rows", 760, 120},
        {"left of the screen", -13, 60},
        {"above the screen", 300, 6},
        {"below the screen", 40, 487},
        {"last rows of the buffer", 700, 479},
        {"top-left corner, off both edges", -30, -5},
        {"far to the right", 40000, 100},
        {"far below", 10, 9000},
        {"far above", 10, -9000},
        {"far left, still kept in the cache", -5000, 300},
        {"far right, still kept in the cache", 8000, -2000},
        {"where the cache ends", -8192, 8192},
    };
    uint32_t n = 0;
    // A bold, an oblique and the largest upright face.
    for (int fontSlot : {0, 7, 9})
        for (const auto& p : positions)
            for (const char* t : {"WAVE gjpq \xC3\x84", "14.070.000", "\xE2\x82"}) {
                SCOPED_TRACE(p.legend);
                expectSame(fontSlot, p.x, p.y, t, 255, 200, 40, ++n);
            }
}

TEST_F(TextTest, ASlotLoadedAgainForgetsTheGlyphsOfItsOldFace) {
    // Fills the slot's cache with glyphs of the first face, so that any of them left over would
    // show in the comparison after the reload.
    expectSame(8, 100, 100, "FORWARD 14.070", 255, 255, 255, 1);
    EXPECT_EQ(getStringSpace(8, "FORWARD"), refStringSpace(ref[8]->face, "FORWARD"));
    ASSERT_EQ(TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 30, 8), 0);
    // The reference has to follow the slot to the new file and size, or the comparison below would
    // be with the old face.
    ref[8] = std::make_unique<RefFont>();
    ASSERT_TRUE(ref[8]->load(root.at("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf").c_str(), 30));
    expectSame(8, 100, 100, "FORWARD 14.070", 255, 255, 255, 2);
    EXPECT_EQ(getStringSpace(8, "FORWARD"), refStringSpace(ref[8]->face, "FORWARD"));
}

TEST_F(TextTest, TheGlyphCacheIsBoundedAndMissingGlyphsShareOneEntry) {
    // Code points of the private planes: no font of the screen has them.
    auto missing = [](uint32_t from) {
        std::string t;
        for (uint32_t cp = from; cp < from + 400; ++cp)
            t += encodeUtf8(cp);
        return t;
    };
    // The first run may add entries for the missing-glyph symbol. The later runs use other code
    // points, so the count can stay the same only if unknown characters share those entries
    // instead of each adding its own.
    getStringSpace(8, missing(0x100000).c_str());
    const size_t afterFirst = glyphCacheEntries(8);
    MemFb screen;
    putString(8, 10, 100, missing(0x100400).c_str(), 255, 255, 255, &screen.fb);
    getStringSpace(8, missing(0xF0000).c_str());
    EXPECT_EQ(glyphCacheEntries(8), afterFirst);

    // Every character of the basic plane, at whole and at fractional pens.
    for (uint32_t cp = 0x20; cp < 0x10000; cp += 64) {
        // Each string holds up to 64 neighbouring characters, without the surrogates, which have
        // no well-formed encoding. The bound is checked after every string, so growth is caught on
        // the way and not just at the end.
        std::string t;
        for (uint32_t c = cp; c < cp + 64 && c < 0x10000; ++c)
            if (c < 0xD800 || c > 0xDFFF)
                t += encodeUtf8(c);
        getStringSpace(8, t.c_str());
        ASSERT_LE(glyphCacheEntries(8), 2048u + 128u);
    }
    // Whatever was evicted, the text drawn is still FreeType's.
    expectSame(8, 33, 90, "REFLECTED 12.5W \xE2\x82\xAC \xD0\x96", 255, 255, 255, 3);
}

TEST_F(TextTest, WidthIsTheSumOfAdvancesAndThePenMovesByIt) {
    // Twice: the second time a slot answers from the widths it remembers.
    for (int round = 0; round < 2; ++round)
        for (const auto& s : kSlots)
            for (const char* t : kTexts)
                EXPECT_EQ(getStringSpace(s.slot, t), refStringSpace(ref[s.slot]->face, t))
                    << s.slot << " \"" << t << "\" " << round;

    // Drawing a text in two pieces, the second at the width of the first, is drawing it whole.
    const std::pair<const char*, const char*> pieces[] = {{"LAN ", "192.168.1.20"},
                                                          {"\xC3\x84\xC3\x96", "\xE2\x82\xAC"
                                                                               "5"},
                                                          {"A\xC0", "\x80z"},
                                                          {"", "FORWARD"}};
    // The width is cut to whole pixels, so this also needs the first piece's advances to add up
    // without a fraction. Splitting between C0 and 80 is fair because neither can start a
    // sequence: together or apart they are two invalid characters.
    for (const auto& s : kSlots)
        for (const auto& [a, b] : pieces) {
            MemFb whole, parts;
            putString(s.slot, 50, 100, (std::string(a) + b).c_str(), 255, 255, 255, &whole.fb);
            putString(s.slot, 50, 100, a, 255, 255, 255, &parts.fb);
            putString(s.slot, 50 + getStringSpace(s.slot, a), 100, b, 255, 255, 255, &parts.fb);
            EXPECT_EQ(whole.back(), parts.back()) << s.slot << " \"" << a << "\" + \"" << b << "\"";
        }

    EXPECT_GT(getStringSpace(8, "FORWARD"), 0);
    EXPECT_EQ(getStringSpace(8, ""), 0);
}

TEST_F(TextTest, EmptyTextDrawsNothing) {
    MemFb m;
    // Over a pattern, even a write of zeros would show; on a blank frame it would go unnoticed.
    fillPattern(m.fb.back, m.fb.size, 7);
    const auto before = m.back();
    putString(8, 100, 100, "", 255, 255, 255, &m.fb);
    EXPECT_EQ(m.back(), before);
}

TEST_F(TextTest, BaselineIsTheBottomRowOfAGlyphWithoutDescender) {
    MemFb m;
    putString(8, 100, 200, "A", 255, 255, 255, &m.fb);
    // The reference face supplies only the size of the bitmap. It has drawn nothing in this test,
    // so no translation from an earlier pen is left on it.
    ASSERT_EQ(FT_Load_Char(ref[8]->face, 'A', FT_LOAD_RENDER), 0);
    const int rows = int(ref[8]->face->glyph->bitmap.rows), pitch = ref[8]->face->glyph->bitmap.pitch;
    ASSERT_GT(rows, 5);
    // The limits start inside out, so the first inked pixel sets all four. If nothing is drawn,
    // bottom stays -1 and the check below fails.
    int top = 1 << 30, bottom = -1, left = 1 << 30, right = -1;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x)
            if (m.at(m.fb.back, x, y)[0]) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
    EXPECT_EQ(bottom, 200);
    // Both end rows count: a glyph of 15 rows standing on row 200 has its top at 186.
    EXPECT_EQ(top, 200 - (rows - 1));
    // The bitmap's first column is placed at the pen itself, without adding the left bearing, so
    // the ink must lie within `pitch` columns from x = 100.
    EXPECT_GE(left, 100);
    EXPECT_LT(right, 100 + pitch);
}

// The coverage comes from drawing white on black (which leaves exactly the coverage); drawn
// again over another background, every channel must follow p * (255 - a) / 255 + (c AND a).
TEST_F(TextTest, BlendingFollowsTheCoverage) {
    const char* text = "H\xC3\xA9gjW";
    MemFb cov;
    // The fourth byte serves as a marker. Drawing sets it to 0 for every pixel of a glyph's
    // bitmap, even where the coverage is 0, so a byte still at 0x77 tells that no bitmap reached
    // the pixel.
    for (size_t i = 3; i < cov.fb.size; i += 4)
        cov.fb.back[i] = 0x77;
    putString(0, 300, 200, text, 255, 255, 255, &cov.fb);

    const uint8_t colours[][3] = {{255, 255, 255}, {0x5A, 0xC3, 0x0F}, {0, 0, 0}};
    for (const auto& c : colours) {
        MemFb m;
        fillPattern(m.fb.back, m.fb.size, 99);
        // Set to the marker here too: the pattern could hold any value in this byte, and the check
        // for untouched pixels compares all four.
        for (size_t i = 3; i < m.fb.size; i += 4)
            m.fb.back[i] = 0x77;
        const auto before = m.back();
        putString(0, 300, 200, text, c[0], c[1], c[2], &m.fb);
        int full = 0, partial = 0;
        for (size_t o = 0; o < m.fb.size; o += 4) {
            const uint8_t* p = m.fb.back + o;
            const uint8_t* old = before.data() + o;
            if (cov.fb.back[o + 3] != 0) { // outside every glyph's bitmap
                ASSERT_EQ(0, memcmp(p, old, 4)) << o;
                continue;
            }
            const unsigned a = cov.fb.back[o];
            full += a == 255;
            partial += a > 0 && a < 255;
            for (int ch = 0; ch < 3; ++ch) {
                const unsigned colour = c[2 - ch]; // bytes are blue, green, red
                // With old 100, colour 0x5A and a = 128 this gives 49 + 0 = 49, as 0x5A and 128
                // share no bit. Blending by multiplication would add about 45 instead, so the test
                // tells the two apart.
                ASSERT_EQ(p[ch], (old[ch] * (255 - a)) / 255 + (colour & a)) << "offset " << o << " a=" << a;
            }
            ASSERT_EQ(p[3], 0);
            // At full coverage the old value drops out and the AND keeps every bit, leaving
            // exactly the text colour.
            if (a == 255) {
                ASSERT_TRUE(p[0] == c[2] && p[1] == c[1] && p[2] == c[0]);
            }
        }
        // Makes sure that both solid and edge pixels were met; otherwise the formula could pass
        // without being tried.
        EXPECT_GT(full, 10);
        EXPECT_GT(partial, 10);
    }
}

TEST_F(TextTest, NeverWritesOutsideTheBuffer) {
    // Positions past each edge and corner, some partly on the screen and some wholly off it. Slot
    // 9 has the largest glyphs, so they reach furthest across.
    const std::pair<int, int> positions[] = {{-40, -40}, {790, 0},    {795, 479},  {0, 520},    {-200, 479},
                                             {799, 240}, {1600, 400}, {400, 1000}, {-5000, 300}};
    for (const auto& [x, y] : positions) {
        // A new frame for each position, so a damaged guard is reported with the position that
        // caused it.
        MemFb m;
        putString(9, x, y, "WWW \xC3\x84\xC3\x96 gjpq", 255, 255, 255, &m.fb);
        EXPECT_TRUE(m.guardsIntact()) << x << "," << y;
    }
}

TEST_F(TextTest, DrawingFromSeveralThreadsGivesTheSameText) {
    // Computed first with the reference; then the cache starts cold on both threads at once.
    std::vector<std::vector<uint8_t>> expected;
    // The reference is drawn before the threads start because a FreeType face must not be used by
    // two threads at once.
    for (const char* t : kTexts) {
        MemFb m;
        refPutString(ref[8]->face, 10, 100, t, 255, 255, 255, &m.fb);
        expected.push_back(m.back());
    }
    LoadFonts();
    // Each thread counts into its own variable, read only after join, so the counting needs no
    // lock. Asking for the width before drawing brings both ways into the cache under contention,
    // and the later rounds compare text drawn when the glyphs have been asked for before.
    auto work = [&](int& failures) {
        for (int round = 0; round < 3; ++round)
            for (size_t i = 0; i < std::size(kTexts); ++i) {
                MemFb m;
                getStringSpace(8, kTexts[i]);
                putString(8, 10, 100, kTexts[i], 255, 255, 255, &m.fb);
                failures += m.back() != expected[i];
            }
    };
    int failA = 0, failB = 0;
    std::thread a(work, std::ref(failA)), b(work, std::ref(failB));
    a.join();
    b.join();
    EXPECT_EQ(failA, 0);
    EXPECT_EQ(failB, 0);
}

// --- font slots ----------------------------------------------------------------------------------

TEST_F(TextTest, StartupLoadsTheSlotsInOrder) {
    std::vector<std::string> loads;
    bool errors = false;
    for (const auto& line : logTexts(root)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("info: Loading face: filename=", 0) == 0)
            loads.push_back(line.substr(strlen("info: Loading face: filename=")));
        errors |= line.rfind("err:", 0) == 0;
    }
    // The log holds back a line repeated within a second, so each file shows at its first load.
    const std::vector<std::string> expected = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/opt/fonts/PTS55F_W.ttf",
        "/opt/fonts/PTS75F_W.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
    };
    EXPECT_EQ(loads, expected);
    EXPECT_FALSE(errors);
    for (const auto& s : kSlots) {
        EXPECT_NE(face[s.slot], nullptr) << s.slot;
        // `slot` must point at the glyph slot of the face loaded there, since a pointer kept from
        // another face would show that face's glyphs.
        EXPECT_EQ(slot[s.slot], face[s.slot]->glyph) << s.slot;
    }
    EXPECT_EQ(face[3], nullptr);
    EXPECT_NE(library, nullptr);
}

TEST_F(TextTest, AFontThatCannotBeLoadedLeavesItsSlotUnusable) {
    root.write("/opt/fonts/notafont.ttf", "this is not a font file\n");
    struct Case {
        const char* legend;
        const char* file;
        int fontSlot;
        const char* failure;
    };
    const Case cases[] = {
        {"missing file, empty slot", "/opt/fonts/missing.ttf", 12, "err: FreeType: file error"},
        {"missing file replacing a loaded slot", "/opt/fonts/missing.ttf", 8, "err: FreeType: file error"},
        {"not a font", "/opt/fonts/notafont.ttf", 6, "err: FreeType: file format not supported"},
    };
    for (const auto& c : cases) {
        // Each case is a fresh log: repeats of the case before are not held back.
        platLogRepeatReset();
        // The log keeps growing through the test, so the lines already there are counted and cut
        // off below; what remains comes from this TTFLoad alone.
        const size_t logBefore = logTexts(root).size();
        EXPECT_EQ(TTFLoad(c.file, 20, c.fontSlot), -1) << c.legend;
        auto log = logTexts(root);
        log.erase(log.begin(), log.begin() + long(logBefore));
        // The exact log text, spelling included. After a failed open the last two lines are still
        // written, so the final "info:" line is no sign of success; the return value of -1 is.
        const std::vector<std::string> expected = {
            "info: Iinitializing FreeType", std::string("info: Loading face: filename=") + c.file, c.failure,
            "err: Error Setting Pixel Size", "info: Pixel size sat"};
        EXPECT_EQ(log, expected) << c.legend;

        MemFb m;
        fillPattern(m.fb.back, m.fb.size, 3);
        const auto before = m.back();
        // Slots 8 and 6 held working faces from start-up. After the failed load they must draw
        // nothing and measure 0, not fall back to the old face or its cached glyphs and widths.
        putString(c.fontSlot, 100, 100, "FORWARD", 255, 255, 255, &m.fb);
        EXPECT_EQ(m.back(), before) << c.legend;
        EXPECT_EQ(getStringSpace(c.fontSlot, "FORWARD"), 0) << c.legend;
    }
    // Slots never loaded or out of range are the same.
    for (int s : {3, 19, -1, 20, 1000}) {
        MemFb m;
        putString(s, 100, 100, "FORWARD", 255, 255, 255, &m.fb);
        // A new frame's back buffer is all zero, so equality with zeros means that nothing was
        // drawn.
        EXPECT_EQ(m.back(), std::vector<uint8_t>(m.fb.size, 0)) << s;
        EXPECT_EQ(getStringSpace(s, "FORWARD"), 0) << s;
    }
    // A working font loaded into the slot again makes it usable.
    platLogRepeatReset();
    // The same file and size that slot 8 had at start-up, so the fixture's reference face still
    // fits.
    EXPECT_EQ(TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8), 0);
    EXPECT_EQ(getStringSpace(8, "FORWARD"), refStringSpace(ref[8]->face, "FORWARD"));
    const auto log = logTexts(root);
    // Must come before the subtraction below: end() - 4 on a shorter log would point before its
    // first line.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{
                  "info: Iinitializing FreeType",
                  "info: Loading face: filename=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                  "info: Face loaded", "info: Pixel size sat"}));
}

// --- UTF-8 ---------------------------------------------------------------------------------------

struct Step {
    // What one decoder call must report. An ill-formed character has code point 0, and `bytes` is
    // how far the position moves. The unnamed namespace keeps this type apart from others of the
    // same name.
    int valid;
    uint32_t codePoint;
    size_t bytes;
};

TEST(Utf8, DecodesWellFormedSequencesAndSkipsTheLongestBrokenPrefix) {
    struct Case {
        const char* legend;
        std::string text;
        std::vector<Step> steps;
    };
    // The texts are std::string so that one of them can hold a zero byte, which needs its length
    // given. An ill-formed step takes as many bytes as still begin some valid sequence: E2 82
    // before 'A' goes as one step of two, while E0 80 80 takes three steps, because no valid
    // sequence begins with E0 80.
    const Case cases[] = {
        {"empty", "", {}},
        {"ASCII", "A\x7F", {{1, 0x41, 1}, {1, 0x7F, 1}}},
        {"two bytes", "\xC3\xA9", {{1, 0xE9, 2}}},
        {"two-byte bounds", "\xC2\x80\xDF\xBF", {{1, 0x80, 2}, {1, 0x7FF, 2}}},
        {"three bytes", "\xE2\x82\xAC", {{1, 0x20AC, 3}}},
        {"three-byte bounds",
         "\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF",
         {{1, 0x800, 3}, {1, 0xD7FF, 3}, {1, 0xFFFF, 3}}},
        {"four bytes", "\xF0\x9F\x98\x80", {{1, 0x1F600, 4}}},
        {"four-byte bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {{1, 0x10000, 4}, {1, 0x10FFFF, 4}}},
        {"over-long zero: two invalid bytes", "\xC0\x80", {{0, 0, 1}, {0, 0, 1}}},
        {"surrogate: three invalid bytes", "\xED\xA0\x80", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {"over-long three-byte form", "\xE0\x80\x80", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {"three-byte sequence broken at its third byte",
         "\xE2\x82"
         "A",
         {{0, 0, 2}, {1, 'A', 1}}},
        {"four-byte sequence broken at its fourth byte",
         "\xF0\x9F\x98"
         "A",
         {{0, 0, 3}, {1, 'A', 1}}},
        {"four-byte sequence broken at its third byte",
         "\xF1\x80"
         "A",
         {{0, 0, 2}, {1, 'A', 1}}},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {"bytes that never start a sequence",
         "\x80\xBF\xC1\xF5\xFF",
         {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {"lead byte followed by ASCII",
         "\xC3"
         "A",
         {{0, 0, 1}, {1, 'A', 1}}},
        {"cut short after the lead byte", "\xC3", {{0, 0, 1}}},
        {"cut short in a three-byte sequence", "\xE2\x82", {{0, 0, 2}}},
        {"cut short in a four-byte sequence", "\xF0\x9F\x98", {{0, 0, 3}}},
        {"a zero byte is no continuation", std::string("\xC3\x00", 2), {{0, 0, 1}, {1, 0, 1}}},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        for (size_t k = 0; k < c.steps.size(); ++k) {
            // Start values the decoder never reports for these texts, so an output it leaves
            // unwritten fails the comparison.
            int valid = -7;
            uint32_t cp = 0xDEADBEEF;
            const size_t before = pos;
            ASSERT_EQ(utf8_get_next_char(c.text.data(), c.text.size(), &pos, &valid, &cp), 1)
                << c.legend << " step " << k;
            EXPECT_EQ(valid, c.steps[k].valid) << c.legend << " step " << k;
            EXPECT_EQ(cp, c.steps[k].codePoint) << c.legend << " step " << k;
            EXPECT_EQ(pos - before, c.steps[k].bytes) << c.legend << " step " << k;
        }
        int valid = 0;
        uint32_t cp = 0;
        // Once all steps are used up, the next call must report the end and leave the position at
        // the text's length. A table row with too few steps fails here as well.
        EXPECT_EQ(utf8_get_next_char(c.text.data(), c.text.size(), &pos, &valid, &cp), -1) << c.legend;
        EXPECT_EQ(pos, c.text.size()) << c.legend;
    }
}

} // namespace
