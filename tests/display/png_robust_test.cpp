// Background pictures from damaged files: every truncation and random byte changes of small
// valid pictures (plain and interlaced, with several data chunks and a text chunk), also with
// the chunk checksums made right again so that the damage reaches libpng's parsers. Whatever
// the file, the background is either untouched or holds the whole picture, nothing outside the
// picture changes, and no memory or file descriptor is left behind.
#include "display/png.h"

#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/framebuffer.h"
#include "support/robust.h"
#include "support/testsupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kW = 23, kH = 11;

void pixelAt(int x, int y, uint8_t* px) {
    px[0] = uint8_t(x * 11 + 3);
    px[1] = uint8_t(y * 7 + 1);
    px[2] = uint8_t(x * y + 5);
    px[3] = uint8_t(x & 1 ? 0x80 : 0xFF);
}

void appendTo(png_structp png, png_bytep data, size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// An 8-bit RGBA picture written by libpng into `out`; small compression buffers split the image
// data into several chunks. C only between the setjmp and its return.
bool encode(std::string* out, png_bytep* rows, int interlace) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendTo, nullptr);
    png_set_compression_buffer_size(png, 64);
    png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGBA, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("background");
    png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::string picture(int interlace) {
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4);
    std::vector<png_bytep> rows(kH);
    for (int y = 0; y < kH; ++y) {
        rows[y] = pixels.data() + size_t(y) * kW * 4;
        for (int x = 0; x < kW; ++x)
            pixelAt(x, y, rows[y] + x * 4);
    }
    std::string out;
    EXPECT_TRUE(encode(&out, rows.data(), interlace));
    return out;
}

uint32_t be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

// Start offsets of the chunks of a valid file.
std::vector<size_t> chunkStarts(const std::string& png) {
    std::vector<size_t> starts;
    for (size_t at = 8; at + 12 <= png.size(); at += 12 + be32(png, at))
        starts.push_back(at);
    return starts;
}

// The chunk checksum of PNG (CRC-32, reflected polynomial 0xEDB88320).
uint32_t crc32Of(const std::string& s, size_t at, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at; i < at + n; ++i) {
        crc ^= uint8_t(s[i]);
        for (int b = 0; b < 8; ++b)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// True when a chunk the reader gets to claims more than 100 000 bytes. libpng allocates and
// clears the whole claimed length of a text chunk before it finds the file short (2 GB for a
// file of 240 bytes); such files take seconds and gigabytes each, so the loops here leave them
// out. The reader stops at the first critical chunk whose checksum is wrong.
bool claimsHugeChunk(const std::string& png) {
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t len = be32(png, at);
        if (len > 100000)
            return true;
        const bool critical = !(png[at + 4] & 0x20);
        if (at + 12 + len > png.size() ||
            (critical && crc32Of(png, at + 4, 4 + len) != be32(png, at + 8 + len)))
            return false;
        at += 12 + len;
    }
    return false;
}

// One byte of a chunk's type or data changed, and the chunk's checksum made to match again.
std::string mutateWithCrc(Rng& rng, const std::string& png) {
    const std::vector<size_t> starts = chunkStarts(png);
    const size_t at = rng.pick(starts);
    const uint32_t len = be32(png, at);
    std::string m = png;
    const size_t pos = at + 4 + rng.below(4 + len);
    static const uint8_t kHot[] = {0, 1, 2, 3, 4, 6, 7, 8, 16, 0x7F, 0x80, 0xFF};
    m[pos] = rng.chance(50) ? char(rng.pick(kHot)) : rng.byte();
    const uint32_t crc = crc32Of(m, at + 4, 4 + len);
    for (int i = 0; i < 4; ++i)
        m[at + 8 + len + size_t(i)] = char(crc >> (24 - 8 * i));
    return m;
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

class PngRobust : public ::testing::Test {
  protected:
    TempRoot root;
    MemFb screen{64, 32};
    std::unique_ptr<Works> works = std::make_unique<Works>();
    std::string previousDir;
    std::vector<uint8_t> pattern;
    int loaded = 0, refused = 0;

    void SetUp() override {
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(root.path);
        works->fb = &screen.fb;
        snprintf(works->imageName, sizeof works->imageName, "%s", "m1");
        // The fourth byte of every pixel is 0x5A; a loaded pixel gets 0 there.
        pattern.resize(screen.fb.size);
        for (uint32_t i = 0; i < screen.fb.size; ++i)
            pattern[i] = i % 4 == 3 ? 0x5A : uint8_t(i * 29 + 7);
    }
    void TearDown() override { std::filesystem::current_path(previousDir); }

    // Loads `file` at (x, y) and checks the background: untouched, or written exactly over the
    // picture's rectangle (with the picture's own pixels when `pixelsKnown`).
    void load(const std::string& file, int x, int y, bool pixelsKnown, int width = kW, int height = kH) {
        root.write("/m1.png", file);
        FrameBuffer& fb = screen.fb;
        memcpy(fb.background, pattern.data(), fb.size);
        const std::vector<uint8_t> back(fb.back, fb.back + fb.size), shown(fb.screen, fb.screen + fb.size);
        works->imageX = x;
        works->imageY = y;
        getPng(works.get());

        ASSERT_TRUE(screen.guardsIntact());
        ASSERT_TRUE(std::equal(back.begin(), back.end(), fb.back));
        ASSERT_TRUE(std::equal(shown.begin(), shown.end(), fb.screen));
        if (memcmp(fb.background, pattern.data(), fb.size) == 0) {
            refused++;
            return;
        }
        loaded++;
        for (int py = 0; py < fb.height; ++py)
            for (int px = 0; px < fb.width; ++px) {
                const size_t o = size_t(py) * fb.lineLength + size_t(px) * 4;
                const uint8_t* p = fb.background + o;
                const bool inside = px >= x && px < int64_t(x) + width && py >= y && py < int64_t(y) + height;
                if (!inside) {
                    ASSERT_EQ(memcmp(p, pattern.data() + o, 4), 0)
                        << "outside the picture at " << px << "," << py;
                    continue;
                }
                ASSERT_EQ(p[3], 0) << "part of the picture missing at " << px << "," << py;
                if (pixelsKnown) {
                    uint8_t rgba[4];
                    pixelAt(px - x, py - y, rgba);
                    ASSERT_TRUE(p[0] == rgba[2] && p[1] == rgba[1] && p[2] == rgba[0])
                        << "wrong pixel at " << px << "," << py;
                }
            }
    }
};

TEST_F(PngRobust, EveryTruncation) {
    const int fds = openDescriptors();
    for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
        const std::string png = picture(interlace);
        ASSERT_GT(chunkStarts(png).size(), 4u);
        for (size_t keep = 0; keep <= png.size() && !HasFailure(); ++keep) {
            SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(png.size()));
            load(png.substr(0, keep), 3, 2, true);
        }
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 100);
    EXPECT_EQ(openDescriptors(), fds);
}

TEST_F(PngRobust, RandomByteChanges) {
    Rng rng(0x9A6E0001);
    const std::string pngs[2] = {picture(PNG_INTERLACE_NONE), picture(PNG_INTERLACE_ADAM7)};
    const int fds = openDescriptors();
    for (int i = 0; i < 2500 && !HasFailure(); ++i) {
        const std::string& png = pngs[i % 2];
        const std::string m = rng.chance(70) ? mutateByte(rng, png, std::string("\0\x01\x7f\x80\xff", 5))
                                             : mutateMany(rng, png, rng.range(2, 8));
        if (claimsHugeChunk(m))
            continue;
        SCOPED_TRACE("case " + std::to_string(i));
        // Off the screen on any side as well: the picture is clipped.
        load(m, rng.range(-30, 70), rng.range(-15, 40), true);
    }
    EXPECT_GT(loaded, 100);
    EXPECT_GT(refused, 100);
    EXPECT_EQ(openDescriptors(), fds);
}

TEST_F(PngRobust, ChangesBehindCorrectChecksums) {
    Rng rng(0x9A6E0002);
    const std::string pngs[2] = {picture(PNG_INTERLACE_NONE), picture(PNG_INTERLACE_ADAM7)};
    const int fds = openDescriptors();
    for (int i = 0; i < 2500 && !HasFailure(); ++i) {
        std::string m = mutateWithCrc(rng, pngs[i % 2]);
        if (rng.chance(20))
            m = mutateWithCrc(rng, m);
        if (claimsHugeChunk(m))
            continue;
        SCOPED_TRACE("case " + std::to_string(i));
        // The picture's size is what its (possibly changed) header says.
        load(m, rng.range(-30, 70), rng.range(-15, 40), false, int(be32(m, 16)), int(be32(m, 20)));
    }
    EXPECT_GT(loaded, 100);
    EXPECT_GT(refused, 100);
    EXPECT_EQ(openDescriptors(), fds);
}

} // namespace
