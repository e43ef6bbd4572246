// The key thread's input events: each byte is one pass, its low six bits the six key pins
// (1 released), bit 6 the start-up window, bit 7 a long pause before the pass. Whatever the
// keys do, no two keys are ever held at once, every event names a key 1 to 6, a long press or
// repeat carries the key's own bit, and a key held down since a pass of the start-up window
// gives no event at all.
#include "core/works.h"
#include "input/gpio.h"
#include "platform/host/powerctl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Keys pressed in a start-up window pass and not let go since.
uint8_t heldSinceWindow = 0;

struct Rig {
    uint32_t regs[1024] = {};
    int64_t clockUs = 1000000;
    PowerCtlModel model;
};

int onKey(Works* w, int key, int mask) {
    if (key < 1 || key > 6 || (mask != 0 && !(mask & (1 << (key - 1)))))
        abort();
    if (heldSinceWindow & (1 << (key - 1)))
        abort();
    if (key == 1 && mask)
        w->shutdownState = 1;
    return mask != 0 && key % 2 == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<Works> works = std::make_unique<Works>();
    InitGlobalVar(works.get());
    tempflag_processextREMLOCOFF = 0;
    auto rig = std::make_unique<Rig>();
    GpioPort port;
    port.regs = rig->regs;
    port.ctx = rig.get();
    port.nowUs = [](void* c) { return static_cast<Rig*>(c)->clockUs; };
    port.delayUs = [](void* c, int us) {
        Rig* r = static_cast<Rig*>(c);
        powerCtlStep(&r->model, r->regs);
        r->clockUs += us;
    };
    port.keyEvent = onKey;
    KeyThreadState st;
    gpioInitState(&st);
    gpioSetup(&port, &st);
    heldSinceWindow = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = data[i];
        uint32_t levels = rig->regs[0x34 / 4] & ~0x0FC00000u;
        rig->regs[0x34 / 4] = levels | (uint32_t(b & 0x3F) << 22);
        __atomic_store_n(&startInitThread, (b >> 6) & 1, __ATOMIC_SEQ_CST);
        const uint8_t down = uint8_t(~b & 0x3F);
        heldSinceWindow = uint8_t((heldSinceWindow & down) | ((b & 0x40) ? down : 0));
        rig->clockUs += (b & 0x80) ? 300000 : 2000;
        gpioPass(works.get(), &port, &st);
        int held = 0;
        for (int k = 0; k < KEY_COUNT; ++k)
            held += st.stableLevel[k] == 0;
        if (held > 1)
            abort();
    }
    __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);
    return 0;
}
