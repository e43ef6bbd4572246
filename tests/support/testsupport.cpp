#include "support/testsupport.h"

#include "amplifier/linear.h"
#include "app/hooks.h"
#include "platform/host/host.h"
#include "services/cmdqueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// Every test runs the pieces wired to each other as the program wires them at start-up.
[[maybe_unused]] static const bool layersWired = (RegisterLayerHooks(), true);

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/bixzal-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
    for (const char* d : {"/opt/set", "/var/log", "/bin", "/sbin", "/usr/bin", "/dev", "/tmp"})
        fs::create_directories(path + d);
    // The write window's remount succeeds by default; tests that want it to fail replace it.
    command("/bin/mount", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../var/log/mount.calls\"\nexit 0\n");
    for (const char* tool : {"sh", "cat", "grep", "wc", "rm", "echo", "dirname"}) {
        std::string src = std::string("/bin/") + tool;
        if (access(src.c_str(), X_OK) == 0)
            symlink(src.c_str(), (path + "/bin/" + tool).c_str());
    }
    platHostSetRoot(path);
}

TempRoot::~TempRoot() {
    std::error_code ec;
    // The prefix test spares the real "/tmp", which is the path when mkdtemp fails.
    if (path.rfind("/tmp/bixzal-test-", 0) == 0)
        fs::remove_all(path, ec);
}

std::string TempRoot::at(const std::string& sysPath) const {
    // Plain concatenation, so sysPath needs its leading slash; fs::path's "/" operator would
    // discard the root for an absolute operand.
    return path + sysPath;
}

void TempRoot::write(const std::string& sysPath, const std::string& text) const {
    fs::create_directories(fs::path(at(sysPath)).parent_path());
    // The root's standard tools are links to the PC's own: writing through one would replace the
    // PC's tool (a stand-in for /bin/rm once replaced the machine's rm). The link goes instead.
    std::error_code ec;
    if (fs::is_symlink(at(sysPath), ec))
        fs::remove(at(sysPath), ec);
    std::ofstream(at(sysPath), std::ios::binary) << text;
}

std::string TempRoot::read(const std::string& sysPath) const {
    // A file that can't be opened reads as an empty string, so logLines() then returns no lines.
    std::ifstream in(at(sysPath), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string& sysPath) const {
    return fs::exists(at(sysPath));
}

void TempRoot::command(const std::string& sysPath, const std::string& script) const {
    // The standard tools of the root are links to the PC's own: writing through one would replace
    // the PC's tool, so a stand-in takes the link's place instead.
    std::error_code ec;
    if (fs::is_symlink(at(sysPath), ec))
        fs::remove(at(sysPath), ec);
    write(sysPath, script);
    chmod(at(sysPath).c_str(), 0755);
}

std::vector<std::string> TempRoot::logLines() const {
    return splitLines(read("/var/log/bixzal.log"));
}

bool TempRoot::logHas(const std::string& needle) const {
    for (const auto& l : logLines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

std::vector<int> drainCommands(Works* works) {
    std::vector<int> out;
    for (int c; (c = PopCmdLinear(works)) >= 0;)
        out.push_back(c);
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    // A final newline adds no empty entry: "a\n\nb\n" gives "a", "", "b".
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}
