// Writing to the transceivers' serial ports.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

// Writes all n bytes, repeating the write for what the port did not take. A port that takes
// nothing must not hold a thread in a tight loop: a hard error gives up at once, a full buffer
// after about 100 ms without progress. Returns n, or -1 when it gave up.
inline int writeAllBounded(int fd, const void* data, int n) {
    const char* p = static_cast<const char*>(data);
    int done = 0;
    int stalls = 0;
    while (done < n) {
        ssize_t r = write(fd, p + done, size_t(n - done));
        if (r > 0) {
            done += int(r);
            stalls = 0;
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        if (++stalls > 100)
            return -1;
        platSleepMs(1);
    }
    return done;
}
