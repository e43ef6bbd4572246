// Text drawing against random byte strings: well-formed UTF-8 of every length, broken, cut,
// over-long and surrogate sequences, and plain noise. The decoder reads nothing past the text and
// agrees with the table of well-formed sequences; drawing writes only inside the back buffer,
// wherever the pen starts, and the cached renderer still equals plain FreeType.
#include "display/text.h"

#include "display/display_fixtures.h"
#include "display/framebuffer.h"
#include "display/text_reference.h"
#include "support/robust.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The well-formed byte sequences of UTF-8, as ranges per byte.
struct Form {
    int n;
    uint8_t lo[4], hi[4];
};
// Rows split where the second byte's range narrows: E0 starts at A0 and F0 at 90 to shut out
// over-long forms, ED stops at 9F before the surrogates, and F4 stops at 8F, the end of Unicode.
// The lead ranges do not overlap, so at most one row can match in full.
const Form kForms[] = {
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};

// What one step at `pos` must give: a whole well-formed sequence, or else the longest prefix of
// one (at least one byte) as an ill-formed character.
struct Step {
    bool valid;
    size_t bytes;
};
// Tries every row and keeps the longest partial match. E2 82 followed by 'A' matches two bytes of
// the E1 to EC row and gives {false, 2}; C0 matches no row and still gives one byte, so a caller
// stepping by the result always moves on. `pos` must lie before the end of the text.
Step expectedStep(const std::string& s, size_t pos) {
    size_t longest = 0;
    for (const Form& f : kForms) {
        size_t m = 0;
        while (m < size_t(f.n) && pos + m < s.size() && uint8_t(s[pos + m]) >= f.lo[m] &&
               uint8_t(s[pos + m]) <= f.hi[m])
            ++m;
        if (m == size_t(f.n))
            return {true, m};
        longest = std::max(longest, m);
    }
    return {false, std::max<size_t>(longest, 1)};
}

// Bytes that look like UTF-8 often enough to reach every branch of the decoder.
std::string utf8ish(Rng& rng, size_t pieces) {
    // Both sides of each change in encoded length and of the surrogate gap, where a wrong
    // comparison in the decoder would show first.
    static const uint32_t kEdges[] = {0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,  0xE000,
                                      0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    // Over-long forms, a surrogate, a value above U+10FFFF, and bytes that cannot start a
    // sequence.
    static const char* const kBroken[] = {"\xC0\x80",
                                          "\xC1\xBF",
                                          "\xE0\x80\x80",
                                          "\xED\xA0\x80",
                                          "\xF0\x80\x80\x80",
                                          "\xF4\x90\x80\x80",
                                          "\xF5\x80",
                                          "\xFF",
                                          "\xFE",
                                          "\x80",
                                          "\xBF"};
    std::string s;
    for (size_t i = 0; i < pieces; ++i) {
        // Five of the eight outcomes build something like UTF-8; the other three fall to the
        // default and add one raw byte, which may be zero.
        switch (rng.below(8)) {
        case 0:
            s += char(0x20 + rng.below(0x5F));
            break;
        case 1: {
            uint32_t cp = rng.chance(30) ? rng.pick(kEdges) : uint32_t(rng.below(0x110000));
            // encodeUtf8 would turn a surrogate into three ill-formed bytes. This branch is for
            // well-formed characters and their cut-off forms, so surrogates are swapped for
            // U+FFFD; the broken table supplies the ill-formed ones.
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 0xFFFD;
            std::string e = encodeUtf8(cp);
            // Now and then cut short.
            s += rng.chance(20) && e.size() > 1 ? e.substr(0, 1 + rng.below(e.size() - 1)) : e;
            break;
        }
        case 2:
            s += rng.pick(kBroken);
            break;
        case 3:
            s += char(0xC0 + rng.below(0x38)); // a lead byte, maybe alone
            break;
        case 4:
            s += char(0x80 + rng.below(0x40)); // a continuation byte, maybe alone
            break;
        default:
            s += rng.byte();
            break;
        }
    }
    return s;
}

TEST(Utf8Robust, RandomBytesDecodeLikeTheTableAndStayInsideTheText) {
    Rng rng(0x7E070001);
    for (int round = 0; round < 20000 && !::testing::Test::HasFailure(); ++round) {
        const std::string s = utf8ish(rng, rng.below(24));
        SCOPED_TRACE(::testing::PrintToString(s));
        // The decoder gets a block of the text's exact size, so a read past the end leaves the
        // allocation instead of landing in a string's terminator or spare capacity.
        const ExactBytes text(s);
        size_t pos = 0;
        // Each step must take at least one byte, so s.size() steps and the final -1 are enough. A
        // decoder that stalls fails the byte count below rather than looping forever.
        for (size_t steps = 0; steps <= s.size(); ++steps) {
            const size_t before = pos;
            int valid = -1;
            uint32_t cp = 0xDEADBEEF;
            const int r = utf8_get_next_char(text.data.get(), text.size, &pos, &valid, &cp);
            if (before >= s.size()) {
                ASSERT_EQ(r, -1);
                ASSERT_EQ(pos, before);
                break;
            }
            ASSERT_EQ(r, 1);
            const Step e = expectedStep(s, before);
            ASSERT_EQ(valid, e.valid ? 1 : 0) << "at " << before;
            ASSERT_EQ(pos - before, e.bytes) << "at " << before;
            // Encoding the code point again must give back the bytes just read, which checks its
            // value without a second decoder. An ill-formed step must report 0.
            if (e.valid)
                ASSERT_EQ(encodeUtf8(cp), s.substr(before, e.bytes)) << "at " << before;
            else
                ASSERT_EQ(cp, 0u) << "at " << before;
        }
        ASSERT_EQ(pos, s.size());
    }
}

class TextRobust : public ::testing::Test {
  protected:
    TempRoot root;
    // Slot 3 is left out because LoadFonts puts no face there.
    static constexpr int kSlotsLoaded[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11};

    void SetUp() override {
        linkFonts(root);
        LoadFonts();
    }
    // A text in a heap block of exactly its bytes and the terminator.
    static ExactBytes terminated(const std::string& s) { return ExactBytes(s + std::string(1, '\0')); }
};

TEST_F(TextRobust, DrawingRandomTextsWritesOnlyTheBackBuffer) {
    Rng rng(0x7E070002);
    // Around INT_MAX / 64 a pixel position turned into 64ths of a pixel stops fitting an int, so
    // these values test the pen arithmetic as well as the clipping.
    static const int kEdges[] = {INT_MIN, INT_MIN / 64, -100000, -300,   -1,           0,      1, 5,
                                 400,     799,          800,     100000, INT_MAX / 64, INT_MAX};
    int drawn = 0;
    for (int round = 0; round < 1000 && !HasFailure(); ++round) {
        static const uint32_t kBpp[] = {4, 4, 3, 2};
        // Small buffers are mixed with ones up to 800 by 480, so that many texts cross an edge.
        MemFb m(int(1 + rng.below(rng.chance(50) ? 60 : 800)), int(1 + rng.below(rng.chance(50) ? 40 : 480)),
                rng.pick(kBpp));
        const std::vector<uint8_t> shown(m.fb.screen, m.fb.screen + m.fb.size),
            background(m.fb.background, m.fb.background + m.fb.size);
        // The wider range also reaches negative slots, empty ones and ones past the end, which
        // must be harmless too.
        const int slot = rng.chance(90) ? rng.pick(kSlotsLoaded) : rng.range(-2, 22);
        const int x = rng.chance(30) ? rng.pick(kEdges) : rng.range(-60, m.fb.width + 20);
        const int y = rng.chance(30) ? rng.pick(kEdges) : rng.range(-40, m.fb.height + 40);
        const std::string s = utf8ish(rng, rng.below(30));
        SCOPED_TRACE("slot " + std::to_string(slot) + " at " + std::to_string(x) + "," + std::to_string(y) +
                     " " + ::testing::PrintToString(s));
        const ExactBytes text = terminated(s);
        putString(slot, x, y, text.data.get(), rng.byte(), rng.byte(), rng.byte(), &m.fb);
        ASSERT_TRUE(m.guardsIntact());
        ASSERT_EQ(memcmp(m.fb.screen, shown.data(), m.fb.size), 0);
        ASSERT_EQ(memcmp(m.fb.background, background.data(), m.fb.size), 0);
        ASSERT_GE(getStringSpace(slot, text.data.get()), 0);
        // The back buffer starts out zero, so a non-zero byte means that some glyph left a mark.
        drawn += std::any_of(m.fb.back, m.fb.back + m.fb.size, [](uint8_t v) { return v != 0; });
    }
    // Guards against a hollow pass: with nothing drawn, the checks on untouched memory would all
    // succeed.
    EXPECT_GT(drawn, 100);
}

TEST_F(TextRobust, RandomTextsDrawLikePlainFreeType) {
    Rng rng(0x7E070003);
    // File and size must match what LoadFonts puts in the slot, or the two renderers would be
    // compared on different fonts.
    struct Ref {
        int slot;
        const char* file;
        int size;
    };
    const Ref refs[] = {{1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22},
                        {4, "/opt/fonts/PTS75F_W.ttf", 24},
                        {7, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24}};
    std::unique_ptr<RefFont> faces[3];
    for (int i = 0; i < 3; ++i) {
        faces[i] = std::make_unique<RefFont>();
        ASSERT_TRUE(faces[i]->load(root.at(refs[i].file).c_str(), refs[i].size)) << refs[i].file;
    }
    MemFb mine, theirs;
    for (int round = 0; round < 400 && !HasFailure(); ++round) {
        const int k = int(rng.below(3));
        const int x = rng.range(-100, 820), y = rng.range(-30, 520);
        const uint8_t r = rng.byte(), g = rng.byte(), b = rng.byte();
        const std::string s = utf8ish(rng, rng.below(20));
        SCOPED_TRACE("slot " + std::to_string(refs[k].slot) + " at " + std::to_string(x) + "," +
                     std::to_string(y) + " " + ::testing::PrintToString(s));
        // The whole buffer is refilled each round, so the two frames can be reused and nothing
        // carries over from the text before.
        for (uint32_t i = 0; i < mine.fb.size; ++i)
            mine.fb.back[i] = uint8_t(i * 31 + uint32_t(round));
        memcpy(theirs.fb.back, mine.fb.back, mine.fb.size);
        const ExactBytes text = terminated(s);
        putString(refs[k].slot, x, y, text.data.get(), r, g, b, &mine.fb);
        refPutString(faces[k]->face, x, y, text.data.get(), r, g, b, &theirs.fb);
        ASSERT_EQ(memcmp(mine.fb.back, theirs.fb.back, mine.fb.size), 0);
        ASSERT_EQ(getStringSpace(refs[k].slot, text.data.get()),
                  refStringSpace(faces[k]->face, text.data.get()));
    }
    // One check after the loop is enough: the frame lives through all rounds and only its back
    // buffer is refilled, so damage to a guard in an early round would still be there.
    EXPECT_TRUE(mine.guardsIntact());
}

} // namespace
