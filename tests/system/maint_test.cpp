#include "system/maint.h"

#include "core/works.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

struct MaintTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
};

// The stream reads the caller's string in place and ends before its terminator; the caller closes
// it.
FILE* text(const char* s) {
    return fmemopen(const_cast<char*>(s), strlen(s), "r");
}

TEST_F(MaintTest, UpdateScriptResults) {
    struct {
        const char* legend;
        const char* output;
        int result;
        const char* message;
    } cases[] = {
        {"error line after a free text", "fetching failed\nTARQERROR 12\n", 12, "fetching failed\n"},
        {"all ok first", "ALLOK\nTARQERROR 3\n", 0, "0"},
        {"neither", "something\nelse\n", -1, "0"},
        {"error line without its number", "why\nTARQE\n", -1, "why\n"},
        {"error number 0", "why\nTARQERROR 0\n", -1, "why\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Starts as "0", the text the "all ok first" and "neither" rows expect afterwards.
        char message[128] = "0";
        FILE* f = text(c.output);
        EXPECT_EQ(ParseGetpackOutput(f, message, sizeof message), c.result);
        fclose(f);
        EXPECT_STREQ(message, c.message);
    }
}

TEST_F(MaintTest, UpdateScriptThatCannotRunReportsFailureAndTheProgramGoesOn) {
    // No sh in this root's bin/: the script cannot be started.
    unlink(root.at("/bin/sh").c_str());
    // A leftover text shows that a failed start resets the message to "0".
    snprintf(w->updateMessage, sizeof w->updateMessage, "old");
    EXPECT_EQ(ReadSystemGetpack(w.get()), -1);
    EXPECT_STREQ(w->updateMessage, "0");
}

TEST_F(MaintTest, ScriptRunsFromTheProgramsDirectory) {
    root.command("/opt/BixZal/getpack2.sh", "#!/bin/sh\necho ALLOK\n");
    EXPECT_EQ(ReadSystemGetpack2(w.get()), 0);
}

TEST_F(MaintTest, MyTempReadings) {
    // Distinct non-zero values show whether unreadable input clears or swaps the readings.
    float cpu = 1, gpu = 2;
    FILE* f = text("48.3\ntemp=61.2'C\nextra\n");
    ParseMyTemp(f, &cpu, &gpu);
    fclose(f);
    EXPECT_FLOAT_EQ(cpu, 48.3f);
    EXPECT_FLOAT_EQ(gpu, 61.2f);
    cpu = 1, gpu = 2;
    f = text("garbage\nshort\n");
    ParseMyTemp(f, &cpu, &gpu);
    fclose(f);
    EXPECT_FLOAT_EQ(cpu, 1); // nothing readable keeps the previous values
    EXPECT_FLOAT_EQ(gpu, 2);
}

TEST_F(MaintTest, ClockTextFormattedOncePerSecond) {
    ReadDataOra(w.get());
    // Four year digits, five two-digit fields and five separators make 19.
    ASSERT_EQ(strlen(w->dateTimeText), 19u);
    EXPECT_EQ(w->dateTimeText[4], '-');
    EXPECT_EQ(w->dateTimeText[13], ':');
    // Within the same second the text is left alone.
    w->dateTimeText[0] = 'X';
    time_t start = time(nullptr);
    ReadDataOra(w.get());
    // If the second changed during the call, new text is legitimate, so nothing is checked.
    if (time(nullptr) == start) {
        EXPECT_EQ(w->dateTimeText[0], 'X');
    }
}

TEST_F(MaintTest, MarkerFilesRemovedInsideTheirWindows) {
    root.write("/opt/good", "");
    root.write("/opt/set/good", "");
    DeleteLastGoodLink();
    EXPECT_FALSE(root.exists("/opt/good"));
    EXPECT_FALSE(root.exists("/opt/set/good"));
    // The root file system's window first, then the settings directory's.
    auto mounts = splitLines(root.read("/var/log/mount.calls"));
    // Two windows, each opened and closed by one remount; the loop below indexes all four lines.
    ASSERT_EQ(mounts.size(), 4u);
    const std::pair<const char*, bool> expected[] = {
        {"rw", false}, {"ro", false}, {"rw", true}, {"-r", true}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(mounts[i]);
        EXPECT_NE(mounts[i].find(expected[i].first), std::string::npos);
        EXPECT_EQ(mounts[i].find("/opt/set") != std::string::npos, expected[i].second);
    }
}

} // namespace
