// What the tests of the settings' write window look at: the log lines of one kind, and the
// temporary files a save left under /opt/set.
#pragma once

#include "support/testsupport.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

inline std::vector<std::string> logLinesWith(const TempRoot& root, const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : root.logLines())
        if (l.find(text) != std::string::npos)
            out.push_back(l);
    return out;
}

// Names under /opt/set that hold ".tmp", sorted, one per line.
inline std::string tempFilesUnderSet(const TempRoot& root) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.at("/opt/set")))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += n + "\n";
    return out;
}
