/*
 * Takes a snapshot of the shared transceiver parameters by copying the whole record under serMut,
 * giving up rather than blocking the caller.
 */
#include "transceiver/extio.h"

#include "core/works.h"
#include "platform/platform.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

void getParameters(ExtIoParams* copy, Works* works) {
    pthread_mutex_t* m = works->serMut;
    // Returns without logging and leaves the copy untouched, so the caller must initialise it
    // beforehand.
    if (!m || !works->params)
        return;
    for (int i = 0; i < 10; ++i) {
        if (pthread_mutex_trylock(m) == 0) {
            memcpy(copy, works->params, sizeof *copy);
            if (pthread_mutex_unlock(m) != 0)
                platLog(PLAT_LOG_ERR, "serMut mutex cannot be unlocked");
            return;
        }
        usleep(1000);
    }
    platLog(PLAT_LOG_ERR, "serMut mutex cannot be locked");
}
