/*
 * Checks that a settings file is replaced as a whole or left as it was, and that /opt/set is
 * writable just while a save needs it. writeSetFileAtomic remounts read-write, writes a temporary
 * file, renames it over the target and remounts read-only. The tests follow these steps through
 * mount.calls, the program's log and the files left in the temporary root. RemoveStaleSaveFiles
 * opens the same kind of window to clear what interrupted saves left behind. Scripts in place of
 * /bin/mount make a remount fail or record what happens around it.
 */
#include "settings/setfiles.h"

#include "settings/writewindow_fixture.h"
#include "support/testsupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;

const std::string kFile = "/opt/set/setup.txt";
const char* const kOldText = "old settings\n";

struct WriteWindow : ::testing::Test {
    TempRoot root;

    std::vector<std::string> logWith(const std::string& text) { return logLinesWith(root, text); }
    // The result is text and empty when there is none, so a failed comparison with "" prints what
    // was left over.
    std::string tempFiles() const { return tempFilesUnderSet(root); }
};

TEST_F(WriteWindow, ReplacesTheFileBetweenTheTwoRemounts) {
    root.write(kFile, kOldText);
    const std::string data = "Passphrase: A1b2c3d\nEnableKeyb: 1\n";
    ASSERT_EQ(writeSetFileAtomic(kFile.c_str(), data.data(), data.size()), 0);
    EXPECT_EQ(root.read(kFile), data);
    EXPECT_EQ(tempFiles(), "");
    std::vector<std::string> calls = splitLines(root.read("/var/log/mount.calls"));
    // The first remount opens the window and the second closes it; a third would mean that a save
    // opened it more than once.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0], HasSubstr("defaults,rw"));
    EXPECT_THAT(calls[1], HasSubstr("-r "));
    EXPECT_TRUE(logWith(" err: ").empty());
}

TEST_F(WriteWindow, FailuresLeaveTheOldFile) {
    // A name that leaves no room for the temporary file's suffix within the longest file name.
    const std::string longName = "/opt/set/" + std::string(250, 'n');
    // In the first case mountCalls is 0 because the failing script records nothing, not because
    // mount was not run.
    struct Case {
        const char* legend;
        std::string file;
        std::function<void(const TempRoot&)> arrange;
        std::string logged;
        int mountCalls;
    } cases[] = {
        {"read-write remount fails", kFile,
         [](const TempRoot& r) { r.command("/bin/mount", "#!/bin/sh\nexit 32\n"); },
         "err: can't mount rw /opt/set/ error ", 0},
        {"the temporary file cannot be created", longName, [](const TempRoot&) {},
         "err: can't write " + longName + ".tmp.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // A root for each case hides the fixture's own, so a replaced mount command and the log of
        // one case do not reach the next.
        TempRoot r;
        // The target's name of 250 characters still fits the usual limit of 255. With ".tmp."
        // added it is exactly 255, and the first digit after that is too much.
        r.write(c.file, kOldText);
        c.arrange(r);
        const std::string data = "new\n";
        EXPECT_NE(writeSetFileAtomic(c.file.c_str(), data.data(), data.size()), 0);
        EXPECT_EQ(r.read(c.file), kOldText);
        std::string log = r.read("/var/log/bixzal.log");
        EXPECT_THAT(log, HasSubstr(c.logged));
        std::vector<std::string> calls = splitLines(r.read("/var/log/mount.calls"));
        ASSERT_EQ(int(calls.size()), c.mountCalls);
        if (c.mountCalls == 2) {
            // A failed write must still end with the read-only remount.
            EXPECT_THAT(calls[1], HasSubstr("-r ")); // the window is closed again
        }
    }
}

TEST_F(WriteWindow, FailedWriteRemovesTheTemporaryFile) {
    root.write(kFile, kOldText);
    std::string data(200000, 'z');
    // A file-size limit makes the write fail half-way, as a full disk would.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the code
    // under test can handle.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Lowering the soft limit alone keeps the hard one, so the old value can be set again without
    // privileges. The data of 200000 bytes passes 16384 part of the way through.
    small.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = writeSetFileAtomic(kFile.c_str(), data.data(), data.size());
    // The limit and the signal handler belong to the whole process, so both are put back before a
    // check can leave the test.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(root.read(kFile), kOldText);
    EXPECT_EQ(tempFiles(), "");
    std::vector<std::string> failed = logWith("err: can't write /opt/set/setup.txt.tmp.");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], HasSubstr(" error 27")); // EFBIG
    std::vector<std::string> calls = splitLines(root.read("/var/log/mount.calls"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1], HasSubstr("-r "));
}

TEST_F(WriteWindow, FailedReadOnlyRemountIsLoggedAfterTheWrite) {
    root.command("/bin/mount", "#!/bin/sh\ncase \"$*\" in *defaults,rw*) exit 0;; esac\nexit 1\n");
    const std::string data = "new\n";
    // The new content is already in place when the second remount fails, so the save still reports
    // success and the log alone tells of the failure.
    EXPECT_EQ(writeSetFileAtomic(kFile.c_str(), data.data(), data.size()), 0);
    EXPECT_EQ(root.read(kFile), data);
    EXPECT_EQ(logWith("err: can't mount ro /opt/set/ error ").size(), 1u);
}

TEST_F(WriteWindow, StartUpRemovesOnlyTheTemporaryFilesOfUnfinishedSaves) {
    RemoveStaleSaveFiles();
    EXPECT_FALSE(root.exists("/var/log/mount.calls")) << "nothing to remove: no remount";

    // The names are a file the program saves followed by .tmp, either bare or with two numbers
    // after it.
    const char* const stale[] = {"setup.txt.tmp.812.3", "antenna_b3.txt.tmp.77.1200", "atu_ant2.txt.tmp",
                                 "interfaces.tmp.1.1"};
    const char* const kept[] = {
        "setup.txt",              // the settings themselves
        "usbids.txt.tmp.5.6",     // not a file the program saves
        "antenna_b20.txt.tmp.5.6", // no such bank
        "setup.txt.tmp.5",        // not the pattern of a save
        "setup.txt.tmp.5a.6",
        "filter.txt.tmp.5.6.old",
        "notes.tmp",
    };
    for (const char* f : stale)
        root.write(std::string("/opt/set/") + f, "half a save");
    for (const char* f : kept)
        root.write(std::string("/opt/set/") + f, "kept");
    RemoveStaleSaveFiles();
    for (const char* f : stale)
        EXPECT_FALSE(root.exists(std::string("/opt/set/") + f)) << f;
    for (const char* f : kept)
        EXPECT_EQ(root.read(std::string("/opt/set/") + f), "kept") << f;
    // One log line for each of the four files removed.
    EXPECT_EQ(logWith("left by an unfinished save").size(), 4u);
    std::vector<std::string> calls = splitLines(root.read("/var/log/mount.calls"));
    ASSERT_EQ(calls.size(), 2u) << "one window for all of them";
    EXPECT_THAT(calls[0], HasSubstr("defaults,rw"));
    EXPECT_THAT(calls[1], HasSubstr("-r "));
}

TEST_F(WriteWindow, ConcurrentWritersOfDifferentFilesShareOneWindow) {
    // The stand-in records each remount and notes a read-only remount while a writer's temporary
    // file still exists, that is while that writer is between its open and its rename.
    root.command("/bin/mount",
                 "#!/bin/sh\nr=\"$(dirname \"$0\")/..\"\n"
                 "case \"$*\" in\n"
                 "*defaults,rw*) echo rw >> \"$r/var/log/mount.calls\"; /bin/sleep 0.01 ;;\n"
                 "*) for t in \"$r\"/opt/set/*.tmp; do [ -e \"$t\" ] && echo \"$t\" >> \"$r/var/log/ro-mid-write\"; "
                 "done\n   echo ro >> \"$r/var/log/mount.calls\" ;;\n"
                 "esac\nexit 0\n");
    // A large text keeps a writer busy for longer, which gives the two threads more chance to meet
    // inside a window.
    const std::string data(256 * 1024, 'd');
    auto writer = [&data](const char* path) {
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(writeSetFileAtomic(path, data.data(), data.size()), 0);
    };
    std::thread a(writer, "/opt/set/config_offset.txt"), b(writer, "/opt/set/ventola.txt");
    a.join();
    b.join();
    EXPECT_FALSE(root.exists("/var/log/ro-mid-write")) << root.read("/var/log/ro-mid-write");
    // The window opens and closes in turn: never a second read-write remount while it is open.
    std::vector<std::string> calls = splitLines(root.read("/var/log/mount.calls"));
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], i % 2 == 0 ? "rw" : "ro") << "remount " << i;
    // The loop above would also accept a list that ends in rw, which would leave the window open.
    EXPECT_EQ(calls.back(), "ro");
    EXPECT_EQ(root.read("/opt/set/ventola.txt"), data);
}

} // namespace
