// setup.txt: whatever the file holds, a save writes what the next start reads back the same
// (read, save, read, save gives the same file twice), and the values read drive the spectrum's
// scale and the waterfall's labels without undefined arithmetic.
#include "display/display_fixtures.h"
#include "display/spectrum.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "settings/setup.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// The file is removed between the read and the save, so a save that failed cannot pass for one
// that wrote the same text.
std::string readAndSave(Works* w) {
    readSetup(w);
    platUnlink("/opt/set/setup.txt");
    writeSetup(w);
    std::string text = fuzzReadFile("/opt/set/setup.txt");
    if (text.empty())
        fuzzFail("the settings were not saved", "");
    return text;
}

// The first line in which two saves differ, both versions, for the report.
std::string firstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    const size_t start = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    auto lineOf = [start](const std::string& s) {
        const size_t end = s.find('\n', start);
        return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    return "first save:  \"" + lineOf(a) + "\"\nsecond save: \"" + lineOf(b) + "\"";
}

std::vector<std::string> splitText(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    fuzzWriteFile("/opt/set/setup.txt", data, size);

    auto first = std::make_unique<Works>();
    auto firstRec = std::make_unique<SetupRecord>();
    first->setup = firstRec.get();
    const std::string saved = readAndSave(first.get());

    auto second = std::make_unique<Works>();
    auto secondRec = std::make_unique<SetupRecord>();
    second->setup = secondRec.get();
    const std::string again = readAndSave(second.get());
    if (saved != again)
        fuzzFail("a saved setup.txt does not read back the same", firstDifference(saved, again));

    // Every number read is within the bounds of its key, which the menu and the remote commands
    // keep to as well.
    for (const std::string& line : splitText(again)) {
        const std::string key = line.substr(0, line.find(':'));
        SetupBounds b;
        double v;
        if (!SetupKeyBounds(key.c_str(), &b) || !SetupKeyValue(second.get(), key.c_str(), &v))
            continue;
        const double n = b.perChunk ? double(second->bufferChunks.load()) : v;
        if (!((b.zeroOff && n == 0) || (n >= b.lo && n <= b.hi)))
            fuzzFail("a value read outside the bounds of its key", line);
    }

    // The plot scale and the waterfall range as the spectrum screen draws them.
    static MemFb screen;
    second->fb = &screen.fb;
    setSpectrumScreen(second.get(), 4, 0x01);
    DrawGrid(second.get(), 0);
    DrawWaterfall(second.get(), 0);
    return 0;
}
