// USB identity of the BIX transceiver family, from the side file /opt/set/usbids.txt. Lines are
// "<key> <hex value>" with the keys UsbVendor, UsbProductBIX, UsbProductVE and UsbProductVA; a
// missing file, key or unreadable value keeps the default.
#pragma once

#include <cstdint>

struct UsbIds {
    uint16_t vendor = 0x1209;
    uint16_t productBix = 0xB1C0;
    uint16_t productVe = 0xB1C1;
    uint16_t productVa = 0xB1C2;
};

// The ids in force now (the defaults above, overridden by the file).
UsbIds ReadUsbIds();
// The same from a file's text.
UsbIds ParseUsbIds(const char* text);
