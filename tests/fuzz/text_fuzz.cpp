// UTF-8 text: the first byte picks the font slot, the next two the pen position, the rest is the
// text, decoded step by step and drawn with the program's fonts.
//
// A first byte with its top bit set asks for a sweep instead: the text's first code point and the
// two bytes after the position give a start and a count (up to 65536), and each code point of the
// range is drawn alone. Whatever the sweeps draw, the glyph cache must not take the memory of the
// process with it: a process that replays sweeps over every plane stays within bounds.
#include "display/display_fixtures.h"
#include "display/text.h"
#include "display/text_reference.h"
#include "fuzz/fuzz_support.h"

#include <sanitizer/allocator_interface.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kGrowthLimit = size_t(256) << 20;

// Bytes allocated once the fonts are loaded, before any text is drawn.
size_t baseline = 0;

void loadFontsOnce() {
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    fuzzLinkFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                 "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    fuzzLinkFile("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                 "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    fuzzLinkFile("/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf",
                 "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf");
    fuzzLinkFile("/opt/fonts/PTS55F_W.ttf", "/usr/share/fonts/truetype/paratype/PTS55F.ttf");
    fuzzLinkFile("/opt/fonts/PTS75F_W.ttf", "/usr/share/fonts/truetype/paratype/PTS75F.ttf");
    LoadFonts();
    baseline = __sanitizer_get_current_allocated_bytes();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    fuzzRootInit();
    loadFontsOnce();
    static MemFb screen;
    const int slot = (data[0] & 0x7F) % 12;
    const int x = int(int8_t(data[1])) * 8 + 400;
    const int y = int(int8_t(data[2])) * 4 + 240;

    if (data[0] & 0x80) {
        if (size < 6)
            return 0;
        const uint32_t count = (uint32_t(data[3]) << 8 | data[4]) + 1;
        size_t pos = 0;
        int valid = 0;
        uint32_t start = 0;
        utf8_get_next_char(reinterpret_cast<const char*>(data + 5), size - 5, &pos, &valid, &start);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t cp = (start + i) % 0x110000;
            if (cp == 0 || (cp >= 0xD800 && cp < 0xE000))
                continue;
            const std::string one = encodeUtf8(cp);
            putString(slot, x, y, one.c_str(), 255, 255, 255, &screen.fb);
        }
    } else {
        std::unique_ptr<char[]> text(new char[size - 3]);
        memcpy(text.get(), data + 3, size - 3);
        size_t pos = 0;
        int valid = 0;
        uint32_t cp = 0;
        while (utf8_get_next_char(text.get(), size - 3, &pos, &valid, &cp) == 1) {
            if (pos > size - 3)
                fuzzFail("the decoder stepped past the end of the text", "");
        }
        const std::string z(reinterpret_cast<const char*>(data + 3), size - 3);
        putString(slot, x, y, z.c_str(), 200, 100, 50, &screen.fb);
        if (getStringSpace(slot, z.c_str()) < 0)
            fuzzFail("a text has a negative width", z);
    }
    if (!screen.guardsIntact())
        fuzzFail("text was drawn outside the back buffer", "");

    const size_t now = __sanitizer_get_current_allocated_bytes();
    if (now > baseline + kGrowthLimit)
        fuzzFail("the memory of the process keeps growing with the text drawn",
                 std::to_string((now - baseline) >> 20) + " MB more than before the first text");
    return 0;
}
