// The parts of the platform layer that are the same in both profiles: they go through platPath
// and platCommand, which each backend defines.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

void platStderrCopy(const char* text); // backend hook: where else standard-error text goes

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
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t platMonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void platSleepMs(int ms) {
    usleep(useconds_t(ms) * 1000);
}
