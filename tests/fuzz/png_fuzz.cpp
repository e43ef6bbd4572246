// Background pictures: the input is the picture file. It is drawn at the top left and near the
// bottom right corner into a background with guard zones on both sides.
#include "display/display_fixtures.h"
#include "display/png.h"
#include "fuzz/fuzz_support.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    fuzzWriteFile("/fuzz.png", data, size);
    static MemFb screen;
    auto w = std::make_unique<Works>();
    w->fb = &screen.fb;
    // An absolute name, so the picture is taken from the root, not from the working directory.
    snprintf(w->imageName, sizeof w->imageName, "/fuzz");
    for (int corner = 0; corner < 2; ++corner) {
        w->imageX = corner ? 780 : 0;
        w->imageY = corner ? 470 : 0;
        getPng(w.get());
    }
    if (!screen.guardsIntact())
        fuzzFail("a picture was drawn outside the background", "");
    return 0;
}
