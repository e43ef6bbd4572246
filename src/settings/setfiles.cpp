#include "settings/setfiles.h"

#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string dirOf(const char* sysPath) {
    const char* slash = strrchr(sysPath, '/');
    if (!slash || slash == sysPath)
        return "/";
    return std::string(sysPath, size_t(slash - sysPath));
}

// Writes the temporary file completely and durably; false (errno set) on any failure.
bool writeDurably(const char* sysPath, const char* data, size_t len) {
    FILE* f = platFopen(sysPath, "w");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, len, f) == len && fflush(f) == 0 && fsync(fileno(f)) == 0;
    int e = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    errno = e;
    return ok;
}

} // namespace

void stripLineEnd(char* line) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = 0;
}

bool bankFilePath(int bank, int which, char* out, size_t size) {
    if (size)
        out[0] = 0;
    if (bank < 0 || bank >= kBankCount || which < 0 || which > 3)
        return false;
    char base[24];
    if (which == 3)
        snprintf(base, sizeof base, "antenna");
    else
        snprintf(base, sizeof base, "atu_ant%d", which + 1);
    if (bank == 0)
        snprintf(out, size, "/opt/set/%s.txt", base);
    else
        snprintf(out, size, "/opt/set/%s_b%d.txt", base, bank);
    return true;
}

namespace {

// One window for every writer under /opt/set: the first writer in remounts read-write, the last
// one out remounts read-only, so no writer finds the file system read-only half-way through.
std::mutex windowMutex;
int windowWriters = 0;

} // namespace

int mountSetRW() {
    std::lock_guard<std::mutex> lk(windowMutex);
    if (windowWriters == 0 && platSystem("mount -o remount defaults,rw /opt/set") != 0)
        return -1;
    ++windowWriters;
    return 0;
}

int mountSetRO() {
    std::lock_guard<std::mutex> lk(windowMutex);
    if (windowWriters > 0 && --windowWriters > 0)
        return 0;
    return platSystem("mount -v -n -o remount -r /opt/set") == 0 ? 0 : -1;
}

namespace {

// A save's temporary file: "<file>.tmp.<process>.<save>", in the file's own directory so that
// the rename is atomic. Names of their own keep two saves from truncating or renaming each
// other's text, also across processes.
constexpr const char* kSaveTempMark = ".tmp";
std::atomic<unsigned> saveCount{0};

std::string saveTempName(const char* sysPath) {
    return std::string(sysPath) + kSaveTempMark + "." + std::to_string(getpid()) + "." +
           std::to_string(saveCount.fetch_add(1) + 1);
}

// Saves of one file take turns: the last one to start is the one the file keeps, whole. One lock
// per file ever saved (a few dozen), kept for the life of the program.
std::mutex& saveLockOf(const char* sysPath) {
    static std::mutex tableLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> lk(tableLock);
    std::unique_ptr<std::mutex>& m = locks[sysPath];
    if (!m)
        m = std::make_unique<std::mutex>();
    return *m;
}

bool allDigits(const char* p, const char* end) {
    if (p == end)
        return false;
    for (; p < end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// The name of the settings file a temporary file of a save belongs to, or "" for any other name:
// "<file>.tmp.<digits>.<digits>", and "<file>.tmp", the fixed name earlier versions used.
std::string savedFileOf(const char* name) {
    const char* mark = strstr(name, kSaveTempMark);
    for (; mark; mark = strstr(mark + 1, kSaveTempMark)) {
        const char* rest = mark + strlen(kSaveTempMark);
        const char* dot = rest[0] == '.' ? strchr(rest + 1, '.') : nullptr;
        if (rest[0] == 0 || (dot && allDigits(rest + 1, dot) && allDigits(dot + 1, dot + strlen(dot))))
            return std::string(name, size_t(mark - name));
    }
    return "";
}

// The files under /opt/set that the program saves through writeSetFileAtomic.
bool isSavedSettingsFile(const std::string& name) {
    static const char* const kFixed[] = {"setup.txt",   "filter.txt", "config_offset.txt",
                                         "interfaces", "plotter.txt", "info.txt"};
    for (const char* f : kFixed)
        if (name == f)
            return true;
    char path[64];
    for (int bank = 0; bank < kBankCount; ++bank)
        for (int which = 0; which <= 3; ++which)
            if (bankFilePath(bank, which, path, sizeof path) && name == path + strlen("/opt/set/"))
                return true;
    return false;
}

} // namespace

int writeSetFileAtomic(const char* sysPath, const char* data, size_t len) {
    std::lock_guard<std::mutex> turn(saveLockOf(sysPath));
    if (mountSetRW() != 0) {
        platLog(PLAT_LOG_ERR, "can't mount rw /opt/set/ error %d", errno);
        return -1;
    }
    const std::string tmp = saveTempName(sysPath);
    int rc = 0;
    if (!writeDurably(tmp.c_str(), data, len)) {
        platLog(PLAT_LOG_ERR, "can't write %s error %d", tmp.c_str(), errno);
        platUnlink(tmp.c_str());
        rc = -1;
    } else if (platRename(tmp.c_str(), sysPath) != 0) {
        platLog(PLAT_LOG_ERR, "can't rename %s to %s error %d", tmp.c_str(), sysPath, errno);
        platUnlink(tmp.c_str());
        rc = -1;
    } else {
        // The rename itself is only durable once the directory entry is on disk.
        std::string dir = dirOf(sysPath);
        int dfd = platOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || fsync(dfd) != 0)
            platLog(PLAT_LOG_ERR, "can't sync %s error %d", dir.c_str(), errno);
        if (dfd >= 0)
            close(dfd);
    }
    if (mountSetRO() != 0)
        platLog(PLAT_LOG_ERR, "can't mount ro /opt/set/ error %d", errno);
    return rc;
}

void RemoveStaleSaveFiles() {
    const char* const dir = "/opt/set";
    DIR* d = opendir(platPath(dir).c_str());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(d))
        if (isSavedSettingsFile(savedFileOf(e->d_name)))
            stale.push_back(std::string(dir) + "/" + e->d_name);
    closedir(d);
    // The partition stays read-only on the usual start, when there is nothing to remove.
    if (stale.empty())
        return;
    if (mountSetRW() != 0) {
        platLog(PLAT_LOG_ERR, "can't mount rw /opt/set/ error %d", errno);
        return;
    }
    for (const std::string& f : stale) {
        if (platUnlink(f.c_str()) == 0)
            platLog(PLAT_LOG_INFO, "removed %s, left by an unfinished save", f.c_str());
        else
            platLog(PLAT_LOG_ERR, "can't remove %s error %d", f.c_str(), errno);
    }
    if (mountSetRO() != 0)
        platLog(PLAT_LOG_ERR, "can't mount ro /opt/set/ error %d", errno);
}
