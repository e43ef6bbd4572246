/*
 * Overrides the default USB ids from the side file's text. Each line is tested against four keys,
 * and only a line holding one valid hexadecimal number replaces its field.
 */
#include "transceiver/usbids.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

UsbIds ParseUsbIds(const char* text) {
    UsbIds ids;
    struct {
        const char* key;
        uint16_t UsbIds::*field;
    } keys[] = {{"UsbVendor", &UsbIds::vendor},
                {"UsbProductBIX", &UsbIds::productBix},
                {"UsbProductVE", &UsbIds::productVe},
                {"UsbProductVA", &UsbIds::productVa}};
    const char* line = text;
    while (line && *line) {
        const char* end = strchr(line, '\n');
        std::string l(line, end ? size_t(end - line) : strlen(line));
        for (auto& k : keys) {
            size_t kl = strlen(k.key);
            // A blank must follow the key, so UsbProductBIX2 does not pass for UsbProductBIX.
            if (l.compare(0, kl, k.key) != 0 || l.size() <= kl || (l[kl] != ' ' && l[kl] != '\t'))
                continue;
            const char* v = l.c_str() + kl;
            char* stop = nullptr;
            errno = 0;
            long n = strtol(v, &stop, 16);
            while (stop && (*stop == ' ' || *stop == '\t' || *stop == '\r'))
                ++stop;
            // Overflow, missing digits, trailing text, 0 and values above FFFF leave the field as
            // it was; the last valid line for a key wins.
            if (errno == 0 && stop != v && stop && *stop == 0 && n > 0 && n <= 0xFFFF)
                ids.*k.field = uint16_t(n);
        }
        line = end ? end + 1 : nullptr;
    }
    return ids;
}

UsbIds ReadUsbIds() {
    FILE* f = platFopen("/opt/set/usbids.txt", "r");
    if (!f)
        return UsbIds{};
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    return ParseUsbIds(buf);
}
