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

// Returns the command's exit status, so "exit 3" gives 3, and -1 when no child could be started or
// a signal ended it.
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
// The budget of one call site: however its text varies (a peer's bytes, a counter), a place in
// the code writes a burst of up to kSiteBurst lines (a listing of the settings at start-up) and
// after that kSiteLinesPerSecond. Keyed by the site alone, so a stream of ever new texts cannot
// push its own entry out the way it pushes out text entries.
struct SiteBudget {
    const void* site;
    int64_t refillMs; // time up to which tokens were credited
    int64_t lastUseMs;
    int tokens;
    int held;
};
constexpr int kRepeatEntries = 64;
constexpr int kSiteEntries = 64;
constexpr int64_t kRepeatGapMs = 1000;
constexpr int kSiteBurst = 100;
constexpr int kSiteLinesPerSecond = 10;
std::mutex repeatMutex;
RepeatEntry repeatTable[kRepeatEntries];
SiteBudget siteTable[kSiteEntries];

uint64_t textHash(const char* text) {
    uint64_t h = 1469598103934665603ULL; // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        h = (h ^ *p) * 1099511628211ULL;
    return h;
}

// True when the site may write a line now; *heldBefore is then how many of its lines the budget
// held back since its last line went out.
bool siteBudgetPass(const void* site, int64_t nowMs, int* heldBefore) {
    SiteBudget* oldest = &siteTable[0];
    SiteBudget* e = nullptr;
    for (SiteBudget& s : siteTable) {
        if (s.site == site) {
            e = &s;
            break;
        }
        if (!s.site || (oldest->site && s.lastUseMs < oldest->lastUseMs))
            oldest = &s;
    }
    if (!e) {
        e = oldest;
        *e = SiteBudget{site, nowMs, nowMs, kSiteBurst, 0};
    }
    e->lastUseMs = nowMs;
    const int64_t credit = (nowMs - e->refillMs) * kSiteLinesPerSecond / 1000;
    if (credit > 0) {
        e->tokens = int(e->tokens + credit < kSiteBurst ? e->tokens + credit : kSiteBurst);
        e->refillMs += credit * 1000 / kSiteLinesPerSecond;
    }
    if (e->tokens <= 0) {
        e->held++;
        return false;
    }
    e->tokens--;
    *heldBefore = e->held;
    e->held = 0;
    return true;
}

} // namespace

bool platLogRepeatPass(const void* site, const char* text, int64_t nowMs, int* repeats, int* siteHeld) {
    const uint64_t h = textHash(text);
    std::lock_guard<std::mutex> lk(repeatMutex);
    RepeatEntry* oldest = &repeatTable[0];
    RepeatEntry* found = nullptr;
    for (RepeatEntry& e : repeatTable) {
        if (e.site == site && e.hash == h) {
            found = &e;
            break;
        }
        if (!e.site || (oldest->site && e.lastOutMs < oldest->lastOutMs))
            oldest = &e;
    }
    if (found && nowMs - found->lastOutMs < kRepeatGapMs) {
        found->held++;
        return false;
    }
    int held = 0;
    if (!siteBudgetPass(site, nowMs, &held)) {
        if (found)
            found->held++;
        return false;
    }
    if (siteHeld)
        *siteHeld = held;
    if (found) {
        *repeats = found->held;
        found->held = 0;
        found->lastOutMs = nowMs;
        return true;
    }
    *oldest = RepeatEntry{site, h, nowMs, 0};
    *repeats = 0;
    return true;
}

void platLogRepeatReset() {
    std::lock_guard<std::mutex> lk(repeatMutex);
    for (RepeatEntry& e : repeatTable)
        e = RepeatEntry{};
    for (SiteBudget& s : siteTable)
        s = SiteBudget{};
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
    int repeats = 0, siteHeld = 0;
    if (!platLogRepeatPass(site, buf, platMonotonicMs(), &repeats, &siteHeld))
        return;
    if (siteHeld > 0) {
        char note[128];
        snprintf(note, sizeof note, "%d lines from %s were held back\n", siteHeld, site);
        platLogWrite(level, note);
    }
    platLogWrite(level, buf);
    if (repeats > 0) {
        char note[1200];
        platLogRepeatNote(note, sizeof note, repeats, buf);
        platLogWrite(level, note);
    }
}

size_t platExcerpt(char* out, size_t cap, const void* data, size_t n, size_t maxBytes) {
    if (cap == 0)
        return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    static const char kHex[] = "0123456789abcdef";
    size_t o = 0, i = 0;
    // Room is kept for the "..." that says the bytes go on, and for the closing zero.
    for (; i < n && i < maxBytes; ++i) {
        const unsigned char c = p[i];
        const bool plain = c >= 0x20 && c < 0x7F && c != '\\';
        if (o + (plain ? 1 : 4) + 4 > cap)
            break;
        if (plain) {
            out[o++] = char(c);
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 15];
        }
    }
    if (i < n && o + 4 <= cap) {
        memcpy(out + o, "...", 3);
        o += 3;
    }
    out[o] = 0;
    return o;
}

// Formats once into a buffer so that standard error and the backend hook get the same text, cut at
// 1023 characters.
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
    // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, possibly 0
    // bytes, so callers have to poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return -1;
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return -1;
    // Drops bytes queued in either direction before the new settings took effect.
    tcflush(fd, TCIOFLUSH);
    return 0;
}

// Returns a descriptor the caller must close, or -1. O_NOCTTY keeps the port from becoming the
// process's controlling terminal.
int platSerialOpenRaw(const char* sysPath, speed_t speed, int extraOpenFlags) {
    int fd = platOpen(sysPath, O_RDWR | O_NOCTTY | O_CLOEXEC | extraOpenFlags);
    if (fd < 0)
        return -1;
    if (platSerialSetRaw(fd, speed) != 0) {
        // close may overwrite errno, so the cause of the failed setup is saved and restored for
        // the caller.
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
