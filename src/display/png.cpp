// libpng reports errors by longjmp back into getPng, so this file keeps to C: no object with a
// destructor lives across a setjmp, and everything a longjmp must release is held in locals
// that are volatile where they change after the setjmp.
#include "display/png.h"

#include "core/works.h"
#include "display/framebuffer.h"
#include "platform/platform.h"

#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rows from count on are not looked at, so the caller may pass a table whose tail is still
// uninitialised as long as count covers just the rows already allocated. A null table is accepted,
// which is what the read error path hands over when the table does not exist yet.
void freeRows(png_bytep* rows, png_uint_32 count) {
    if (!rows)
        return;
    for (png_uint_32 i = 0; i < count; ++i)
        free(rows[i]);
    free(rows);
}

// Takes the addresses of both pointers because png_destroy_read_struct sets them to null after
// freeing. The stream is closed separately, since libpng does not take ownership of a FILE given
// to png_init_io.
void release(png_structp* png, png_infop* info, FILE* fp) {
    png_destroy_read_struct(png, info, nullptr);
    fclose(fp);
}

// RGBA rows into the background buffer as blue, green, red, 0; alpha is not blended.
void copyToBackground(FrameBuffer* fb, png_bytep* rows, png_uint_32 width, png_uint_32 height, int x0,
                      int y0) {
    fbLock(fb);
    uint8_t* const background = fbTarget(fb, 1, x0, y0, x0 + int(width), y0 + int(height));
    for (png_uint_32 i = 0; i < height; ++i) {
        const int64_t y = int64_t(y0) + i;
        if (y < 0 || y >= fb->height)
            continue;
        const png_bytep src = rows[i];
        for (png_uint_32 c = 0; c < width; ++c) {
            const int64_t x = int64_t(x0) + c;
            const int64_t o = y * fb->lineLength + x * 4;
            if (x < 0 || x >= fb->width || o + 4 > int64_t(fb->size))
                continue;
            uint8_t* dst = background + o;
            const png_bytep px = src + size_t(c) * 4;
            dst[0] = px[2];
            dst[1] = px[1];
            dst[2] = px[0];
            dst[3] = 0;
        }
    }
    fbUnlock(fb);
}

// Where the chunk walk found a chunk claiming more bytes than the file holds.
enum ChunkClaim { CLAIMS_FIT, CLAIMS_BEYOND_HEADER, CLAIMS_BEYOND_IMAGE };

uint32_t bigEndian32(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// Walks the chunk headers after the signature against the size of the file. libpng allocates a
// chunk's claimed length before it reads the chunk, so a few damaged bytes could make it ask for
// gigabytes; a claim the file cannot hold is refused here instead. Which stage it falls in
// (before the first image data, or from there on) picks the message libpng's own failure would
// have given. The file is left positioned after the signature.
ChunkClaim walkChunks(FILE* fp) {
    struct stat st {};
    if (fstat(fileno(fp), &st) != 0)
        return CLAIMS_FIT; // no size to check against; libpng's own checks remain
    const uint64_t size = uint64_t(st.st_size);
    uint64_t pos = 8;
    bool inImage = false;
    ChunkClaim result = CLAIMS_FIT;
    while (pos + 8 <= size) {
        unsigned char head[8];
        if (fseek(fp, long(pos), SEEK_SET) != 0 || fread(head, 1, sizeof head, fp) != sizeof head)
            break;
        const uint32_t length = bigEndian32(head);
        if (memcmp(head + 4, "IDAT", 4) == 0)
            inImage = true;
        // length, type, data and checksum; PNG lengths stop at 2^31 - 1
        if (length > 0x7FFFFFFFu || pos + 12 + length > size) {
            result = inImage ? CLAIMS_BEYOND_IMAGE : CLAIMS_BEYOND_HEADER;
            break;
        }
        if (memcmp(head + 4, "IEND", 4) == 0)
            break;
        pos += 12 + uint64_t(length);
    }
    fseek(fp, 8, SEEK_SET);
    return result;
}

} // namespace

void getPng(Works* works) {
    FrameBuffer* fb = works->fb;
    char fileName[200];
    snprintf(fileName, sizeof fileName, "%.*s.png", int(strnlen(works->imageName, sizeof works->imageName)),
             works->imageName);

    FILE* fp = platFopen(fileName, "rb");
    if (!fp) {
        platLog(PLAT_LOG_ERR, "%s image could not be opened", fileName);
        return;
    }
    unsigned char header[8];
    if (fread(header, 1, sizeof header, fp) != sizeof header || png_sig_cmp(header, 0, sizeof header) != 0) {
        platLog(PLAT_LOG_ERR, "%s image is not a PNG file", fileName);
        fclose(fp);
        return;
    }

    switch (walkChunks(fp)) {
    case CLAIMS_BEYOND_HEADER:
        platLog(PLAT_LOG_ERR, "%s error during init_io", fileName);
        fclose(fp);
        return;
    case CLAIMS_BEYOND_IMAGE:
        platLog(PLAT_LOG_ERR, "%s error during reading image", fileName);
        fclose(fp);
        return;
    case CLAIMS_FIT:
        break;
    }

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
        platLog(PLAT_LOG_ERR, "%s PNG_create_read_struct failed", fileName);
        fclose(fp);
        return;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        platLog(PLAT_LOG_ERR, "%s PNG_create_info_struct failed", fileName);
        png_destroy_read_struct(&png, nullptr, nullptr);
        fclose(fp);
        return;
    }

    if (setjmp(png_jmpbuf(png))) {
        platLog(PLAT_LOG_ERR, "%s error during init_io", fileName);
        release(&png, &info, fp);
        return;
    }
    png_init_io(png, fp);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const int colorType = png_get_color_type(png, info);

    if (width > png_uint_32(fb->width)) {
        platLog(PLAT_LOG_ERR, "%s image has %d cols not %d", fileName, int(width), fb->width);
        release(&png, &info, fp);
        return;
    }
    if (height > png_uint_32(fb->height)) {
        platLog(PLAT_LOG_ERR, "%s image has %d rows not %d", fileName, int(height), fb->height);
        release(&png, &info, fp);
        return;
    }
    if (bitDepth != 8 || fb->bytesPerPixel != 4 || colorType != PNG_COLOR_TYPE_RGBA) {
        platLog(PLAT_LOG_ERR, "%s image has %d pixels not %d or color_type is %d not %d", fileName, bitDepth,
                int(fb->bytesPerPixel), colorType, PNG_COLOR_TYPE_RGBA);
        release(&png, &info, fp);
        return;
    }

    // Interlaced pictures decode correctly either way, but libpng warns on standard error unless
    // it is told to handle the passes itself.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    png_bytep* volatile rows = nullptr;
    volatile png_uint_32 rowsHeld = 0;
    if (setjmp(png_jmpbuf(png))) {
        platLog(PLAT_LOG_ERR, "%s error during reading image", fileName);
        freeRows(rows, rowsHeld);
        release(&png, &info, fp);
        return;
    }
    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * (height ? height : 1)));
    if (!rows) {
        platLog(PLAT_LOG_ERR, "%s unable to alloc row_pointers for image", fileName);
        release(&png, &info, fp);
        return;
    }
    const size_t rowBytes = png_get_rowbytes(png, info);
    for (png_uint_32 i = 0; i < height; ++i) {
        rows[i] = static_cast<png_bytep>(malloc(rowBytes));
        if (!rows[i]) {
            platLog(PLAT_LOG_ERR, "%s unable to alloc row_pointers[%d] for image", fileName, int(i));
            freeRows(rows, rowsHeld);
            release(&png, &info, fp);
            return;
        }
        rowsHeld = i + 1;
    }
    png_read_image(png, rows);

    copyToBackground(fb, rows, width, height, works->imageX, works->imageY);

    freeRows(rows, rowsHeld);
    release(&png, &info, fp);
}
