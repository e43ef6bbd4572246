// Switching the background picture: the work picture of each view, the status overlay and the
// screen saver's wake-up, including the refresh pass that reloads the picture after start.
#include "screens/pictures.h"

#include "app/refreshloop.h"
#include "core/works.h"
#include "screens/picture_fixture.h"

#include <gtest/gtest.h>

#include <string>

// The cases run in order on one context, so the loop puts back everything SetWorkImg may change
// before each of them.
TEST_F(WorkPictureTest, EachViewSelectsItsPictureAndTheSpectrumScale) {
    struct Case {
        int view;
        char maxPower;
        const char* picture;
        int divX, xRangeEnd, spanHz;
    } cases[] = {
        {1, '0', "img1", 16, 854, 160000},  {3, '0', "img1", 16, 854, 160000},
        {1, '1', "img1b", 16, 854, 160000}, {2, '0', "img3", 16, 854, 160000},
        {2, '1', "img3b", 16, 854, 160000}, {4, '0', "m5a", 16, 854, 160000},
        {5, '1', "m5a", 8, 427, 80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture + std::string(" view ") + std::to_string(c.view));
        // Filling with 0x11 removes the previous case's picture. Views 1 and 3 both expect img1,
        // so without it a call that drew nothing would still pass.
        mem.fill(0x11);
        // divX and xRangeEnd are not members of w and would carry over from an earlier case or
        // test. View 5 halves all three scale values: 16 to 8, 854 to 427, 160000 to 80000.
        divX = 16;
        xRangeEnd = 854;
        w->spanHz = 160000;
        w->wtFlags = 0;
        w->viewType = c.view;
        w->maxPower = c.maxPower;
        SetWorkImg(w.get());
        EXPECT_STREQ(w->imageName, c.picture);
        EXPECT_TRUE(showsPicture());
        EXPECT_EQ(divX, c.divX);
        EXPECT_EQ(xRangeEnd, c.xRangeEnd);
        EXPECT_EQ(w->spanHz.load(), c.spanHz);
        EXPECT_EQ(bool(w->wtFlags.load() & 0x80), c.view >= 4) << "grid rebuilt for the spectrum views only";
    }
}

TEST_F(WorkPictureTest, AnotherViewKeepsThePictureAndOnlyTheExtIoInterfaceKeepsItsLink) {
    w->viewType = 2;
    SetWorkImg(w.get());
    // View 9 has no picture of its own, so the name chosen for view 2 stays.
    w->viewType = 9;
    SetWorkImg(w.get());
    EXPECT_STREQ(w->imageName, "img3");

    setup.EnableBix = '1';
    w->ModeWorkIdx = 1;
    SetWorkImg(w.get());
    EXPECT_EQ(setup.EnableBix, '1');
    w->ModeWorkIdx = 0;
    SetWorkImg(w.get());
    EXPECT_EQ(setup.EnableBix, '0');
}

TEST_F(WorkPictureTest, StatusOverlayIsLeftOnlyWhenShown) {
    w->viewType = 1;
    // Bit 0 tells that the overlay is shown. With 0x02 nothing is drawn; with 0x03 only bit 0 is
    // cleared, which leaves 0x02, and the work picture returns.
    w->statusFlags = 0x02;
    EXPECT_EQ(EscFromStatus(w.get()), 0);
    EXPECT_EQ(w->statusFlags.load(), 0x02);
    EXPECT_FALSE(showsPicture());
    w->statusFlags = 0x03;
    EXPECT_EQ(EscFromStatus(w.get()), 1);
    EXPECT_EQ(w->statusFlags.load(), 0x02);
    EXPECT_TRUE(showsPicture());
}

TEST_F(WorkPictureTest, WakingFromTheScreenSaverRestoresTheWorkScreen) {
    w->viewType = 1;
    w->lastActivity = 0;
    EXPECT_EQ(DisattivoScreenSave(w.get()), 0) << "the saver is off";
    EXPECT_GT(w->lastActivity.load(), 0) << "activity recorded anyway";
    EXPECT_FALSE(showsPicture());

    w->screenSaverOn = 1;
    // Waking clears the whole flag word, 0x05 to 0, where leaving the overlay clears bit 0 only.
    w->statusFlags = 0x05;
    w->menuPage = 3;
    EXPECT_EQ(DisattivoScreenSave(w.get()), 1);
    EXPECT_EQ(w->screenSaverOn.load(), 0);
    EXPECT_EQ(w->statusFlags.load(), 0);
    EXPECT_EQ(w->menuPage.load(), 0);
    EXPECT_TRUE(showsPicture());
    bool logged = false;
    for (const auto& line : logTexts(root))
        logged |= line == "stderr: ----------> DISATTIVO SAVE SCREEN";
    EXPECT_TRUE(logged);
}

TEST_F(WorkPictureTest, FirstRefreshPassLoadsTheWorkPicture) {
    w->viewType = 1;
    w->ModeWorkIdx = 0;
    // A start value of 0 would make the check after the pass meaningless, so the test stops here.
    ASSERT_EQ(w->imageReload.load(), 1) << "start value";
    TimerState st{};
    timerStateInit(&st);
    w->lastActivity = 0;
    timerPass(w.get(), &st, 0);
    EXPECT_EQ(w->imageReload.load(), 0);
    EXPECT_STREQ(w->imageName, "img1");
}
