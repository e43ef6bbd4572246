// The screen's text drawing done the plain way, calling FreeType for every character of every
// text: the standard the cached renderer is held to, pixel for pixel, and the baseline of its
// benchmark. Faces here are the test's own, opened straight from the font files.
#pragma once

#include <cstdint>
#include <string>

#include "display/framebuffer.h"
#include "display/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>

// Owns both FreeType handles. The face is released before the library that made it, and the null
// checks let a half-finished load clean up. Copies are deleted because two owners would free the
// same handles twice.
struct RefFont {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    RefFont() = default;
    RefFont(const RefFont&) = delete;
    RefFont& operator=(const RefFont&) = delete;
    ~RefFont() {
        if (face)
            FT_Done_Face(face);
        if (lib)
            FT_Done_FreeType(lib);
    }
    bool load(const char* path, int pixelSize) {
        return FT_Init_FreeType(&lib) == 0 && FT_New_Face(lib, path, 0, &face) == 0 &&
               FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixelSize)) == 0;
    }
};

inline void refPutString(FT_Face f, int x, int y, const char* text, uint8_t red, uint8_t green, uint8_t blue,
                         FrameBuffer* fb) {
    FT_Vector pen;
    pen.x = FT_Pos(x) * 64;
    pen.y = FT_Pos(y) * 64;
    FT_Matrix matrix = {0x10000, 0, 0, 0x10000};
    const size_t length = strlen(text);
    size_t pos = 0;
    int valid;
    uint32_t cp;
    while (utf8_get_next_char(text, length, &pos, &valid, &cp) != -1) {
        if (!valid)
            cp = 0;
        // The pen counts 64ths of a pixel. Passed as the translation, it shifts the outline before
        // rendering, so a fractional pen changes the coverage itself.
        FT_Set_Transform(f, &matrix, &pen);
        if (FT_Load_Char(f, cp, FT_LOAD_RENDER) != 0)
            continue;
        FT_GlyphSlot g = f->glyph;
        const int rows = int(g->bitmap.rows), pitch = g->bitmap.pitch;
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < pitch; ++j) {
                const unsigned a = g->bitmap.buffer[(rows - 1 - i) * pitch + j];
                const long column = pen.x / 64 + j;
                // Row i = 0 is the bitmap's bottom row. With the pen at y = 200, a height of 1280
                // and a bearing of 1024, it lands on (12800 + 1280 - 1024) / 64 = 204, four rows
                // under the baseline.
                const long row = (pen.y + g->metrics.height - g->metrics.horiBearingY) / 64 - i;
                // Columns are not clipped: one past the right edge runs on into the next row, and
                // only offsets outside the whole buffer are dropped.
                const long o = column * long(fb->bytesPerPixel) + row * long(fb->lineLength);
                if (o < 0 || o + 3 >= long(fb->size))
                    continue;
                uint8_t* p = fb->back + o;
                // The colour is ANDed with the coverage, not scaled by it: old 100, colour 200 and
                // a = 128 give 49 + 128 = 177. The first term is at most 255 - a and the second at
                // most a, so the sum fits a byte.
                p[0] = uint8_t((p[0] * (255 - a)) / 255 + (blue & a));
                p[1] = uint8_t((p[1] * (255 - a)) / 255 + (green & a));
                p[2] = uint8_t((p[2] * (255 - a)) / 255 + (red & a));
                p[3] = 0;
            }
        pen.x += g->advance.x;
        pen.y += g->advance.y;
    }
}

inline int refStringSpace(FT_Face f, const char* text) {
    FT_Vector run = {0, 0};
    FT_Matrix matrix = {0x10000, 0, 0, 0x10000};
    // Summed in 64ths and divided once at the end: three advances of 672 make 2016, which is 31
    // pixels, not 30.
    FT_Pos sum = 0;
    const size_t length = strlen(text);
    size_t pos = 0;
    int valid;
    uint32_t cp;
    while (utf8_get_next_char(text, length, &pos, &valid, &cp) != -1) {
        FT_Set_Transform(f, &matrix, &run);
        if (FT_Load_Char(f, valid ? cp : 0, FT_LOAD_RENDER) != 0)
            continue;
        sum += f->glyph->advance.x;
        run.x += f->glyph->advance.x;
        run.y += f->glyph->advance.y;
    }
    return int(sum / 64);
}

// The UTF-8 bytes of a code point.
inline std::string encodeUtf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}
