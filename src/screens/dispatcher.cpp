#include "screens/dispatcher.h"

#include "core/works.h"
#include "display/framebuffer.h"
#include "display/png.h"
#include "platform/platform.h"
#include "settings/setup.h"

#include <cstdio>
#include <ctime>

const char* startPictureName(const Works* works) {
    return works->maxPower.load() == '1' ? "start120" : "start";
}

void SetWorkImg(Works* works) {
    // On the main key page the screen key's second caption line shows the view number; it is
    // written here once the caption table exists.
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
    // The picture name is shared with every other drawer of the screen: change it under the
    // framebuffer lock that picture loading takes.
    if (FrameBuffer* fb = works->fb) {
        FbGuard guard(fb);
        if (name)
            snprintf(works->imageName, sizeof works->imageName, "%s", name);
        getPng(works);
        fbSetBack(fb);
    } else if (name) {
        snprintf(works->imageName, sizeof works->imageName, "%s", name);
    }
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
    works->lastActivity = time(nullptr);
    if (!works->screenSaverOn.load())
        return 0;
    works->statusFlags = 0;
    SetWorkImg(works);
    works->menuPage = 0;
    works->screenSaverOn = 0;
    platErr("----------> DISATTIVO SAVE SCREEN\n");
    return 1;
}
