#include "app/unbuilt.h"

#include "core/works.h"
#include "settings/setup.h"

#include <unistd.h>

namespace {

// Waits until the program closes or the thread's settings character is no longer '1'.
void* idleUntilStopped(void* arg, const char SetupRecord::*runChar) {
    Works* w = static_cast<Works*>(arg);
    while (w->runFlag.load()) {
        if (runChar && w->setup && setupFlag(w->setup->*runChar) != '1')
            break;
        usleep(100 * 1000);
    }
    return nullptr;
}

} // namespace

void* Wsocket(void* works) {
    return idleUntilStopped(works, &SetupRecord::WebSocket);
}
void* th_scrivi(void* works) {
    return idleUntilStopped(works, &SetupRecord::EnableWrite);
}
void* th_leggi(void* works) {
    return idleUntilStopped(works, &SetupRecord::EnableRead);
}
