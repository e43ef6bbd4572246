// Writing to the transceivers' serial ports.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/serialport.h"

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

// Raw line at `speed`, 8 data bits plus `extraCflag` (CSTOPB for two stop bits), receiver on, modem
// lines and parity errors ignored, reads returning after vmin bytes or vtime tenths; pending
// input is discarded. True on success.
inline bool setSerialLine(int fd, speed_t speed, tcflag_t extraCflag, int vmin, int vtime) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_cflag = CS8 | CREAD | CLOCAL | extraCflag;
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = cc_t(vmin);
    tio.c_cc[VTIME] = cc_t(vtime);
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return false;
    tcflush(fd, TCIFLUSH);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// The read time-outs alone (vmin bytes or vtime tenths), keeping what has come in: set after a
// command is sent, its answer may be there already.
inline bool setReadTimes(int fd, int vmin, int vtime) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_cc[VMIN] = cc_t(vmin);
    tio.c_cc[VTIME] = cc_t(vtime);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

