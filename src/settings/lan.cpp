#include "settings/lan.h"

#include "core/works.h"
#include "platform/platform.h"
#include "settings/setup.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

char IP[32], NetMask[32], Gateway[32], DNS[32], MAC[32];
uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
uint8_t Gateway_none, DNS_none;

pthread_t thDebug;

namespace {

constexpr const char* kInterfacesPath = "/opt/set/interfaces";

std::mutex lanThreadMutex;
bool lanThreadLive = false; // thDebug holds a thread not joined yet

// The word after the keyword, up to the next blank, without its last character (the line feed
// of a line that ends there).
void copyValue(char* dst, size_t dstSize, const char* rest) {
    const char* end = strchr(rest, ' ');
    size_t n = end ? size_t(end - rest) : strlen(rest);
    if (n > 0)
        --n;
    n = std::min(n, dstSize - 1);
    memcpy(dst, rest, n);
    dst[n] = '\0';
}

// The number in characters [at, at + width) of a fixed-width version text of `size` bytes.
int versionPart(const char* t, size_t size, size_t at, size_t width) {
    char piece[4] = {};
    const size_t len = strnlen(t, size);
    if (at < len)
        memcpy(piece, t + at, std::min(std::min<size_t>(width, 3), len - at));
    return atoi(piece);
}

// An address the file may lack: its parts when present, else the "none" mark.
void splitOptional(const char* text, uint8_t parts[4], uint8_t* none, const char* label) {
    *none = text[0] ? 0 : 1;
    if (text[0]) {
        SplitAddr(text, parts);
        platErr("%s: %s\n", label, text);
    }
}

bool lower(int aMajor, int aMinor, int bMajor, int bMinor) {
    return aMajor < bMajor || (aMajor == bMajor && aMinor < bMinor);
}

} // namespace

void SplitAddr(const char* text, uint8_t parts[4]) {
    int i = 0;
    const char* p = text;
    while (i < 4 && p && *p) {
        parts[i++] = uint8_t(atoi(p));
        p = strchr(p, '.');
        if (p)
            ++p;
    }
}

void SplitAddrInv(char* text, const uint8_t parts[4]) {
    snprintf(text, 32, "%i.%i.%i.%i", parts[0], parts[1], parts[2], parts[3]);
}

int ModifyIP(int action, int cursor, uint8_t parts[4]) {
    if (cursor < 0 || cursor > 3)
        return cursor;
    switch (action) {
    case 1:
        parts[cursor] = uint8_t(parts[cursor] - 1);
        break;
    case 2:
        parts[cursor] = uint8_t(parts[cursor] + 1);
        break;
    case 3:
        cursor = cursor == 0 ? 3 : cursor - 1;
        break;
    case 4:
        cursor = cursor == 3 ? 0 : cursor + 1;
        break;
    default:
        break;
    }
    return cursor;
}

void ParseLanParam(FILE* in) {
    IP[0] = NetMask[0] = Gateway[0] = DNS[0] = MAC[0] = '\0';
    char line[128];
    while (fgets(line, sizeof line, in)) {
        const char* sp = strchr(line, ' ');
        if (!sp)
            continue;
        const size_t wlen = size_t(sp - line);
        const char* rest = sp + 1;
        auto is = [&](const char* w) { return wlen == strlen(w) && strncmp(line, w, wlen) == 0; };
        if (is("address")) {
            copyValue(IP, sizeof IP, rest);
            platErr("ip: %s\n", IP);
        } else if (is("netmask")) {
            copyValue(NetMask, sizeof NetMask, rest);
            platErr("NetMask: %s\n", NetMask);
        } else if (is("gateway")) {
            copyValue(Gateway, sizeof Gateway, rest);
        } else if (is("nameserver") || is("dns-nameservers")) {
            copyValue(DNS, sizeof DNS, rest);
        }
    }
    memset(IP_v, 0, 4);
    memset(NetMask_v, 0, 4);
    SplitAddr(IP, IP_v);
    SplitAddr(NetMask, NetMask_v);
    splitOptional(Gateway, Gateway_v, &Gateway_none, "gateway");
    splitOptional(DNS, DNS_v, &DNS_none, "DNS");
}

int ReadLanParam() {
    DNS[0] = Gateway[0] = '\0';
    FILE* in = platFopen(kInterfacesPath, "r");
    if (!in) {
        platErr("Error opening network connection configuration file. CODE: %d\n", errno);
        return -1;
    }
    ParseLanParam(in);
    fclose(in);
    platErr("ReadLanParam DNS_none=%d Gateway_none=%d\n", DNS_none, Gateway_none);
    return 0;
}

int SaveLanParam(Works* works) {
    FILE* in = platFopen(kInterfacesPath, "r");
    if (!in) {
        platErr("Error opening network connection configuration file. CODE: %d\n", errno);
        return -1;
    }
    std::string out;
    char line[128];
    for (int n = 0; n < 50 && fgets(line, sizeof line, in); ++n) {
        char buf[64];
        auto starts = [&](const char* w) { return strncmp(line, w, strlen(w)) == 0; };
        if (starts("address")) {
            snprintf(buf, sizeof buf, "address %d.%d.%d.%d\n", IP_v[0], IP_v[1], IP_v[2], IP_v[3]);
            platErr("--->new ip: %s \n", buf);
            out += buf;
        } else if (starts("netmask")) {
            snprintf(buf, sizeof buf, "netmask %d.%d.%d.%d\n", NetMask_v[0], NetMask_v[1], NetMask_v[2],
                     NetMask_v[3]);
            out += buf;
        } else if (starts("gateway")) {
            if (Gateway_none)
                snprintf(buf, sizeof buf, "gateway \n");
            else
                snprintf(buf, sizeof buf, "gateway %d.%d.%d.%d\n", Gateway_v[0], Gateway_v[1], Gateway_v[2],
                         Gateway_v[3]);
            out += buf;
        } else if (starts("dns-nameservers") || starts("nameserver")) {
            if (DNS_none)
                snprintf(buf, sizeof buf, "dns-nameservers \n");
            else
                snprintf(buf, sizeof buf, "dns-nameservers %d.%d.%d.%d\n", DNS_v[0], DNS_v[1], DNS_v[2],
                         DNS_v[3]);
            out += buf;
        } else {
            out += line;
        }
    }
    fclose(in);
    // The file is replaced whole, so a power cut mid-save leaves the old addresses, not half a file.
    if (writeSetFileAtomic(kInterfacesPath, out.data(), out.size()) != 0)
        return -1;
    int status = platSystem("sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a");
    platSleepMs(1000);
    if (works->lanBusy.load() == 0)
        StartThreadLANinfo(works);
    return status;
}

void ParseLanStatus(Works* w, FILE* out) {
    w->swUpdateAvailable = 0;
    // Composed here and shown whole: the refresh draws lanText meanwhile.
    char lan[sizeof w->lanText] = "No Conn";
    char version[32] = "", second[32] = "", last[32] = "", line[32];
    int lines = 0;
    while (fgets(line, sizeof line, out)) {
        if (lines == 0)
            memcpy(version, line, sizeof version);
        else if (lines == 1)
            memcpy(second, line, sizeof second);
        memcpy(last, line, sizeof last);
        ++lines;
    }
    if (lines >= 2)
        snprintf(lan, sizeof lan, "%s", second);
    platErr("!!!mytarq: %i %s %s\n", lines, version, lan);
    if (lines >= 2)
        snprintf(lan, sizeof lan, "%s", last);
    const char* t = lan;
    if (lines >= 2 && !(t[0] == 'N' || t[1] == 'o')) {
        // The newest software as major (characters 0-1, 10 counts as 1) and minor (3-5), then
        // after blanks the firmware that software needs, in the firmware's form.
        int newMajor = versionPart(version, sizeof version, 0, 2),
            newMinor = versionPart(version, sizeof version, 3, 3);
        if (newMajor == 10)
            newMajor = 1;
        size_t p = 6, len = strlen(version);
        while (p < len && (version[p] == ' ' || version[p] == '\t'))
            ++p;
        const int needMajor = versionPart(version, sizeof version, p, 3);
        const int needMinor = versionPart(version, sizeof version, p + 4, 3);
        w->fwRequiredMajor = needMajor;
        w->fwRequiredMinor = needMinor;
        const int myMajor = versionPart(w->swVersion, sizeof w->swVersion, 0, 2);
        const int myMinor = versionPart(w->swVersion, sizeof w->swVersion, 3, 3);
        const int fwMajor = versionPart(w->fwVersion, sizeof w->fwVersion, 0, 3);
        const int fwMinor = versionPart(w->fwVersion, sizeof w->fwVersion, 4, 3);
        if (lower(myMajor, myMinor, newMajor, newMinor))
            w->swUpdateAvailable = lower(fwMajor, fwMinor, needMajor, needMinor) ? 2 : 1;
    }
    for (char* c = lan; *c; ++c)
        if (*c == '\n' || *c == '\t') {
            *c = '\0';
            break;
        }
    setSharedText(w, w->lanText, sizeof w->lanText, lan);
}

void ReadLANconnection(Works* w) {
    FILE* out = platPopen("my_tarq", "r");
    if (!out) {
        // Ending the program here would take the amplifier's protection down with it; the
        // status line keeps what it showed.
        platLog(PLAT_LOG_ERR, "can't start my_tarq error %d", errno);
        return;
    }
    ParseLanStatus(w, out);
    platPclose(out);
}

void* LANInfoThread(void* arg) {
    Works* w = static_cast<Works*>(arg);
    ReadLANconnection(w);
    w->lanReadTime = platMonotonicMs();
    w->lanBusy = 0;
    return nullptr;
}

void StartThreadLANinfo(Works* works) {
    std::lock_guard<std::mutex> lk(lanThreadMutex);
    // The status thread is started again every two minutes for as long as the unit runs: the
    // one before has ended by then (lanBusy is clear) and is joined here, so handles never pile up.
    if (lanThreadLive) {
        pthread_join(thDebug, nullptr);
        lanThreadLive = false;
    }
    works->lanBusy = 1;
    if (pthread_create(&thDebug, nullptr, LANInfoThread, works) == 0)
        lanThreadLive = true;
    else
        works->lanBusy = 0;
}

void JoinLANinfo() {
    std::lock_guard<std::mutex> lk(lanThreadMutex);
    if (lanThreadLive) {
        pthread_join(thDebug, nullptr);
        lanThreadLive = false;
    }
}
