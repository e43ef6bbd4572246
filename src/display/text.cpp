// Every glyph is rendered by FreeType once per slot and kept: the screen redraws all its text up
// to 25 times a second, and on the board loading and rasterising each character every pass costs
// far more than blending it. A glyph's bitmap depends only on the pen's position within its pixel
// (the outline is translated before it is rasterised), so entries are keyed by code point and
// that sub-pixel remainder; pens beyond the range where translation is exact go to FreeType.
// Entries are keyed by the font's glyph index, so every character the font lacks shares its one
// missing-glyph entry, and each slot keeps a bounded number of them, the oldest going first:
// text from outside (device names, remote messages) can name any code point.
#include "display/text.h"

#include "display/framebuffer.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

FT_Library library = nullptr;
FT_Face face[FONT_SLOTS] = {};
FT_GlyphSlot slot[FONT_SLOTS] = {};

namespace {

struct Glyph {
    bool ok = false; // false: FreeType could not load it, the character is skipped
    int rows = 0;
    int pitch = 0;
    FT_Pos height = 0;
    FT_Pos bearingY = 0;
    FT_Vector advance{};
    std::vector<uint8_t> bits;
};

// What drawing needs of a glyph, from the cache or straight from the face's glyph slot.
struct GlyphView {
    bool ok;
    int rows;
    int pitch;
    FT_Pos height;
    FT_Pos bearingY;
    FT_Vector advance;
    const uint8_t* bits;
};

// The widths of the texts a slot measured last: the screens measure the same captions every pass
// to place or clip them, and walking their glyphs each time cost a quarter of a pass at rest.
// Direct-mapped by a hash of the text; texts longer than an entry holds are measured each time.
struct WidthMemo {
    uint32_t length = UINT32_MAX; // none held
    int width = 0;
    char text[40];
};
constexpr size_t kWidthMemos = 64;

// Glyphs one slot keeps besides its ASCII table: several screens of text in any script, with
// their sub-pixel variants, while a slot stays within a few megabytes.
constexpr size_t kMaxCachedGlyphs = 2048;

struct FontSlot {
    std::mutex mu; // the face's glyph slot and the cache are shared by every drawing thread
    FT_Library owner = nullptr;
    uint32_t generation = 0; // counts the faces loaded, so a recorded text knows its face
    std::unordered_map<uint64_t, Glyph> glyphs;
    std::deque<uint64_t> order; // keys of glyphs, oldest first
    Glyph ascii[128];           // whole-pixel pens, the case of every caller
    bool asciiHeld[128] = {};
    WidthMemo widths[kWidthMemos];
};

FontSlot fonts[FONT_SLOTS];

// Well inside FreeType's rasteriser range (+-32767 pixels), so a whole-pixel translation of the
// outline gives the same bitmap.
constexpr FT_Pos kCachedPenRange = FT_Pos(8192) * 64;

const FT_Matrix kIdentity = {0x10000, 0, 0, 0x10000};

GlyphView viewOf(const Glyph& g) {
    return {g.ok, g.rows, g.pitch, g.height, g.bearingY, g.advance, g.bits.data()};
}

// Loads a character the way the screen always has: identity transform with the pen as translation,
// rendered to 8-bit coverage with default hinting.
bool loadGlyph(FT_Face f, uint32_t codePoint, FT_Vector pen) {
    FT_Set_Transform(f, const_cast<FT_Matrix*>(&kIdentity), &pen);
    return FT_Load_Char(f, codePoint, FT_LOAD_RENDER) == 0;
}

GlyphView viewOfSlot(FT_GlyphSlot gs) {
    return {true,        int(gs->bitmap.rows), gs->bitmap.pitch, gs->metrics.height, gs->metrics.horiBearingY,
            gs->advance, gs->bitmap.buffer};
}

// The font's glyph for a code point, 0 (its missing-glyph symbol) when it has none; without a
// character map the code point is the index, as FreeType's own character loading takes it.
FT_UInt glyphIndex(FT_Face f, uint32_t codePoint) {
    return f->charmap ? FT_Get_Char_Index(f, codePoint) : FT_UInt(codePoint);
}

bool loadIndex(FT_Face f, FT_UInt index, FT_Vector pen) {
    FT_Set_Transform(f, const_cast<FT_Matrix*>(&kIdentity), &pen);
    return FT_Load_Glyph(f, index, FT_LOAD_RENDER) == 0;
}

Glyph rendered(FT_Face f, FT_UInt index, FT_Vector pen) {
    Glyph g;
    if (loadIndex(f, index, pen)) {
        const FT_GlyphSlot gs = f->glyph;
        g.ok = true;
        g.rows = int(gs->bitmap.rows);
        g.pitch = gs->bitmap.pitch;
        g.height = gs->metrics.height;
        g.bearingY = gs->metrics.horiBearingY;
        g.advance = gs->advance;
        if (g.pitch > 0 && g.rows > 0 && gs->bitmap.buffer)
            g.bits.assign(gs->bitmap.buffer, gs->bitmap.buffer + size_t(g.rows) * size_t(g.pitch));
    }
    return g;
}

// The glyph of a code point at a pen position; the font slot's lock is held. The view stays
// valid until the next call for the same slot.
GlyphView glyphAt(int s, uint32_t codePoint, FT_Vector pen) {
    FontSlot& fs = fonts[s];
    if (pen.x > kCachedPenRange || pen.x < -kCachedPenRange || pen.y > kCachedPenRange ||
        pen.y < -kCachedPenRange) {
        if (!loadGlyph(face[s], codePoint, pen))
            return {false, 0, 0, 0, 0, {0, 0}, nullptr};
        return viewOfSlot(face[s]->glyph);
    }
    const FT_Pos fx = pen.x & 63, fy = pen.y & 63;
    if (fx == 0 && fy == 0 && codePoint < 128) {
        if (!fs.asciiHeld[codePoint]) {
            fs.ascii[codePoint] = rendered(face[s], glyphIndex(face[s], codePoint), FT_Vector{0, 0});
            fs.asciiHeld[codePoint] = true;
        }
        return viewOf(fs.ascii[codePoint]);
    }
    const FT_UInt index = glyphIndex(face[s], codePoint);
    const uint64_t key = (uint64_t(index) << 12) | uint64_t(fx << 6) | uint64_t(fy);
    auto it = fs.glyphs.find(key);
    if (it == fs.glyphs.end()) {
        if (fs.glyphs.size() >= kMaxCachedGlyphs) {
            fs.glyphs.erase(fs.order.front());
            fs.order.pop_front();
        }
        it = fs.glyphs.emplace(key, rendered(face[s], index, FT_Vector{fx, fy})).first;
        fs.order.push_back(key);
    }
    return viewOf(it->second);
}

bool usable(int fontSlot) {
    return fontSlot >= 0 && fontSlot < FONT_SLOTS && face[fontSlot];
}

void dropFace(int s) {
    FontSlot& fs = fonts[s];
    fs.glyphs.clear();
    fs.order.clear();
    for (int c = 0; c < 128; ++c) {
        fs.ascii[c] = Glyph{};
        fs.asciiHeld[c] = false;
    }
    for (WidthMemo& m : fs.widths)
        m.length = UINT32_MAX;
    if (face[s])
        FT_Done_Face(face[s]);
    if (fs.owner)
        FT_Done_FreeType(fs.owner);
    face[s] = nullptr;
    slot[s] = nullptr;
    fs.owner = nullptr;
}

} // namespace

int TTFLoad(const char* fileName, int pixelSize, int fontSlot) {
    if (fontSlot < 0 || fontSlot >= FONT_SLOTS)
        return -1;
    std::lock_guard<std::mutex> lk(fonts[fontSlot].mu);
    // A slot loaded again gives up its old face; every face has an instance of its own.
    dropFace(fontSlot);
    ++fonts[fontSlot].generation;

    platLog(PLAT_LOG_INFO, "Iinitializing FreeType");
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) {
        platLog(PLAT_LOG_ERR, "Error initializing FreeType");
        lib = nullptr;
    }
    library = lib;

    platLog(PLAT_LOG_INFO, "Loading face: filename=%s", fileName);
    FT_Face f = nullptr;
    FT_Error err = lib ? FT_New_Face(lib, platPath(fileName).c_str(), 0, &f) : FT_Err_Invalid_Library_Handle;
    if (err == FT_Err_Unknown_File_Format) {
        platLog(PLAT_LOG_ERR, "FreeType: file format not supported");
        f = nullptr;
    } else if (err != 0) {
        platLog(PLAT_LOG_ERR, "FreeType: file error");
        f = nullptr;
    } else {
        platLog(PLAT_LOG_INFO, "Face loaded");
    }

    bool sized = f && FT_Set_Pixel_Sizes(f, 0, FT_UInt(pixelSize)) == 0;
    if (!sized)
        platLog(PLAT_LOG_ERR, "Error Setting Pixel Size");
    platLog(PLAT_LOG_INFO, "Pixel size sat");

    fonts[fontSlot].owner = lib;
    face[fontSlot] = f;
    slot[fontSlot] = f ? f->glyph : nullptr;
    return f && sized ? 0 : -1;
}

void LoadFonts() {
    static const struct {
        int slot;
        const char* file;
        int size;
    } startup[] = {
        {0, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24},
        {1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22},
        {2, "/opt/fonts/PTS55F_W.ttf", 22},
        {0, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24},
        {4, "/opt/fonts/PTS75F_W.ttf", 24},
        {5, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 8},
        {6, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14},
        {7, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24},
        {8, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20},
        {9, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30},
        {10, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 18},
        {11, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 21},
    };
    for (const auto& f : startup)
        TTFLoad(f.file, f.size, f.slot);
}

namespace {

// Calls f(glyph, first column, bottom row) for every glyph of a text with a bitmap, from the pen
// at (x, y); the font slot's lock is held.
template <class F> void forGlyphs(int s, int x, int y, const char* text, size_t length, F&& f) {
    size_t pos = 0;
    int valid = 0;
    uint32_t cp = 0;
    FT_Vector pen{FT_Pos(x) * 64, FT_Pos(y) * 64};
    while (utf8_get_next_char(text, length, &pos, &valid, &cp) != -1) {
        const GlyphView gv = glyphAt(s, valid ? cp : 0, pen);
        if (!gv.ok)
            continue;
        if (gv.rows > 0 && gv.pitch > 0)
            f(gv, int64_t(pen.x / 64), int64_t((pen.y + gv.height - gv.bearingY) / 64));
        pen.x += gv.advance.x;
        pen.y += gv.advance.y;
    }
}

// A recorded text: arg holds the font slot, the pen and the slot's generation; the input bytes
// are the text. A slot loaded again since the call was recorded draws nothing: its glyphs are
// not what the call's area was measured with.
FbRect textArea(const FrameBuffer* fb, const FbCommand& c, const uint8_t* data) {
    const int s = c.arg[0];
    std::lock_guard<std::mutex> lk(fonts[s].mu);
    if (!face[s] || uint32_t(c.arg[3]) != fonts[s].generation)
        return {0, 0, 0, 0};
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    forGlyphs(s, c.arg[1], c.arg[2], reinterpret_cast<const char*>(data), c.length,
              [&](const GlyphView& gv, int64_t col0, int64_t bottom) {
                  x0 = std::min(x0, col0);
                  x1 = std::max(x1, col0 + gv.pitch);
                  y0 = std::min(y0, bottom - gv.rows + 1);
                  y1 = std::max(y1, bottom + 1);
              });
    if (x0 >= x1)
        return {0, 0, 0, 0};
    return fbReach(fb, x0, y0, x1, y1);
}

// Blends the glyphs with what the back buffer holds beneath them.
void textDraw(FrameBuffer* fb, const FbCommand& c, const uint8_t* data) {
    const int s = c.arg[0];
    std::lock_guard<std::mutex> lk(fonts[s].mu);
    if (!face[s] || uint32_t(c.arg[3]) != fonts[s].generation)
        return;
    uint8_t* const back = fb->back;
    const int64_t bpp = fb->bytesPerPixel, line = fb->lineLength, size = fb->size;
    const uint8_t blue = c.blue, green = c.green, red = c.red;
    forGlyphs(s, c.arg[1], c.arg[2], reinterpret_cast<const char*>(data), c.length,
              [&](const GlyphView& gv, int64_t col0, int64_t bottom) {
                  for (int i = 0; i < gv.rows; ++i) {
                      const uint8_t* src = gv.bits + size_t(gv.rows - 1 - i) * size_t(gv.pitch);
                      const int64_t rowOff = (bottom - i) * line;
                      for (int j = 0; j < gv.pitch; ++j) {
                          const int64_t o = (col0 + j) * bpp + rowOff;
                          if (o < 0 || o + 3 >= size || !fbMayWrite(fb, col0 + j, bottom - i, o))
                              continue;
                          uint8_t* p = back + o;
                          const unsigned a = src[j];
                          if (a != 0) {
                              const unsigned keep = 255 - a;
                              p[0] = uint8_t(p[0] * keep / 255 + (blue & a));
                              p[1] = uint8_t(p[1] * keep / 255 + (green & a));
                              p[2] = uint8_t(p[2] * keep / 255 + (red & a));
                          }
                          p[3] = 0;
                      }
                  }
              });
}

const FbDrawer kText = {textDraw, textArea, nullptr};

} // namespace

void putString(int fontSlot, int x, int y, const char* text, uint8_t red, uint8_t green, uint8_t blue,
               FrameBuffer* fb) {
    if (!text || !usable(fontSlot))
        return;
    FbGuard g(fb);
    uint32_t generation;
    {
        std::lock_guard<std::mutex> lk(fonts[fontSlot].mu);
        if (!face[fontSlot])
            return;
        generation = fonts[fontSlot].generation;
    }
    const size_t length = strlen(text);
    if (length > UINT32_MAX)
        return;
    const FbCommand c = {
        &kText, {fontSlot, x, y, int32_t(generation), 0}, red, green, blue, uint32_t(length), 0, {}, false};
    if (fbRecord(fb, c, text))
        textDraw(fb, c, reinterpret_cast<const uint8_t*>(text));
}

int getStringSpace(int fontSlot, const char* text) {
    if (!text || !usable(fontSlot))
        return 0;
    std::lock_guard<std::mutex> lk(fonts[fontSlot].mu);
    if (!face[fontSlot])
        return 0;
    const size_t length = strlen(text);
    WidthMemo* memo = nullptr;
    if (length < sizeof memo->text) {
        uint32_t h = 2166136261u; // FNV-1a
        for (size_t i = 0; i < length; ++i)
            h = (h ^ uint8_t(text[i])) * 16777619u;
        memo = &fonts[fontSlot].widths[h % kWidthMemos];
        if (memo->length == length && memcmp(memo->text, text, length) == 0)
            return memo->width;
    }
    size_t pos = 0;
    int valid = 0;
    uint32_t cp = 0;
    FT_Vector run{0, 0};
    while (utf8_get_next_char(text, length, &pos, &valid, &cp) != -1) {
        const GlyphView gv = glyphAt(fontSlot, valid ? cp : 0, run);
        if (!gv.ok)
            continue;
        run.x += gv.advance.x;
        run.y += gv.advance.y;
    }
    // The pen started at 0, so where it ends is the width.
    const int width = int(run.x / 64);
    if (memo) {
        memcpy(memo->text, text, length);
        memo->length = uint32_t(length);
        memo->width = width;
    }
    return width;
}

int utf8_get_next_char(const char* text, size_t length, size_t* position, int* valid, uint32_t* codePoint) {
    const size_t pos = *position;
    if (pos >= length)
        return -1;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned b0 = s[pos];
    if (b0 < 0x80) {
        *position = pos + 1;
        *valid = 1;
        *codePoint = b0;
        return 1;
    }
    // Number of continuation bytes and the range the first of them must fall in.
    int more = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        more = 1;
    } else if (b0 == 0xE0) {
        more = 2;
        lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
        more = 2;
    } else if (b0 == 0xED) {
        more = 2;
        hi = 0x9F;
    } else if (b0 == 0xF0) {
        more = 3;
        lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        more = 3;
    } else if (b0 == 0xF4) {
        more = 3;
        hi = 0x8F;
    }
    uint32_t cp = b0 & (0x7F >> (more + 1));
    size_t k = 1;
    for (; more > 0 && k <= size_t(more); ++k) {
        if (pos + k >= length || s[pos + k] < lo || s[pos + k] > hi)
            break;
        cp = (cp << 6) | (s[pos + k] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    if (more == 0 || k <= size_t(more)) {
        *position = pos + k;
        *valid = 0;
        *codePoint = 0;
        return 1;
    }
    *position = pos + k;
    *valid = 1;
    *codePoint = cp;
    return 1;
}

size_t glyphCacheEntries(int fontSlot) {
    if (fontSlot < 0 || fontSlot >= FONT_SLOTS)
        return 0;
    FontSlot& fs = fonts[fontSlot];
    std::lock_guard<std::mutex> lk(fs.mu);
    size_t n = fs.glyphs.size();
    for (bool held : fs.asciiHeld)
        n += held ? 1 : 0;
    return n;
}
