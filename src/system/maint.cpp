/*
 * Runs shell commands and scripts of the system image and turns their exit status or printed text
 * into results and fields of Works; only the clock text needs no command. Running a command is
 * kept apart from parsing its output, so the parsers work on whatever stream they are given. Both
 * update scripts share one runner, which resets updateMessage before the parser may fill it. The
 * marker clean-up waits on its own thread and touches no Works field but runFlag.
 */
#include "system/maint.h"

#include "core/works.h"
#include "platform/platform.h"
#include "settings/setfiles.h"
#include "settings/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Reads one line as fgets would into a buffer of `size` bytes; false at the end of the output.
bool readLine(FILE* f, char* buf, int size) {
    return fgets(buf, size, f) != nullptr;
}

int runGetpack(Works* works, const char* script) {
    snprintf(works->updateMessage, sizeof works->updateMessage, "0");
    FILE* out = platPopen(script, "r");
    if (!out) {
        // Ending the program here would take the amplifier's protection down with it.
        platLog(PLAT_LOG_ERR, "can't start %s error %d", script, errno);
        return -1;
    }
    int result = ParseGetpackOutput(out, works->updateMessage, sizeof works->updateMessage);
    platPclose(out);
    return result;
}

} // namespace

void* AggFWThread(void* arg) {
    Works* w = static_cast<Works*>(arg);
    // Waits in one-second steps so that a cleared runFlag ends the thread within about a second;
    // the markers then stay in place.
    for (int i = 0; i < 30 && w->runFlag.load(); ++i)
        platSleepMs(1000);
    if (w->runFlag.load())
        DeleteLastGoodLink();
    return nullptr;
}

void DeleteLastGoodLink() {
    struct stat st;
    int status = 0;
    if (stat(platPath("/opt/good").c_str(), &st) == 0) {
        platErr("**** DELETE /OPT/GOOD EXIST !!\n");
        if (platSystem("/bin/mount -o remount defaults,rw /") != 0) {
            platLog(PLAT_LOG_ERR, "can't mount rw / error %d", errno);
            platErr("can't mount rw / error %d\n", errno);
            return;
        }
        if (platSystem("rm -f /opt/good >/dev/null 2>&1") != 0) {
            platLog(PLAT_LOG_ERR, "can't remove /opt/good error %d", errno);
            platErr("can't remove /opt/good error %d\n", errno);
            return;
        }
        platSleepMs(10);
        if (platSystem("/bin/mount -o remount defaults,ro /") != 0) {
            platLog(PLAT_LOG_ERR, "can't mount ro / error %d", errno);
            platErr("can't mount ro / error %d\n", errno);
        }
    }
    // Reached also when /opt/good does not exist, but not after a failed step on the root file
    // system.
    if (mountSetRW() != 0) {
        platLog(PLAT_LOG_ERR, "can't mount rw /opt/set/ error %d", errno);
        platErr("can't mount rw /opt/set/ error %d\n", errno);
        return;
    }
    // A failure here does not return, because /opt/set must still go back to read-only below. With
    // -f an absent file counts as success.
    status = platSystem("rm -f /opt/set/good >/dev/null 2>&1");
    if (status != 0) {
        platLog(PLAT_LOG_ERR, "can't remove /opt/set/good error %d", errno);
        platErr("can't remove /opt/set/good error %d\n", errno);
    }
    if (mountSetRO() != 0) {
        platLog(PLAT_LOG_ERR, "can't mount ro /opt/set/ error %d", errno);
        status = -1;
    }
    platErr("END AGG FW %i..\n", status);
}

int ParseGetpackOutput(FILE* out, char* message, size_t messageSize) {
    char line[128], prev[128] = "";
    int result = -1;
    while (readLine(out, line, sizeof line)) {
        if (strncmp(line, "ALLOK", 5) == 0)
            return 0;
        // The message is the line before this one, newline included, or empty when this is the
        // first. The number starts at offset 10: "TARQE" plus five more characters and "12" gives
        // 12. Reading goes on, so a later ALLOK still turns the run into a success, and a later
        // TARQE replaces this result.
        if (strncmp(line, "TARQE", 5) == 0) {
            snprintf(message, messageSize, "%s", prev);
            // An error line without its number must not read as success (0).
            const int n = strlen(line) > 10 ? atoi(line + 10) : 0;
            result = n > 0 ? n : -1;
        }
        memcpy(prev, line, sizeof prev);
    }
    return result;
}

int ReadSystemGetpack(Works* works) {
    return runGetpack(works, "/opt/BixZal/getpack.sh");
}

int ReadSystemGetpack2(Works* works) {
    return runGetpack(works, "/opt/BixZal/getpack2.sh");
}

void ParseMyTemp(FILE* out, float* cpu, float* gpu) {
    char line[128];
    if (!readLine(out, line, sizeof line))
        return;
    char* end;
    float v = strtof(line, &end);
    if (end != line && std::isfinite(v))
        *cpu = v;
    if (!readLine(out, line, sizeof line) || strlen(line) <= 5)
        return;
    char piece[5] = {};
    // Takes offsets 5 to 8, so "temp=48.3" gives 48.3. The length check above ensures that offset
    // 5 holds text; the fifth byte of piece stays zero and ends the string for strtof.
    memcpy(piece, line + 5, 4);
    v = strtof(piece, &end);
    if (end != piece && std::isfinite(v))
        *gpu = v;
}

void ReadCPUTemp(Works* works) {
    FILE* out = platPopen("my_temp", "r");
    if (!out) {
        platLog(PLAT_LOG_ERR, "can't start my_temp error %d", errno);
        return;
    }
    // Starting from the current values makes a missing reading write back the old one.
    float cpu = works->cpuTemp.load(), gpu = works->gpuTemp.load();
    ParseMyTemp(out, &cpu, &gpu);
    platPclose(out);
    works->cpuTemp = cpu;
    works->gpuTemp = gpu;
}

void ReadDataOra(Works* works) {
    const time_t now = platWallClock();
    // Tests for a different second, not a later one, so a clock set back also refreshes the text.
    if (now == works->dateTimeSec)
        return;
    works->dateTimeSec = now;
    struct tm tmv;
    localtime_r(&now, &tmv);
    char text[sizeof works->dateTimeText];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv);
    // The link thread's temperature log reads it meanwhile.
    setSharedText(works, works->dateTimeText, sizeof works->dateTimeText, text);
}
