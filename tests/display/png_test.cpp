/*
 * Saves pictures with libpng, has getPng load them by name and compares the framebuffer memory
 * with what the same pixel formula gives. The fixture makes a temporary root the working
 * directory, points Works at an in-memory screen and fills its buffers with a known pattern, so
 * that an unwanted write shows as a changed byte. A good picture must leave the log empty, while a
 * refused one must leave the background as it was and put one line in the log. Snapshots for these
 * comparisons have to be taken before load runs.
 */
#include "display/png.h"

#include "core/works.h"
#include "display/display_fixtures.h"
#include "display/framebuffer.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The test pixel at (x, y): red, green, blue, alpha all vary, and alpha is never opaque on
// odd columns, so blending would show.
void testPixel(int x, int y, uint8_t* px) {
    // The casts keep the low eight bits, so the ramps wrap: at x = 60 red is 301 - 256 = 45.
    px[0] = uint8_t(x * 5 + 1);
    px[1] = uint8_t(y * 3 + 2);
    px[2] = uint8_t(x + y);
    px[3] = uint8_t(x & 1 ? 0x40 : 0xFF);
}

// Writes a picture with libpng's own writer. format is a PNG_FORMAT_... of the simplified API.
void writePng(const std::string& path, int width, int height, png_uint_32 format) {
    // A pixel takes channels * sampleBytes bytes. For PNG_FORMAT_LINEAR_RGB_ALPHA that is 4 * 2 =
    // 8, and the 8-bit test value goes into both bytes of a sample. Formats with fewer channels
    // use just the first values of testPixel.
    png_image image;
    // The simplified API needs a cleared struct, its opaque pointer null, and the version set
    // before the write.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = format;
    const size_t channels = PNG_IMAGE_SAMPLE_CHANNELS(format),
                 sampleBytes = PNG_IMAGE_SAMPLE_COMPONENT_SIZE(format);
    std::vector<uint8_t> pixels(size_t(width) * height * channels * sampleBytes);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t rgba[4];
            testPixel(x, y, rgba);
            for (size_t c = 0; c < channels; ++c)
                for (size_t b = 0; b < sampleBytes; ++b)
                    pixels[((size_t(y) * width + x) * channels + c) * sampleBytes + b] = rgba[c];
        }
    // The first 0 keeps linear samples at 16 bits in the file, which deep.png depends on; the
    // second stands for rows without padding. A failed ASSERT leaves this helper but not the
    // calling test.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr), 0)
        << image.message;
}

// The file must exist, since resize_file throws otherwise, and keep must be below its size, or the
// file would grow.
void truncateFile(const std::string& path, size_t keep) {
    std::filesystem::resize_file(path, keep);
}

class PngTest : public ::testing::Test {
  protected:
    TempRoot root;
    MemFb screen;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    std::string previousDir;

    // Pictures are found in the working directory: the root.
    void SetUp() override {
        // The working directory belongs to the whole process, so it is saved here and put back in
        // TearDown, which runs before the root member is destroyed.
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(root.path);
        works->fb = &screen.fb;
        for (uint8_t* b : {screen.fb.background, screen.fb.back, screen.fb.screen})
            for (uint32_t i = 0; i < screen.fb.size; ++i)
                b[i] = uint8_t(i * 13 + 5);
    }
    void TearDown() override { std::filesystem::current_path(previousDir); }

    // The name goes in without its extension; getPng adds ".png", as the expected log lines show.
    void load(const char* name) {
        snprintf(works->imageName, sizeof works->imageName, "%s", name);
        getPng(works.get());
    }
    std::vector<uint8_t> buffer(const uint8_t* b) const { return {b, b + screen.fb.size}; }
};

TEST_F(PngTest, AFullScreenPictureFillsTheBackgroundOnly) {
    writePng(root.at("/start.png"), 800, 480, PNG_FORMAT_RGBA);
    // These two are compared after the load to show that getPng leaves the drawing and the shown
    // buffer alone.
    const auto back = buffer(screen.fb.back), shown = buffer(screen.fb.screen);
    load("start");
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            uint8_t rgba[4];
            testPixel(x, y, rgba);
            const uint8_t* p = screen.at(screen.fb.background, x, y);
            // The framebuffer holds blue, green, red and a zero byte. Pixel (1, 0) is 6, 2, 1 with
            // alpha 0x40 and must arrive as 1, 2, 6, 0: the colours unblended, the alpha dropped.
            ASSERT_TRUE(p[0] == rgba[2] && p[1] == rgba[1] && p[2] == rgba[0] && p[3] == 0)
                << x << "," << y << " alpha " << int(rgba[3]);
        }
    EXPECT_EQ(buffer(screen.fb.back), back);
    EXPECT_EQ(buffer(screen.fb.screen), shown);
    EXPECT_TRUE(screen.guardsIntact());
    EXPECT_TRUE(root.logLines().empty());
}

// A 400 x 240 picture goes to the top left corner unscaled; pixels outside it must keep their four
// old bytes.
TEST_F(PngTest, ASmallerPictureLeavesThePreviousOneAroundIt) {
    writePng(root.at("/m5a.png"), 400, 240, PNG_FORMAT_RGBA);
    const auto before = buffer(screen.fb.background);
    load("m5a");
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x) {
            const size_t o = size_t(y) * 3200 + size_t(x) * 4;
            const uint8_t* p = screen.fb.background + o;
            if (x < 400 && y < 240) {
                uint8_t rgba[4];
                testPixel(x, y, rgba);
                ASSERT_TRUE(p[0] == rgba[2] && p[1] == rgba[1] && p[2] == rgba[0] && p[3] == 0)
                    << x << "," << y;
            } else {
                ASSERT_EQ(0, memcmp(p, before.data() + o, 4)) << x << "," << y;
            }
        }
}

TEST_F(PngTest, RefusedPicturesLeaveTheBackgroundAndSayWhy) {
    writePng(root.at("/wide.png"), 801, 480, PNG_FORMAT_RGBA);
    writePng(root.at("/tall.png"), 800, 481, PNG_FORMAT_RGBA);
    writePng(root.at("/rgb.png"), 800, 480, PNG_FORMAT_RGB);
    // Small pictures pass the size limits, so the sample depth or the colour type has to be the
    // reason for refusal.
    writePng(root.at("/deep.png"), 20, 20, PNG_FORMAT_LINEAR_RGB_ALPHA);
    writePng(root.at("/grey.png"), 20, 20, PNG_FORMAT_GA);
    const char jpeg[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01";
    // The explicit length keeps the zero bytes inside the array and drops the terminator.
    root.write("/photo.png", std::string(jpeg, sizeof jpeg - 1));
    // Three bytes are less than the eight of a PNG signature, so this gets the same message as a
    // foreign file.
    root.write("/short.png", "\x89PN");
    writePng(root.at("/header.png"), 800, 480, PNG_FORMAT_RGBA);
    truncateFile(root.at("/header.png"), 20); // inside the header chunk
    writePng(root.at("/cut.png"), 800, 480, PNG_FORMAT_RGBA);
    // The header survives here, so the failure comes while rows are read, and rows already decoded
    // must not show in the background.
    truncateFile(root.at("/cut.png"), std::filesystem::file_size(root.at("/cut.png")) / 2);
    writePng(root.at("/badcrc.png"), 8, 8, PNG_FORMAT_RGBA);
    {
        std::fstream f(root.at("/badcrc.png"), std::ios::in | std::ios::out | std::ios::binary);
        // Offset 16 is 8 bytes of signature, 4 of chunk length and 4 of chunk type. The mode in |
        // out keeps the rest of the file.
        f.seekp(16); // the width in the header chunk, which its CRC no longer matches
        f.put('\x01');
    }

    struct Case {
        const char* name;
        const char* message;
    };
    // In the "pixels" messages the first number is the bit depth of a sample, 8 or 16, and the
    // second the bytes per pixel of the screen. Colour types are PNG's own: 2 is RGB, 4 grey with
    // alpha, 6 RGBA.
    const Case cases[] = {
        {"nothere", "err: nothere.png image could not be opened"},
        {"photo", "err: photo.png image is not a PNG file"},
        {"short", "err: short.png image is not a PNG file"},
        {"header", "err: header.png error during init_io"},
        {"badcrc", "err: badcrc.png error during init_io"},
        {"wide", "err: wide.png image has 801 cols not 800"},
        {"tall", "err: tall.png image has 481 rows not 480"},
        {"rgb", "err: rgb.png image has 8 pixels not 4 or color_type is 2 not 6"},
        {"deep", "err: deep.png image has 16 pixels not 4 or color_type is 6 not 6"},
        {"grey", "err: grey.png image has 8 pixels not 4 or color_type is 4 not 6"},
        {"cut", "err: cut.png error during reading image"},
    };
    const auto before = buffer(screen.fb.background);
    for (const auto& c : cases) {
        // Removing the log first leaves exactly one line to compare per case.
        std::filesystem::remove(root.at("/var/log/bixzal.log"));
        load(c.name);
        EXPECT_EQ(logTexts(root), std::vector<std::string>{c.message}) << c.name;
        EXPECT_EQ(buffer(screen.fb.background), before) << c.name;
    }
    EXPECT_TRUE(screen.guardsIntact());
}

TEST_F(PngTest, OnlyA32BitScreenTakesPictures) {
    MemFb narrow(800, 480, 2);
    works->fb = &narrow.fb;
    writePng(root.at("/img1.png"), 800, 480, PNG_FORMAT_RGBA);
    // The fixture's buffer() copies by the size of its own screen, so the narrow one is copied by
    // hand.
    const auto before = std::vector<uint8_t>(narrow.fb.background, narrow.fb.background + narrow.fb.size);
    load("img1");
    EXPECT_EQ(logTexts(root),
              std::vector<std::string>{"err: img1.png image has 8 pixels not 2 or color_type is 6 not 6"});
    EXPECT_EQ(std::vector<uint8_t>(narrow.fb.background, narrow.fb.background + narrow.fb.size), before);
}

// The name is a path relative to the working directory, not to the system image's root.
TEST_F(PngTest, PicturesAreTakenFromTheWorkingDirectory) {
    std::filesystem::create_directories(root.at("/pics"));
    writePng(root.at("/pics/status.png"), 2, 1, PNG_FORMAT_RGBA);
    // This replaces the directory set by SetUp; TearDown still goes back to the one saved there.
    std::filesystem::current_path(root.at("/pics"));
    load("status");
    EXPECT_TRUE(root.logLines().empty());
    uint8_t rgba[4];
    testPixel(1, 0, rgba);
    const uint8_t* p = screen.at(screen.fb.background, 1, 0);
    EXPECT_TRUE(p[0] == rgba[2] && p[1] == rgba[1] && p[2] == rgba[0] && p[3] == 0);
}

} // namespace
