// Amplifier answers, one per input: the first byte picks the command the answer is for, the rest
// is the answer's text without its CRC digits, in a buffer of exactly its size.
#include "amplifier/decode.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/link_commands.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    fuzzRootInit();
    auto w = std::make_unique<Works>();
    auto setup = std::make_unique<SetupRecord>();
    CalibRow rows[2]{};
    prepareAnsweredRecord(w.get(), setup.get(), rows, kSentCommands[data[0] % kSentCommandCount]);
    const size_t n = size - 1;
    std::unique_ptr<char[]> text(new char[n ? n : 1]);
    memcpy(text.get(), data + 1, n);
    DecodeCatCmd(w.get(), text.get(), int(n));
    w->calibTable = nullptr;
    return 0;
}
