// Copying only the drawn regions must show exactly what copying whole frames shows. Each test
// runs the same drawing twice, once on a framebuffer that tracks regions and once on one forced
// to copy whole frames, and compares every frame byte for byte.
#include "app/refreshloop.h"
#include "core/records.h"
#include "core/works.h"
#include "platform/platform.h"
#include "display/display_fixtures.h"
#include "display/framebuffer.h"
#include "display/png.h"
#include "display/spectrum.h"
#include "display/text.h"
#include "errors/errors.h"
#include "screens/pictures.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The passes' clock starts at the monotonic clock, which the program's own activity stamps (a band
// change, a key) take; read once, so the whole-frame run forked off shares it.
const int64_t kEpochMs = platMonotonicMs();
constexpr uint32_t kFewCommands = 40; // a short list, so that a pass can overflow it

// Where two frames first differ, as "x, y", or "" when they are equal.
std::string firstDifference(const FrameBuffer& fb, const uint8_t* a, const uint8_t* b) {
    for (uint32_t o = 0; o < fb.size; ++o)
        if (a[o] != b[o])
            return std::to_string((o % fb.lineLength) / fb.bytesPerPixel) + ", " +
                   std::to_string(o / fb.lineLength);
    return "";
}

// --- the primitives -------------------------------------------------------------------------

// One call of a random primitive, on or off the screen's edges.
void drawOneRandomly(std::mt19937& rng, FrameBuffer* fb) {
    auto coord = [&](int span) { return int(rng() % unsigned(span + 80)) - 40; };
    auto colour = [&] { return uint8_t(rng()); };
        switch (rng() % 6) {
        case 0: {
            int x0 = coord(fb->width), y0 = coord(fb->height), x1 = coord(fb->width), y1 = coord(fb->height);
            // Half of them along a row or a column, as the grid and the frames of the boxes are.
            switch (rng() % 4) {
            case 0:
                x1 = x0;
                break;
            case 1:
                y1 = y0;
                break;
            }
            DrawLine(x0, y0, x1, y1, colour(), colour(), colour(), fb, 0);
            break;
        }
        case 1:
            DrawHorizontalLine(coord(fb->width), coord(fb->height), coord(fb->width), colour(), colour(),
                               colour(), fb, 0);
            break;
        case 2: {
            const int x = coord(fb->width), y = coord(fb->height), w = int(rng() % 60), h = int(rng() % 40);
            std::vector<uint8_t> px(size_t(w) * size_t(h) * 3, uint8_t(rng()));
            DrawVect(x, y, x + w, y + h, fb, 0, px.data(), int(rng() % 2));
            break;
        }
        case 3: {
            const int x = coord(fb->width), y = coord(fb->height);
            DrawFilledRect(x, y, x + int(rng() % 90), y + int(rng() % 50), colour(), colour(), colour(), fb, 0);
            break;
        }
        case 4: {
            // A trace: short steps, some of them standing still.
            std::vector<FbPoint> trace(rng() % 30);
            FbPoint at = {coord(fb->width), coord(fb->height)};
            for (FbPoint& p : trace) {
                p = at;
                at.x += int(rng() % 3);
                at.y += int(rng() % 9) - 4;
            }
            DrawPolyline(trace.data(), int(trace.size()), colour(), colour(), colour(), fb, 0);
            break;
        }
        default:
            putString(int(rng() % 12), coord(fb->width), coord(fb->height), "Bxz 14.070MHz", colour(),
                      colour(), colour(), fb);
        }
}

// A random mix of every primitive, with now and then a new background or more calls than the
// list holds.
void drawRandomly(std::mt19937& rng, FrameBuffer* fb, int pass) {
    const int shapes = pass % 7 == 3 ? int(kFewCommands) + 10 : int(rng() % 12);
    for (int i = 0; i < shapes; ++i) {
        if (pass % 11 == 5 && i == shapes / 2) { // a background write in the middle of a pass
            const uint8_t grey = uint8_t(rng());
            DrawHorizontalLine(0, int(rng() % 480), 800, grey, grey, grey, fb, 1);
        }
        drawOneRandomly(rng, fb);
    }
}

TEST(Regions, RandomDrawingShowsWhatWholeFramesShow) {
    TempRoot root;
    linkFonts(root);
    LoadFonts();
    MemFb tracked, whole;
    whole.fb.fullCopy = true;
    tracked.fb.maxCommands = kFewCommands;
    std::mt19937 seedA(7), seedB(7);
    for (MemFb* m : {&tracked, &whole})
        for (uint32_t o = 0; o < m->fb.size; ++o)
            m->fb.background[o] = uint8_t(o * 13 / 7);
    for (int pass = 0; pass < 120; ++pass) {
        for (auto [m, rng] : {std::pair{&tracked, &seedA}, std::pair{&whole, &seedB}}) {
            fbSetBack(&m->fb);
            drawRandomly(*rng, &m->fb, pass);
            fbRealize(&m->fb);
        }
        ASSERT_EQ(firstDifference(tracked.fb, tracked.fb.screen, whole.fb.screen), "") << "pass " << pass;
        ASSERT_EQ(firstDifference(tracked.fb, tracked.fb.back, whole.fb.back), "") << "pass " << pass;
    }
    EXPECT_TRUE(tracked.guardsIntact());
}

// The case regions are for: a still picture of overlapping calls where a few change each pass,
// so that the calls drawn again meet others that are not, under them and over them.
TEST(Regions, FewChangesAmongStillCallsShowWhatWholeFramesShow) {
    TempRoot root;
    linkFonts(root);
    LoadFonts();
    MemFb tracked, whole;
    whole.fb.fullCopy = true;
    for (MemFb* m : {&tracked, &whole})
        for (uint32_t o = 0; o < m->fb.size; ++o)
            m->fb.background[o] = uint8_t(o * 13 / 7);
    constexpr int kCalls = 60;
    for (int pass = 0; pass < 200; ++pass) {
        for (MemFb* m : {&tracked, &whole}) {
            fbSetBack(&m->fb);
            for (int i = 0; i < kCalls; ++i) {
                const bool changes = i % 20 == pass % 20;
                std::mt19937 rng(uint32_t(changes ? 1000 + pass * kCalls + i : i));
                drawOneRandomly(rng, &m->fb);
            }
            fbRealize(&m->fb);
        }
        ASSERT_EQ(firstDifference(tracked.fb, tracked.fb.screen, whole.fb.screen), "") << "pass " << pass;
        ASSERT_EQ(firstDifference(tracked.fb, tracked.fb.back, whole.fb.back), "") << "pass " << pass;
    }
    EXPECT_TRUE(tracked.guardsIntact());
}

TEST(Regions, AnUnchangedFrameLeavesTheScreenAlone) {
    TempRoot root;
    linkFonts(root);
    LoadFonts();
    MemFb m;
    static int shown;
    shown = 0;
    m.fb.shown = [] { ++shown; };
    auto frame = [&](int needleX) {
        fbSetBack(&m.fb);
        DrawLine(210, 260, needleX, 100, 255, 0, 0, &m.fb, 0);
        putString(8, 155, 160, "FORWARD", 0, 0, 0, &m.fb);
        fbRealize(&m.fb);
    };
    frame(100);
    EXPECT_EQ(shown, 1) << "the first frame is shown whole";
    for (int i = 0; i < 3; ++i)
        frame(100);
    EXPECT_EQ(shown, 1) << "the same picture again writes nothing to the screen";
    frame(120);
    EXPECT_EQ(shown, 2) << "a moved needle is shown";
    EXPECT_EQ(pixelOf(m.fb, m.fb.screen, 210, 260), (Rgb{255, 0, 0}));
    // Where the needle was, the background is back.
    frame(120);
    EXPECT_EQ(shown, 2);
    const std::vector<uint8_t> before(m.fb.screen, m.fb.screen + m.fb.size);
    fbTouchAll(&m.fb); // something wrote the buffers behind the primitives' back
    frame(120);
    EXPECT_EQ(shown, 3) << "an untracked write makes the next frame whole";
    EXPECT_EQ(before, std::vector<uint8_t>(m.fb.screen, m.fb.screen + m.fb.size));
}

// Scenes where a call that did not change must still be drawn again, where calls are joined, or
// where drawing happens outside the loop's passes. Each runs its passes on both kinds of
// framebuffer and compares the screen and the back buffer after every one.
struct Scene {
    const char* legend;
    void (*draw)(FrameBuffer* fb, int pass);
    void (*between)(FrameBuffer* fb, int pass); // after fbRealize, before the next fbSetBack
    void (*before)(int pass) = nullptr;         // once for both framebuffers, before the pass
};

// The ring the ring scenes draw; both framebuffers draw the same one, as both runs of a scene
// see the same rows.
FbRing sceneRing;
void pushSceneRow(int pass) {
    uint32_t* row = fbRingPush(&sceneRing);
    for (int x = 0; x < sceneRing.width; ++x)
        row[x] = (uint32_t(pass * 53 + x * 7) & 0xFFFFFF) | (x % 9 == 0 ? 0x00FF0000u : 0u);
}

const Scene kScenes[] = {
    {"texts under and over a moving needle",
     [](FrameBuffer* fb, int pass) {
         putString(8, 150, 160, "FORWARD", 0, 0, 0, fb);
         for (int dx : {0, -1, 1})
             DrawLine(210 + dx, 260, 100 + 9 * pass, 70, 255, 0, 0, fb, 0);
         putString(8, 120, 150, "14.070MHz", 20, 200, 20, fb);
     },
     nullptr},
    {"boxes filled a row of each at a time, one changing colour, one overlapping the next",
     [](FrameBuffer* fb, int pass) {
         for (int y = 400; y < 460; ++y) {
             DrawHorizontalLine(10, y, 60, 40, 40, 40, fb, 0);
             DrawHorizontalLine(70, y, 130, pass % 3 == 1 ? 250 : 40, 40, 40, fb, 0);
             DrawHorizontalLine(120, y + 5, 180, 90, 90, 200, fb, 0); // overlaps the box before it
         }
         putString(0, 80, 440, pass % 2 ? "ON" : "OFF", 255, 255, 255, fb);
     },
     nullptr},
    {"a picture over a line moving beneath it, another half off the screen",
     [](FrameBuffer* fb, int pass) {
         static std::vector<uint8_t> px;
         px.assign(size_t(200) * 50 * 3, 0);
         for (size_t i = 0; i < px.size(); ++i)
             px[i] = uint8_t(i * 7 + size_t(pass) * 13 * (i < 600 ? 1 : 0));
         DrawLine(90 + 4 * pass, 110, 330 - 4 * pass, 170, 255, 255, 255, fb, 0);
         DrawVect(100, 100, 300, 150, fb, 0, px.data(), pass % 2);
         DrawVect(700, 450, 900, 500, fb, 0, px.data(), 1);
         putString(6, 110, 140, "-80", 180, 180, 180, fb);
     },
     nullptr},
    {"a ring scrolling now and then over a line moving beneath it, turned over, once a whole turn "
     "between two frames, made again and resized",
     [](FrameBuffer* fb, int pass) {
         DrawLine(90 + 4 * pass, 110, 330 - 4 * pass, 170, 255, 255, 255, fb, 0);
         DrawRing(100, 100, &sceneRing, fb, pass / 4 % 2);
         DrawRing(740, 470, &sceneRing, fb, 1); // over the right edge and the bottom
         putString(6, 110, 140, "-80", 180, 180, 180, fb);
     },
     nullptr,
     [](int pass) {
         if (pass == 0 || pass == 9)
             fbRingReset(&sceneRing, pass == 0 ? 200 : 150, pass == 0 ? 50 : 70);
         // Unchanged on some passes, drawn again where the line moved; once as many new rows as
         // it holds, which brings its newest row back to the same place.
         const int rows = pass == 5 ? sceneRing.rows : pass % 3 != 1 ? 1 : 0;
         for (int k = 0; k < rows; ++k)
             pushSceneRow(pass * 100 + k);
     }},
    {"a ring made again at its own place every pass, with one new row each time",
     [](FrameBuffer* fb, int) { DrawRing(300, 200, &sceneRing, fb, 1); }, nullptr,
     [](int pass) {
         fbRingReset(&sceneRing, 64, 4);
         pushSceneRow(pass);
     }},
    {"a trace whose middle moves, with a grid line through it",
     [](FrameBuffer* fb, int pass) {
         DrawHorizontalLine(70, 120, 760, 120, 120, 120, fb, 0);
         int x = 70, y = 130;
         for (int i = 1; i <= 100; ++i) {
             const int nx = 70 + 7 * i, ny = 130 - (i % 9) * 3 - (i >= 40 && i < 45 ? 10 * (pass % 4) : 0);
             DrawLine(x, y, nx, ny, 255, 255, 255, fb, 0);
             x = nx;
             y = ny;
         }
     },
     nullptr},
    {"the key handling draws between passes",
     [](FrameBuffer* fb, int pass) {
         putString(8, 300, 300, pass % 4 < 2 ? "PAGE 1" : "PAGE 2", 255, 255, 0, fb);
         DrawLine(300, 310, 400, 310 + pass % 3, 0, 255, 0, fb, 0);
     },
     [](FrameBuffer* fb, int pass) {
         if (pass % 3 == 0) {
             // Drawn and shown at once, as an error message is.
             putString(9, 330, 400, "Error!", 255, 255, 255, fb);
             fbRealize(fb);
         } else if (pass % 3 == 1) {
             // A new picture and a caption the next pass's fbSetBack puts away unseen.
             DrawHorizontalLine(0, 200 + pass, 800, 10, 20, 30, fb, 1);
             fbSetBack(fb);
             putString(0, 20, 20, "MENU", 255, 255, 255, fb);
         }
     }},
    {"the font of a text loaded again between passes",
     [](FrameBuffer* fb, int) { putString(8, 200, 250, "SWR 1.5", 255, 255, 255, fb); }, nullptr,
     [](int pass) {
         if (pass == 6)
             TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 26, 8);
     }},
};

TEST(Regions, ScenesShowWhatWholeFramesShow) {
    TempRoot root;
    linkFonts(root);
    LoadFonts();
    for (const Scene& scene : kScenes) {
        SCOPED_TRACE(scene.legend);
        MemFb tracked, whole;
        whole.fb.fullCopy = true;
        for (MemFb* m : {&tracked, &whole})
            for (uint32_t o = 0; o < m->fb.size; ++o)
                m->fb.background[o] = uint8_t(o * 13 / 7);
        for (int pass = 0; pass < 12; ++pass) {
            if (scene.before)
                scene.before(pass);
            for (MemFb* m : {&tracked, &whole}) {
                fbSetBack(&m->fb);
                scene.draw(&m->fb, pass);
                fbRealize(&m->fb);
            }
            ASSERT_EQ(firstDifference(tracked.fb, tracked.fb.screen, whole.fb.screen), "") << "pass " << pass;
            ASSERT_EQ(firstDifference(tracked.fb, tracked.fb.back, whole.fb.back), "") << "pass " << pass;
            if (scene.between) {
                for (MemFb* m : {&tracked, &whole})
                    scene.between(&m->fb, pass);
                ASSERT_EQ(firstDifference(tracked.fb, tracked.fb.screen, whole.fb.screen), "")
                    << "after " << pass;
            }
        }
        EXPECT_TRUE(tracked.guardsIntact());
    }
    LoadFonts();
}

// The case the design is for: an unchanged frame is not drawn, and a small change is drawn and
// shown without the rest of the frame.
TEST(Regions, OnlyTheCallsNearAChangeAreDrawnAgain) {
    TempRoot root;
    linkFonts(root);
    LoadFonts();
    MemFb m;
    auto frame = [&](int needleX) {
        fbSetBack(&m.fb);
        putString(8, 600, 100, "REFLECTED", 0, 0, 0, &m.fb);
        DrawLine(210, 260, needleX, 100, 255, 0, 0, &m.fb, 0);
        fbRealize(&m.fb);
    };
    frame(100);
    frame(100);
    // Pixels written behind the program's back show whether a pass drew there.
    m.at(m.fb.back, 650, 95)[0] ^= 0xFF;
    m.at(m.fb.back, 100, 100)[1] ^= 0xFF;
    frame(100);
    EXPECT_NE(m.at(m.fb.back, 650, 95)[0], m.at(m.fb.screen, 650, 95)[0])
        << "an unchanged frame draws nothing";
    frame(104);
    EXPECT_EQ(m.at(m.fb.back, 100, 100)[1], m.at(m.fb.background, 100, 100)[1])
        << "the needle's old place is put back";
    EXPECT_NE(m.at(m.fb.back, 650, 95)[0], m.at(m.fb.screen, 650, 95)[0])
        << "the text far from it is not drawn again";
}

// --- the refresh loop -----------------------------------------------------------------------

// The program from its start picture to the screen saver and back, as the refresh loop and the
// key handling draw it, on one of the two kinds of framebuffer.
struct Station {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    MemFb mem;
    ExtIoParams live{};
    pthread_mutex_t serMut = PTHREAD_MUTEX_INITIALIZER;
    SpectrumRec rec{};
    std::vector<float> line = std::vector<float>(1024, -130.0f);
    TimerState st{};
    int64_t nowMs = 0;

    explicit Station(bool fullCopy) {
        namespace fs = std::filesystem;
        linkFonts(root);
        LoadFonts();
        const char* source = getenv("BIXZAL_SOURCE_DIR");
        const fs::path assets = fs::path(source ? source : ".") / "assets";
        for (const auto& png : fs::directory_iterator(assets))
            if (png.path().extension() == ".png")
                fs::create_symlink(png.path(), root.at("/" + png.path().filename().string()));
        mem.fb.fullCopy = fullCopy;
        InitGlobalVar(w.get());
        InitErrorTable(w.get());
        w->fb = &mem.fb;
        w->params = &live;
        w->serMut = &serMut;
        w->spectrumRec = &rec;
        rec.data = line.data();
        divX = 16;
        divY = 10;
        xRangeStart = 0;
        xRangeEnd = 854;
        InitGrid(w.get());
        timerStateInit(&st);
        w->lastActivity = kEpochMs;
        w->lanReadTime = kEpochMs;
        w->lanBusy = 1;
        // The status line without the clock, which would differ between the two runs.
        snprintf(w->lanText, sizeof w->lanText, "%s", "No Conn");
        snprintf(w->deviceName, sizeof w->deviceName, "%s", "Shack amplifier");
        w->saveScreenIdx = 4;
        w->ModeWorkIdx = 0;
        w->freqAmpHz = 14070000;
        w->maxPower = '0';
        w->enablePwrPeak = 1;
        w->viewType = 1;
    }

    template <class Frame> void run(Frame frame) {
        Works* p = w.get();
        FrameBuffer* fb = &mem.fb;
        // Start picture, then the countdown drawn over it once a second.
        snprintf(p->imageName, sizeof p->imageName, "%s", startPictureName(p));
        getPng(p);
        fbSetBack(fb);
        fbRealize(fb);
        frame("start picture");
        for (int n = 11; n >= 0; --n) {
            char text[32];
            snprintf(text, sizeof text, "Loading ...%2d", n);
            fbSetBack(fb);
            putString(9, 300, 400, text, 255, 255, 255, fb);
            fbRealize(fb);
            frame("countdown");
        }
        auto passes = [&](int n, const char* step, auto&& before) {
            for (int i = 0; i < n; ++i) {
                before(i);
                timerPass(p, &st, kEpochMs + nowMs);
                nowMs += 40;
                frame(step);
            }
        };
        auto nothing = [](int) {};
        SetWorkImg(p);
        passes(10, "meter screen at rest", nothing);
        passes(40, "needle swing", [&](int i) {
            const float watts = 60.0f * std::sin(float(i) * 3.14159f / 40);
            p->fwdPower = watts;
            p->fwdPeakPower = watts;
            p->reflPower = watts / 20;
        });
        passes(120, "peak hold and decay", [&](int i) {
            p->fwdPower = i == 0 ? 50.0f : 10.0f;
            p->fwdPeakPower = p->fwdPower.load();
        });
        p->viewType = 2;
        SetWorkImg(p);
        p->swr = 1.8f;
        passes(10, "SWR screen", nothing);
        p->fwdPower = 0;
        p->fwdPeakPower = 0;
        p->wtFlags = 0x01;
        p->viewType = 4;
        SetWorkImg(p);
        int sweep = 0;
        auto moving = [&](int) {
            for (int k = 0; k < kSpectrumPoints; ++k)
                line[size_t(k)] = float(-125 + (k * 7919 + sweep) % 11 +
                                        60 * std::exp(-std::pow((k - 100 - 15 * (sweep % 50)) / 8.0, 2)));
            ++sweep;
        };
        passes(40, "spectrum with a moving signal", moving);
        p->wtScroll = 1;
        passes(10, "the waterfall scrolling the other way", moving);
        // The position setting's key: the next pass lays the screen out again, with a new waterfall.
        p->wtFlags = 0x01 | 0x02 | 0x80;
        passes(10, "the waterfall above the graph", moving);
        p->wtMinVal = -120;
        p->wtMaxVal = -70;
        passes(5, "the colour scale moved", moving);
        p->viewType = 5;
        SetWorkImg(p);
        passes(10, "screen 5", moving);
        p->saveScreenIdx = 5; // one minute
        nowMs += 61000;
        passes(5, "screen saver on", nothing);
        DisattivoScreenSave(p); // a key press
        // It stamps the monotonic clock; the passes run on the script's clock, by now a minute ahead.
        p->lastActivity = kEpochMs + nowMs;
        passes(10, "screen saver off", nothing);
    }
};

// Writes and reads whole frames through a pipe.
bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}
bool readAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = read(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

TEST(Regions, RefreshLoopShowsWhatWholeFramesShowFromStartToScreenSaver) {
    // The loop's layout, waterfall and fonts are the program's globals: the whole-frame run goes
    // in a process of its own and sends each of its frames over.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        Station whole(true);
        bool ok = true;
        whole.run([&](const char*) { ok = ok && writeAll(fds[1], whole.mem.fb.screen, whole.mem.fb.size); });
        close(fds[1]);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Station tracked(false);
    std::vector<uint8_t> expected(tracked.mem.fb.size);
    int frames = 0;
    std::string failure;
    int saverFrames = 0;
    tracked.run([&](const char* step) {
        if (!failure.empty())
            return;
        saverFrames += tracked.w->screenSaverOn.load() ? 1 : 0;
        if (!readAll(fds[0], expected.data(), expected.size())) {
            failure = std::string("the whole-frame run sent no frame for ") + step;
            return;
        }
        const std::string at = firstDifference(tracked.mem.fb, tracked.mem.fb.screen, expected.data());
        if (!at.empty())
            failure = "frame " + std::to_string(frames) + " (" + step + ") differs first at " + at;
        ++frames;
    });
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(frames, 13 + 10 + 40 + 120 + 10 + 40 + 10 + 10 + 5 + 10 + 5 + 10);
    EXPECT_EQ(saverFrames, 5) << "the script reaches the screen saver and leaves it";
}

} // namespace
