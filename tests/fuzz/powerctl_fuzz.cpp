// The power controller model's inputs: the bench's reply file, and whatever the pins of the
// mapped block do. The first byte picks which; a refused file must leave the replies as they
// were, and the model must never touch a bit of the level word other than the data pin's.
#include "platform/host/powerctl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1) {
        PowerCtlReplies r;
        r.state = 0x5A;
        PowerCtlReplies before = r;
        if (!powerCtlParse(reinterpret_cast<const char*>(data + 1), size - 1, &r) &&
            memcmp(&r, &before, sizeof r) != 0)
            abort();
        return 0;
    }
    // Each byte after the first is one change of the pins, then one look by the model.
    uint32_t regs[1024] = {};
    regs[0x34 / 4] = 0x0FC00000u;
    PowerCtlModel m;
    for (size_t i = 1; i < size; ++i) {
        uint8_t op = data[i];
        uint32_t bit = 1u << ((op >> 1) & 1 ? 6 : 4);
        switch (op >> 5) {
        case 0:
        case 1:
            regs[0x1C / 4] |= bit; // set
            regs[0x28 / 4] &= ~bit;
            break;
        case 2:
        case 3:
            regs[0x28 / 4] |= bit; // clear
            regs[0x1C / 4] &= ~bit;
            break;
        case 4:
            regs[0] = (regs[0] & ~(7u << 12)) | ((op & 1u) << 12); // data pin direction
            break;
        default:
            regs[0x1C / 4] = uint32_t(op) * 0x01010101u;
            regs[0x28 / 4] = ~regs[0x1C / 4];
            break;
        }
        powerCtlStep(&m, regs);
        if ((regs[0x34 / 4] & ~(1u << 4)) != 0x0FC00000u)
            abort();
    }
    return 0;
}
