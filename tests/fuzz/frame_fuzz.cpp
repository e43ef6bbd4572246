// Frame reception: the input is the byte stream the amplifier's port delivers after a command
// (the first byte picks the command, as for the answer target). Frames are split at ';', checked
// against their CRC digits and the good ones decoded, leftovers and all.
#include "amplifier/linear.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/link_commands.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    fuzzRootInit();
    auto w = std::make_unique<Works>();
    auto setup = std::make_unique<SetupRecord>();
    CalibRow rows[2]{};
    prepareAnsweredRecord(w.get(), setup.get(), rows, kSentCommands[data[0] % kSentCommandCount]);
    linearReceiveBytes(w.get(), reinterpret_cast<const char*>(data + 1), int(size - 1));
    w->calibTable = nullptr;
    return 0;
}
