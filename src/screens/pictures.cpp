/*
 * Picks the background picture for the current view and power class and puts it into the back
 * buffer. SetWorkImg is the common path: leaving the status overlay and waking from the screen
 * saver both clear status flags first and then go through it. It hands the chosen name to
 * LoadBackgroundPicture, where a null name leaves imageName as it was, so the same picture is
 * loaded again.
 */
#include "screens/pictures.h"

#include "core/works.h"
#include "display/framebuffer.h"
#include "display/png.h"
#include "platform/platform.h"
#include "services/captions.h"
#include "settings/setup.h"

#include <cstdio>

void LoadBackgroundPicture(Works* w, const char* name) {
    if (FrameBuffer* fb = w->fb) {
        FbGuard guard(fb);
        if (name)
            snprintf(w->imageName, sizeof w->imageName, "%s", name);
        getPng(w);
        fbSetBack(fb);
    } else if (name) {
        snprintf(w->imageName, sizeof w->imageName, "%s", name);
    }
}

const char* startPictureName(const Works* works) {
    return works->maxPower.load() == '1' ? "start120" : "start";
}

void SetWorkImg(Works* works) {
    if (works->menuPage.load() == PAGE_MAIN)
        SetViewCaption(works);
    const char* name = nullptr;
    const bool big = works->maxPower.load() == '1';
    switch (works->viewType.load()) {
    case 1:
    case 3:
        name = big ? "img1b" : "img1";
        break;
    case 2:
        name = big ? "img3b" : "img3";
        break;
    case 4:
    case 5: {
        const bool wide = works->viewType.load() == 4;
        name = "m5a";
        // Span and range halve together: 160000 over 854 and 80000 over 427 both give about 187 Hz
        // per step.
        divX = wide ? 16 : 8;
        works->spanHz = wide ? 160000 : 80000;
        xRangeEnd = wide ? 854 : 427;
        // The grid follows the new scale on the next spectrum pass.
        works->wtFlags.fetch_or(0x80);
        break;
    }
    default:
        break; // another view keeps the picture it has
    }
    LoadBackgroundPicture(works, name);
    // Only the EXT IO interface needs its serial link.
    if (works->ModeWorkIdx.load() != 1 && works->setup)
        setSetupFlag(works->setup->EnableBix, '0');
}

int EscFromStatus(Works* works) {
    if (!(works->statusFlags.load() & 0x01))
        return 0;
    works->statusFlags.fetch_and(uint8_t(~0x01));
    SetWorkImg(works);
    return 1;
}

int DisattivoScreenSave(Works* works) {
    // Recorded before the early return, so activity counts even while the saver is off.
    works->lastActivity = platMonotonicMs();
    if (!works->screenSaverOn.load())
        return 0;
    works->statusFlags = 0;
    SetWorkImg(works);
    works->menuPage = 0;
    works->screenSaverOn = 0;
    platErr("----------> DISATTIVO SAVE SCREEN\n");
    return 1;
}
