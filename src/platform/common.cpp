// The parts of the platform layer that are the same in both profiles: they go through platPath
// and platCommand, which each backend defines.
#include "platform/platform.h"

#include "platform/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

void platStderrCopy(const char* text); // backend hook: where else standard-error text goes
void platLogWrite(int level, const char* line); // backend hook: one line into the system log

FILE* platFopen(const char* sysPath, const char* mode) {
    return fopen(platPath(sysPath).c_str(), mode);
}

int platOpen(const char* sysPath, int flags, mode_t mode) {
    return open(platPath(sysPath).c_str(), flags, mode);
}

int platRename(const char* fromSysPath, const char* toSysPath) {
    return rename(platPath(fromSysPath).c_str(), platPath(toSysPath).c_str());
}

int platUnlink(const char* sysPath) {
    return unlink(platPath(sysPath).c_str());
}

int platMkdir(const char* sysPath, mode_t mode) {
    return mkdir(platPath(sysPath).c_str(), mode);
}

int platSystem(const char* cmd) {
    std::string line = platCommand(cmd);
    int st = system(line.c_str());
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

FILE* platPopen(const char* cmd, const char* mode) {
    return popen(platCommand(cmd).c_str(), mode);
}

int platPclose(FILE* f) {
    return pclose(f);
}

namespace {

// Lines of the last few call sites. A site that has not logged for longest makes room for a new
// one; repeats it still held back are then forgotten, which only costs their count.
struct RepeatEntry {
    const void* site;
    uint64_t hash;
    int64_t lastOutMs;
    int held;
};
constexpr int kRepeatEntries = 64;
constexpr int64_t kRepeatGapMs = 1000;
std::mutex repeatMutex;
RepeatEntry repeatTable[kRepeatEntries];

uint64_t textHash(const char* text) {
    uint64_t h = 1469598103934665603ULL; // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        h = (h ^ *p) * 1099511628211ULL;
    return h;
}

} // namespace

bool platLogRepeatPass(const void* site, const char* text, int64_t nowMs, int* repeats) {
    const uint64_t h = textHash(text);
    std::lock_guard<std::mutex> lk(repeatMutex);
    RepeatEntry* oldest = &repeatTable[0];
    for (RepeatEntry& e : repeatTable) {
        if (e.site == site && e.hash == h) {
            if (nowMs - e.lastOutMs < kRepeatGapMs) {
                e.held++;
                return false;
            }
            *repeats = e.held;
            e.held = 0;
            e.lastOutMs = nowMs;
            return true;
        }
        if (!e.site || (oldest->site && e.lastOutMs < oldest->lastOutMs))
            oldest = &e;
    }
    *oldest = RepeatEntry{site, h, nowMs, 0};
    *repeats = 0;
    return true;
}

void platLogRepeatReset() {
    std::lock_guard<std::mutex> lk(repeatMutex);
    for (RepeatEntry& e : repeatTable)
        e = RepeatEntry{};
}

static void platLogRepeatNote(char* out, size_t size, int repeats, const char* text) {
    int n = int(strcspn(text, "\n"));
    snprintf(out, size, "the line above stood for %d repeats: %.*s\n", repeats, n, text);
}

void platLogFrom(const char* site, int level, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    int repeats = 0;
    if (!platLogRepeatPass(site, buf, platMonotonicMs(), &repeats))
        return;
    platLogWrite(level, buf);
    if (repeats > 0) {
        char note[1200];
        platLogRepeatNote(note, sizeof note, repeats, buf);
        platLogWrite(level, note);
    }
}

void platErr(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    platStderrCopy(buf);
}

int platSerialSetRaw(int fd, speed_t speed) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return -1;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return -1;
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return -1;
    tcflush(fd, TCIOFLUSH);
    return 0;
}

int platSerialOpenRaw(const char* sysPath, speed_t speed, int extraOpenFlags) {
    int fd = platOpen(sysPath, O_RDWR | O_NOCTTY | O_CLOEXEC | extraOpenFlags);
    if (fd < 0)
        return -1;
    if (platSerialSetRaw(fd, speed) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int64_t platMonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + platClockPassedUs() / 1000;
}

int64_t platMonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + platClockPassedUs();
}

void platSleepMs(int ms) {
    if (ms <= 0)
        return;
    // Against an absolute deadline, so a stray signal (the program shrugs most of them off) can
    // neither cut the sleep short nor stretch it when it is resumed.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += long(ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
