// Text: UTF-8 strings rendered with FreeType into the back buffer, blended with what is there.
// Fonts are loaded once into numbered slots; callers name the slot, not the font file.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>

struct FrameBuffer;

constexpr int FONT_SLOTS = 20;

extern FT_Library library;       // the most recently created FreeType instance
extern FT_Face face[FONT_SLOTS]; // nullptr where no font could be loaded
extern FT_GlyphSlot slot[FONT_SLOTS];

// Opens face 0 of a font file (system path) into a slot at a pixel height, replacing what the
// slot held. Failures are logged only; the slot is then unusable and text drawn with it is
// skipped. Returns 0 when every step succeeded, -1 otherwise (a face that opened but refused its
// pixel size still draws, at the face's own size).
int TTFLoad(const char* fileName, int pixelSize, int fontSlot);

// The fonts of start-up, in the order start-up loads them.
void LoadFonts();

// Draws text with its first pen position at (x, y), y the baseline, into the back buffer.
void putString(int fontSlot, int x, int y, const char* text, uint8_t red, uint8_t green, uint8_t blue,
               FrameBuffer* fb);

// Width in whole pixels: the sum of the glyph advances, which is how far putString moves the pen.
int getStringSpace(int fontSlot, const char* text);

// Decodes one UTF-8 sequence at *position. Returns -1 at the end (*position >= length), else 1
// with *position past the sequence, *valid 1 and *codePoint set, or *valid 0 and *codePoint 0 for
// an ill-formed sequence, of which the longest prefix that could still start a well-formed one
// is consumed (at least one byte).
int utf8_get_next_char(const char* text, size_t length, size_t* position, int* valid, uint32_t* codePoint);

// Glyphs the slot holds rendered (for tests and diagnostics): at most a fixed number per slot.
size_t glyphCacheEntries(int fontSlot);
