#include "app/hooks.h"

#include "core/tuneword.h"
#include "core/works.h"
#include "screens/menu.h"
#include "services/captions.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct HooksTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override {
        InitGlobalVar(w.get());
        InitMenuNova(w.get());
        RegisterLayerHooks();
    }
    std::string tunerCaption() { return CopyCaptions(4).caption[0].line2; }
};

// The tuner page names the arrangement the key or the tune memory sets; on another page the
// caption is left for the page to draw.
TEST_F(HooksTest, ArrangementReachesTheTunerPageCaption) {
    struct Case {
        int page, mode;
        const char* caption;
    } cases[] = {{4, 1, "CL"}, {4, 2, " LC"}, {4, 3, "ByP"}, {4, 0, "ByP"}};
    for (auto k : cases) {
        w->menuPage = k.page;
        SetMode(w.get(), k.mode);
        EXPECT_EQ(tunerCaption(), k.caption) << "mode " << k.mode;
    }
    w->menuPage = 3;
    SetMode(w.get(), 1);
    EXPECT_EQ(tunerCaption(), "ByP");
}

} // namespace
