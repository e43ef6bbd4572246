// Host profile: the system image is a directory tree (the root, the working directory at
// start-up), the screen and the GPIO block are plain files in it that the bench watches and
// writes, and the system log is a file. Commands only see the root's own bin directories, so a
// missing stand-in fails instead of reaching the PC's own tools.
#include "platform/backend.h"
#include "platform/host/host.h"
#include "platform/host/powerctl.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr int kWidth = 800, kHeight = 480, kBpp = 32;
constexpr size_t kScreenBytes = size_t(kWidth) * kHeight * 4;
constexpr size_t kGpioBytes = 4096;

std::mutex rootMutex;
std::string& rootStorage() {
    static std::string root = [] {
        char buf[4096];
        return std::string(getcwd(buf, sizeof buf) ? buf : ".");
    }();
    return root;
}

// Paths that stay what they are: the kernel's own sinks are harmless and needed by redirections.
bool passThrough(const char* p) {
    return strcmp(p, "/dev/null") == 0 || strcmp(p, "/dev/zero") == 0 || strcmp(p, "/dev/urandom") == 0 ||
           strcmp(p, "/dev/random") == 0;
}

bool shellSafe(const std::string& s) {
    for (char c : s)
        if (!(isalnum((unsigned char)c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' ||
              c == ','))
            return false;
    return true;
}

std::string shellQuote(const std::string& s) {
    if (shellSafe(s))
        return s;
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Opens a file of the root that must have an exact size, creating it when missing.
int openSizedFile(const char* sysPath, size_t size) {
    int fd = open(platPath(sysPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && size_t(st.st_size) != size && ftruncate(fd, off_t(size)) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void appendLogLine(const char* level, const char* text) {
    std::string path = platHostRoot() + "/var/log/bixzal.log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char stamp[40];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    std::string line = std::string(stamp) + "." + std::to_string(ts.tv_nsec / 1000000 + 1000).substr(1) +
                       " " + level + ": " + text;
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // One write per line, so lines of different threads never interleave.
    ssize_t r = write(fd, line.data(), line.size());
    (void)r;
    close(fd);
}

// The power controller of this process, on the block the program mapped last.
struct HostPowerCtl {
    std::mutex mu;
    volatile uint32_t* block = nullptr;
    PowerCtlModel model;
    // Identity of the reply file last read, to read it again only when the bench changed it.
    PowerCtlFileSeen seen;
    HostPowerCtl() {
        model.onCommand = [](PowerCtlModel* m, uint8_t, void*) { refreshReplies(m); };
        model.onReply = [](PowerCtlModel*, uint8_t command, uint8_t reply, void*) {
            logCommand(command, reply);
        };
    }
    static void refreshReplies(PowerCtlModel* m);
    static void logCommand(uint8_t command, uint8_t reply);
} powerCtl;

void HostPowerCtl::refreshReplies(PowerCtlModel* m) {
    std::string path = platHostRoot() + "/run/powerctl.txt";
    if (powerCtlReadFile(path.c_str(), &powerCtl.seen, &m->replies) == POWERCTL_FILE_REFUSED)
        appendLogLine("err", "power controller model: run/powerctl.txt not taken, replies unchanged");
}

void HostPowerCtl::logCommand(uint8_t command, uint8_t reply) {
    if (powerCtlPeriodic(command))
        return;
    std::string path = platHostRoot() + "/var/log/powerctl.log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[64];
    int len =
        snprintf(line, sizeof line, "%lld cmd %02x reply %02x\n", (long long)time(nullptr), command, reply);
    ssize_t r = write(fd, line, size_t(len));
    (void)r;
    close(fd);
}

} // namespace

const std::string& platHostRoot() {
    std::lock_guard<std::mutex> lk(rootMutex);
    return rootStorage();
}

void platHostSetRoot(const std::string& root) {
    {
        std::lock_guard<std::mutex> lk(rootMutex);
        rootStorage() = root;
    }
    platLogRepeatReset();
}

std::string platPath(const char* sysPath) {
    if (!sysPath || sysPath[0] != '/' || passThrough(sysPath))
        return sysPath ? sysPath : "";
    return platHostRoot() + sysPath;
}

// Maps every absolute path that starts a word of the command (outside quotes) into the root
// and limits the search path to the root's own directories.
std::string platCommand(const char* cmd) {
    const std::string& root = platHostRoot();
    std::string qroot = shellQuote(root);
    std::string out =
        "PATH=" + shellQuote(root + "/bin:" + root + "/sbin:" + root + "/usr/bin") + "; export PATH; ";
    char quote = 0;
    char prev = ' ';
    for (const char* p = cmd; *p; ++p) {
        char c = *p;
        if (quote) {
            if (c == quote)
                quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '/' && strchr(" \t<>|;&(=", prev)) {
            size_t n = strcspn(p, " \t<>|;&()'\"");
            std::string word(p, n);
            if (passThrough(word.c_str()))
                out += word;
            else
                out += qroot + word;
            p += n - 1;
            c = p[0];
        } else {
            out += c;
        }
        prev = c;
    }
    return out;
}

void platLogWrite(int level, const char* line) {
    appendLogLine(level == PLAT_LOG_ERR ? "err" : "info", line);
}

void platStderrCopy(const char* text) {
    appendLogLine("stderr", text);
}

int platFbOpen() {
    return openSizedFile("/dev/fb0", kScreenBytes);
}

int platFbGetVar(int fd, fb_var_screeninfo* var) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    memset(var, 0, sizeof *var);
    var->xres = var->xres_virtual = kWidth;
    var->yres = var->yres_virtual = kHeight;
    var->bits_per_pixel = kBpp;
    var->blue = {0, 8, 0};
    var->green = {8, 8, 0};
    var->red = {16, 8, 0};
    return 0;
}

int platFbPutVar(int fd, const fb_var_screeninfo* var) {
    (void)var;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int platFbGetFix(int fd, fb_fix_screeninfo* fix) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    memset(fix, 0, sizeof *fix);
    strncpy(fix->id, "bench-fb", sizeof fix->id - 1);
    fix->smem_len = kScreenBytes;
    fix->line_length = kWidth * 4;
    fix->visual = FB_VISUAL_TRUECOLOR;
    return 0;
}

namespace {
// The screen file, kept open after mapping for its modification time.
std::atomic<int> screenFd{-1};
std::atomic<int64_t> lastShownNs{0};
} // namespace

void* platFbMap(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED && screenFd.load() < 0)
        screenFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return p;
}

// Writes through a shared mapping do not reliably move the file's time (not at all on tmpfs), and
// the kernel's own time stamps are coarse; an explicit time, strictly later than the last one,
// tells a watcher of every frame.
void platFbShown() {
    const int fd = screenFd.load();
    if (fd < 0)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    int64_t last = lastShownNs.load();
    do {
        ns = std::max(ns, last + 1);
    } while (!lastShownNs.compare_exchange_weak(last, ns));
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    futimens(fd, times);
}

volatile uint32_t* platGpioMap(bool* openFailed) {
    int fd = openSizedFile("/dev/mem", kGpioBytes);
    if (openFailed)
        *openFailed = fd < 0;
    if (fd < 0)
        return nullptr;
    void* p = mmap(nullptr, kGpioBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    std::lock_guard<std::mutex> lk(powerCtl.mu);
    powerCtl.block = static_cast<volatile uint32_t*>(p);
    return powerCtl.block;
}

void platDelayUs(int us) {
    {
        std::lock_guard<std::mutex> lk(powerCtl.mu);
        if (powerCtl.block)
            powerCtlStep(&powerCtl.model, powerCtl.block);
    }
    usleep(useconds_t(us));
}

int platSetThreadSched(pthread_t thread, int policy, int priority) {
    (void)thread;
    (void)policy;
    (void)priority;
    return 0;
}

int platAttrSetPriority(pthread_attr_t* attr, int priority) {
    (void)attr;
    (void)priority;
    return 0;
}

namespace {

std::atomic<int64_t> wallStepSec{0};
std::atomic<int64_t> passedUs{0};

} // namespace

int64_t platClockPassedUs() {
    return passedUs.load();
}

time_t platWallClock() {
    return time(nullptr) + time_t(wallStepSec.load() + passedUs.load() / 1000000);
}

void platHostStepWallClock(int64_t seconds) {
    wallStepSec += seconds;
}

void platHostPassTime(int64_t ms) {
    passedUs += ms * 1000;
}
