// The USB identity side file: any text gives ids that are either the defaults or values written
// in it, never zero.
#include "fuzz/fuzz_support.h"
#include "transceiver/usbids.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    UsbIds ids = ParseUsbIds(text.c_str());
    if (ids.vendor == 0 || ids.productBix == 0 || ids.productVe == 0 || ids.productVa == 0)
        fuzzFail("a zero id", text);
    return 0;
}
