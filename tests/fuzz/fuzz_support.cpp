#include "fuzz/fuzz_support.h"

#include "app/hooks.h"
#include "platform/host/host.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string rootPath;

void removeRoot() {
    std::error_code ec;
    if (!rootPath.empty())
        fs::remove_all(rootPath, ec);
}

} // namespace

// The write window's remount succeeds; every other command is refused, so no input can make a
// fuzz run start anything.
extern "C" int __wrap__Z10platSystemPKc(const char* cmd) {
    return strncmp(cmd, "mount ", 6) == 0 ? 0 : -1;
}

// Diagnostics are formatted as the program formats them, then dropped: standard error is where
// the findings are reported.
extern "C" void __wrap__Z7platErrPKcz(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
}

namespace {

// Roots of runs that ended without cleaning up (a crash, a kill) carry the number of their
// process; those whose process is gone are removed.
void removeStaleRoots(const char* base) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        int pid = 0;
        if (sscanf(name.c_str(), "bixzal-fuzz-%d-", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 &&
            errno == ESRCH)
            fs::remove_all(e.path(), ec);
    }
}

// The targets run the pieces wired to each other as the program wires them at start-up.
[[maybe_unused]] const bool layersWired = (RegisterLayerHooks(), true);

} // namespace

void fuzzRootInit() {
    if (!rootPath.empty())
        return;
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    removeStaleRoots(base);
    std::string tmpl = std::string(base) + "/bixzal-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        abort();
    }
    rootPath = tmpl;
    for (const char* d : {"/opt/set", "/var/log", "/bin", "/dev", "/tmp"})
        fs::create_directories(rootPath + d);
    fs::create_symlink("/dev/null", rootPath + "/var/log/bixzal.log");
    platHostSetRoot(rootPath);
    atexit(removeRoot);
}

void fuzzWriteFile(const char* sysPath, const uint8_t* data, size_t size) {
    std::ofstream out(rootPath + sysPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

std::string fuzzReadFile(const char* sysPath) {
    std::ifstream in(rootPath + sysPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void fuzzLinkFile(const char* sysPath, const char* hostPath) {
    const fs::path at = rootPath + sysPath;
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    fs::create_symlink(hostPath, at, ec);
}

void fuzzFail(const char* what, const std::string& detail) {
    fprintf(stderr, "FUZZ FINDING: %s\n%s\n", what, detail.c_str());
    fflush(stderr);
    abort();
}
