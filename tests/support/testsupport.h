// Helpers shared by the unit tests: a temporary host-profile root with the stand-in commands
// the program runs, and small file utilities.
#pragma once

#include "platform/platform.h"

#include <string>
#include <vector>

// A fresh root directory (host profile) for one test; removed again at the end of the test.
struct TempRoot {
    std::string path;
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    // Absolute path of a system path inside this root ("/opt/set/setup.txt").
    std::string at(const std::string& sysPath) const;
    void write(const std::string& sysPath, const std::string& text) const;
    std::string read(const std::string& sysPath) const;
    bool exists(const std::string& sysPath) const;
    // Installs an executable shell script as a command of the system image (e.g. "/bin/mount").
    void command(const std::string& sysPath, const std::string& script) const;
    // Lines of the program's log in this root.
    std::vector<std::string> logLines() const;
    // True when a line of the program's log holds needle.
    bool logHas(const std::string& needle) const;
};

struct Works;
// The amplifier commands queued so far, in order, taken from the queue.
std::vector<int> drainCommands(Works* works);

std::vector<std::string> splitLines(const std::string& text);

// Waits up to ms for a condition the thread under test brings about.
template <class F> bool eventually(F cond, int ms = 3000) {
    int64_t end = platMonotonicMs() + ms;
    while (!cond()) {
        if (platMonotonicMs() > end)
            return false;
        platSleepMs(5);
    }
    return true;
}
