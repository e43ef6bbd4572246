// Device profile: the board's own paths, commands, syslog, framebuffer and GPIO registers.
#include "platform/platform.h"

#include "platform/backend.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {
constexpr off_t kGpioBase = 0x3F200000;
// One 4 KiB block; the base is a multiple of it, as mmap requires of a file offset.
constexpr size_t kGpioBytes = 4096;
} // namespace

// A null path becomes an empty string, because building a std::string from null is undefined.
std::string platPath(const char* sysPath) {
    return sysPath ? sysPath : "";
}

std::string platCommand(const char* cmd) {
    return cmd;
}

void platLogWrite(int level, const char* line) {
    syslog(level == PLAT_LOG_ERR ? LOG_ERR : LOG_INFO, "%s", line);
}

// On the board this text goes to standard error alone, whereas the host profile also appends it to
// its log file.
void platStderrCopy(const char* text) {
    (void)text;
}

int platFbOpen() {
    return open("/dev/fb0", O_RDWR | O_CLOEXEC);
}

int platFbGetVar(int fd, fb_var_screeninfo* var) {
    return ioctl(fd, FBIOGET_VSCREENINFO, var);
}

int platFbPutVar(int fd, const fb_var_screeninfo* var) {
    return ioctl(fd, FBIOPUT_VSCREENINFO, var);
}

int platFbGetFix(int fd, fb_fix_screeninfo* fix) {
    return ioctl(fd, FBIOGET_FSCREENINFO, fix);
}

// Failure is reported as MAP_FAILED, not as nullptr as in platGpioMap.
void* platFbMap(int fd, size_t size) {
    return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

void platFbShown() {}

volatile uint32_t* platGpioMap(bool* openFailed) {
    int fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (openFailed)
        *openFailed = fd < 0;
    if (fd < 0)
        return nullptr;
    void* p = mmap(nullptr, kGpioBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kGpioBase);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<volatile uint32_t*>(p);
}

void platDelayUs(int us) {
    usleep(useconds_t(us));
}

// Returns 0 or an error number directly; errno is not the place to look.
int platSetThreadSched(pthread_t thread, int policy, int priority) {
    sched_param sp{};
    sp.sched_priority = priority;
    return pthread_setschedparam(thread, policy, &sp);
}

int platAttrSetPriority(pthread_attr_t* attr, int priority) {
    sched_param sp{};
    // Reads the current parameters first so that only the priority changes.
    int rc = pthread_attr_getschedparam(attr, &sp);
    if (rc != 0)
        return rc;
    sp.sched_priority = priority;
    return pthread_attr_setschedparam(attr, &sp);
}

const PlatUsbOps* platUsb() {
    return &kPlatLibusb;
}

int64_t platClockPassedUs() {
    return 0;
}

time_t platWallClock() {
    return time(nullptr);
}
