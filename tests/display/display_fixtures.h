// Shared by the display tests: a framebuffer in ordinary memory with guard zones, the fonts
// linked into a test root, and the program's log without time stamps.
#pragma once

#include "app/startup.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/spectrum.h"
#include "support/testsupport.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// A pixel of a 32-bit buffer (bytes blue, green, red, 0).
inline Rgb pixelOf(const FrameBuffer& fb, const uint8_t* buf, int x, int y) {
    const uint8_t* p = buf + size_t(y) * fb.lineLength + size_t(x) * 4;
    return {p[2], p[1], p[0]};
}

// What the switch to the spectrum screens (4: 160 kHz, 5: 80 kHz) sets up before the grid.
inline void setSpectrumScreen(Works* w, int view, uint8_t wtFlags = 0) {
    w->viewType = view;
    divX = view == 5 ? 8 : 16;
    divY = 10;
    xRangeStart = 0;
    xRangeEnd = view == 5 ? 427 : 854;
    w->spanHz = view == 5 ? 80000 : 160000;
    w->wtFlags = wtFlags;
    InitGrid(w);
}

// Three buffers of `size` bytes, each between guard zones: a write outside a buffer changes a guard.
struct MemFb {
    static constexpr size_t kGuard = 4096;
    static constexpr uint8_t kGuardByte = 0xA5;
    FrameBuffer fb{};
    std::vector<uint8_t> store[3];

    explicit MemFb(int width = 800, int height = 480, uint32_t bytesPerPixel = 4) {
        fb.width = width;
        fb.height = height;
        fb.bytesPerPixel = bytesPerPixel;
        fb.lineLength = uint32_t(width) * bytesPerPixel;
        fb.size = fb.lineLength * uint32_t(height);
        for (auto& s : store)
            s.assign(fb.size + 2 * kGuard, kGuardByte);
        fb.screen = store[0].data() + kGuard;
        fb.back = store[1].data() + kGuard;
        fb.background = store[2].data() + kGuard;
        fill(0);
    }
    // Written behind the primitives' back: the next pass starts from whole frames.
    void fill(uint8_t v) {
        fbTouchAll(&fb);
        for (uint8_t* b : {fb.screen, fb.back, fb.background})
            std::fill(b, b + fb.size, v);
    }
    bool guardsIntact() const {
        for (const auto& s : store)
            for (size_t i = 0; i < kGuard; ++i)
                if (s[i] != kGuardByte || s[s.size() - 1 - i] != kGuardByte)
                    return false;
        return true;
    }
    std::vector<uint8_t> back() const { return {fb.back, fb.back + fb.size}; }
    std::vector<uint8_t> background() const { return {fb.background, fb.background + fb.size}; }
    uint8_t* at(uint8_t* buf, int x, int y) const {
        return buf + size_t(y) * fb.lineLength + size_t(x) * fb.bytesPerPixel;
    }
};

// Frees what fbInit allocated and maps (it never does so itself: the screen lives as long as the program).
inline void releaseFb(FrameBuffer* fb) {
    if (!fb)
        return;
    munmap(fb->screen, fb->size);
    free(fb->back);
    free(fb->background);
    delete fb;
}

constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";
constexpr const char* kParaTypeDir = "/usr/share/fonts/truetype/paratype";

// Links the fonts the program opens into a test root, from the fonts installed on this computer.
inline void linkFonts(const TempRoot& root) {
    namespace fs = std::filesystem;
    struct Link {
        std::string in, from;
    };
    const Link links[] = {
        {std::string(kDejaVuDir) + "/DejaVuSans.ttf", std::string(kDejaVuDir) + "/DejaVuSans.ttf"},
        {std::string(kDejaVuDir) + "/DejaVuSans-Bold.ttf", std::string(kDejaVuDir) + "/DejaVuSans-Bold.ttf"},
        {std::string(kDejaVuDir) + "/DejaVuSans-Oblique.ttf",
         std::string(kDejaVuDir) + "/DejaVuSans-Oblique.ttf"},
        {"/opt/fonts/PTS55F_W.ttf", std::string(kParaTypeDir) + "/PTS55F.ttf"},
        {"/opt/fonts/PTS75F_W.ttf", std::string(kParaTypeDir) + "/PTS75F.ttf"},
    };
    for (const auto& l : links) {
        fs::create_directories(fs::path(root.at(l.in)).parent_path());
        fs::create_symlink(l.from, root.at(l.in));
    }
}

// The log lines of a root as "level: text".
inline std::vector<std::string> logTexts(const TempRoot& root) {
    std::vector<std::string> out;
    for (const auto& line : root.logLines()) {
        // "YYYY-MM-DD HH:MM:SS.mmm " precedes the level
        out.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return out;
}
