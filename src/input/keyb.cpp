#include "input/keyb.h"

#include "core/works.h"
#include "platform/platform.h"
#include "settings/setup.h"
#include "system/maint.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr const char* kKeyboardDir = "/dev/input/by-id/";
constexpr const char* kKeyboardPattern = "*-event-kbd";
constexpr int kSearchPauseMs = 20000;

// Sleeps up to ms, in short steps, so that a close is not held up by the search pause.
void pauseWhileRunning(Works* w, int ms) {
    for (int t = 0; t < ms && w->runFlag.load(); t += 100)
        platSleepMs(100);
}

// The system path of the first keyboard, or an empty string.
std::string findKeyboard() {
    const std::string dir = platPath(kKeyboardDir);
    glob_t g{};
    std::string found;
    if (glob((dir + kKeyboardPattern).c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        const char* match = g.gl_pathv[0];
        found = std::string(kKeyboardDir) + (match + dir.size());
    }
    globfree(&g);
    return found;
}

void changeModemLine(Works* w, int key, int line, bool set) {
    platErr("Activated KEY_F%d\n", key);
    platLog(PLAT_LOG_INFO, "Activated KEY_F%d", key);
    const int fd = w->catFD.load();
    int bits = 0;
    if (fd < 0 || ioctl(fd, TIOCMGET, &bits) != 0)
        return;
    bits = set ? (bits | line) : (bits & ~line);
    ioctl(fd, TIOCMSET, &bits);
}

} // namespace

void RemoteConnection() {
    platErr("launching ssh\n");
    platLog(PLAT_LOG_INFO, "launching ssh");
    DeleteLastGoodLink();
    platSleepMs(1000);
    platSystem("/opt/sshshell");
    platLog(PLAT_LOG_INFO, "launched ssh");
}

bool HandleKeybEvent(Works* w, const input_event& ev) {
    if (ev.type != EV_KEY || ev.value != 1)
        return true;
    switch (ev.code) {
    case KEY_SYSRQ:
        platErr("launching screenshot\n");
        platLog(PLAT_LOG_INFO, "launching screenshot");
        platSystem("/usr/bin/fbgrab /tmp/screen.png >/dev/null 2>&1 </dev/null");
        platLog(PLAT_LOG_INFO, "launched screenshot");
        platErr("launched screenshot\n");
        break;
    case KEY_F12:
        platLog(PLAT_LOG_INFO, "Exited by KEY_F12");
        w->runFlag = 0;
        return false;
    case KEY_F11:
        platLog(PLAT_LOG_INFO, "Save setup");
        writeSetup(w);
        break;
    case KEY_F10:
        RemoteConnection();
        w->serviceFlags.fetch_or(0x02);
        break;
    case KEY_F1:
        changeModemLine(w, 1, TIOCM_DTR, false);
        break;
    case KEY_F2:
        changeModemLine(w, 2, TIOCM_DTR, true);
        break;
    case KEY_F3:
        changeModemLine(w, 3, TIOCM_RTS, false);
        break;
    case KEY_F4:
        changeModemLine(w, 4, TIOCM_RTS, true);
        break;
    default:
        break;
    }
    return true;
}

bool FeedKeybBytes(KeybStream* s, const unsigned char* data, size_t len,
                   const std::function<bool(const input_event&)>& onEvent) {
    while (len > 0) {
        size_t take = std::min(len, sizeof s->pending - s->have);
        memcpy(s->pending + s->have, data, take);
        s->have += take;
        data += take;
        len -= take;
        if (s->have == sizeof s->pending) {
            input_event ev;
            memcpy(&ev, s->pending, sizeof ev);
            s->have = 0;
            if (!onEvent(ev))
                return false;
        }
    }
    return true;
}

void* keyb(void* arg) {
    Works* w = static_cast<Works*>(arg);
    platErr("keyb open..\n%s\n", std::string(113, '*').c_str());
    platLog(PLAT_LOG_INFO, "Keyboard function entered");
    while (w->runFlag.load()) {
        const std::string path = findKeyboard();
        if (path.empty()) {
            pauseWhileRunning(w, kSearchPauseMs);
            continue;
        }
        // Non-blocking, so that the read loop can notice the run flag between key presses.
        int fd = platOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            platLog(PLAT_LOG_ERR, "Cannot open %s, error %d -%s", path.c_str(), errno, strerror(errno));
            platErr("Cannot open %s, error %d -%s\n", path.c_str(), errno, strerror(errno));
            pauseWhileRunning(w, kSearchPauseMs);
            continue;
        }
        platLog(PLAT_LOG_INFO, "Keyboard opened");
        platErr("Keyboard opened\n");
        if (ioctl(fd, EVIOCGRAB, 1) != 0)
            platLog(PLAT_LOG_ERR, "can't grab %s error %d -%s", path.c_str(), errno, strerror(errno));
        platSystem("stty -echo");
        if (!w->runFlag.load()) {
            close(fd);
            break;
        }
        platLog(PLAT_LOG_INFO, "Continuous keyboard loop started, please end using Control C\n");
        platErr("Continuous keyboard loop started, please end using Control C\n");
        KeybStream stream;
        bool goOn = true, gone = false;
        while (goOn && !gone && w->runFlag.load()) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 200);
            if (r <= 0)
                continue;
            unsigned char buf[sizeof(input_event) * 8];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                goOn = FeedKeybBytes(&stream, buf, size_t(n),
                                     [w](const input_event& ev) { return HandleKeybEvent(w, ev); });
            } else if (n == 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // The keyboard went away: search for it again rather than spin on a dead descriptor.
                platLog(PLAT_LOG_ERR, "error reading %s, error %d -%s", path.c_str(), ENODEV,
                        strerror(ENODEV));
                gone = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                platLog(PLAT_LOG_ERR, "error reading %s, error %d -%s", path.c_str(), errno, strerror(errno));
                if (errno == ENODEV)
                    gone = true;
            }
        }
        close(fd);
        if (!goOn) {
            platSystem("/bin/stty sane");
            platSystem("/usr/bin/tput clear");
            return nullptr;
        }
        if (gone)
            pauseWhileRunning(w, kSearchPauseMs);
    }
    platSystem("stty sane");
    return nullptr;
}
