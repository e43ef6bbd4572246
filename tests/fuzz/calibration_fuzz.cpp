// The calibration, threshold and fan-curve files: the first byte picks the file, the rest is its
// text. Offsets are read first, as at start-up, since the calibration table depends on them.
#include "fuzz/fuzz_support.h"
#include "settings/calibration.h"
#include "settings/setup.h"

#include "core/works.h"
#include "platform/platform.h"

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    fuzzRootInit();
    static const char* const kFiles[] = {"/opt/set/config_offset.txt", "/opt/set/config.txt",
                                         "/opt/set/ventola.txt", "/opt/set/ventolaSSB.txt",
                                         "/opt/set/ventolaDIG.txt"};
    const int which = data[0] % 5;
    for (const char* f : kFiles)
        platUnlink(f);
    fuzzWriteFile(kFiles[which], data + 1, size - 1);

    auto w = std::make_unique<Works>();
    auto setup = std::make_unique<SetupRecord>();
    w->setup = setup.get();
    initSetup(w.get());
    LoadConfigOffsetFile(w.get());
    ReadConfigFile(w.get());
    for (int mode = 0; mode < 3; ++mode)
        ReadVentolaFile(w.get(), mode);
    // The program keeps its tables for its whole life; a fuzz run reads them a million times.
    free(w->calibTable);
    free(w->fanTable);
    free(w->fanTableSSB);
    free(w->fanTableDIG);
    return 0;
}
