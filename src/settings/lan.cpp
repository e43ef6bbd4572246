#include "settings/lan.h"

#include "core/works.h"
#include "platform/platform.h"
#include "settings/setfiles.h"
#include "settings/setup.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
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

enum LanField { LAN_ADDRESS, LAN_NETMASK, LAN_GATEWAY, LAN_DNS, LAN_FIELDS };

// Where a value stands in the file's text: the keyword and the value word of the last line that
// carries it, since a later line overrides an earlier one. A save rewrites these lines and no others.
struct LanSpan {
    bool found = false;
    size_t keyAt = 0, keyLen = 0, valueAt = 0, valueLen = 0;
    size_t lineEnd = 0; // where the line's text ends, before its line end
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

int fieldOf(const char* word, size_t len) {
    auto is = [&](const char* w) { return len == strlen(w) && memcmp(word, w, len) == 0; };
    if (is("address"))
        return LAN_ADDRESS;
    if (is("netmask"))
        return LAN_NETMASK;
    if (is("gateway"))
        return LAN_GATEWAY;
    if (is("nameserver") || is("dns-nameservers"))
        return LAN_DNS;
    return -1;
}

// Lines end in a line feed, a carriage return and a line feed, a lone carriage return or the end
// of the text; the words of a line are separated by blanks or tabs and may be indented, as the
// stanzas of an interface file usually are.
void findLanSpans(const std::string& t, LanSpan spans[LAN_FIELDS]) {
    size_t p = 0;
    while (p < t.size()) {
        size_t end = p;
        while (end < t.size() && !isLineEnd(t[end]))
            ++end;
        size_t key = p;
        while (key < end && isBlank(t[key]))
            ++key;
        size_t keyEnd = key;
        while (keyEnd < end && !isBlank(t[keyEnd]))
            ++keyEnd;
        size_t value = keyEnd;
        while (value < end && isBlank(t[value]))
            ++value;
        size_t valueEnd = value;
        while (valueEnd < end && !isBlank(t[valueEnd]))
            ++valueEnd;
        const int field = fieldOf(t.data() + key, keyEnd - key);
        if (field >= 0)
            spans[field] = LanSpan{true, key, keyEnd - key, value, valueEnd - value, end};
        if (end < t.size() && t[end] == '\r')
            ++end;
        if (end < t.size() && t[end] == '\n')
            ++end;
        p = end;
    }
}

// The value word as the address texts hold it: cut to the field, and at a zero byte.
void valueText(const std::string& t, const LanSpan& s, char out[32]) {
    const size_t n = s.found ? std::min<size_t>(s.valueLen, 31) : 0;
    memcpy(out, t.data() + s.valueAt, n);
    out[n] = '\0';
}

std::string readAll(FILE* in) {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    return text;
}

// Whether a save rewrites the line's value, and with what text (empty for no address): not when
// the value read from it stands for the edited one already, so the line stays as it was, spelling
// included.
bool newValue(const std::string& t, const LanSpan& s, const uint8_t parts[4], bool none, std::string& out) {
    char old[32];
    valueText(t, s, old);
    if (none) {
        out.clear();
        return old[0] != '\0';
    }
    uint8_t oldParts[4] = {};
    SplitAddr(old, oldParts);
    if (memcmp(oldParts, parts, 4) == 0)
        return false;
    char text[32];
    SplitAddrInv(text, parts);
    out = text;
    return true;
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
    const std::string text = readAll(in);
    LanSpan spans[LAN_FIELDS];
    findLanSpans(text, spans);
    valueText(text, spans[LAN_ADDRESS], IP);
    if (spans[LAN_ADDRESS].found)
        platErr("ip: %s\n", IP);
    valueText(text, spans[LAN_NETMASK], NetMask);
    if (spans[LAN_NETMASK].found)
        platErr("NetMask: %s\n", NetMask);
    valueText(text, spans[LAN_GATEWAY], Gateway);
    valueText(text, spans[LAN_DNS], DNS);
    // An address of fewer than four parts leaves zeros, not the parts of a file read before.
    for (uint8_t* parts : {IP_v, NetMask_v, Gateway_v, DNS_v})
        memset(parts, 0, 4);
    SplitAddr(IP, IP_v);
    SplitAddr(NetMask, NetMask_v);
    splitOptional(Gateway, Gateway_v, &Gateway_none, "gateway");
    splitOptional(DNS, DNS_v, &DNS_none, "DNS");
}

bool RewriteLanText(const std::string& in, std::string& out) {
    LanSpan spans[LAN_FIELDS];
    findLanSpans(in, spans);
    out.clear();
    if (!spans[LAN_ADDRESS].found)
        return false;
    const uint8_t* parts[LAN_FIELDS] = {IP_v, NetMask_v, Gateway_v, DNS_v};
    const bool none[LAN_FIELDS] = {false, false, Gateway_none != 0, DNS_none != 0};
    int order[LAN_FIELDS] = {LAN_ADDRESS, LAN_NETMASK, LAN_GATEWAY, LAN_DNS};
    std::sort(order, order + LAN_FIELDS, [&](int a, int b) { return spans[a].keyAt < spans[b].keyAt; });
    size_t copied = 0;
    for (int f : order) {
        const LanSpan& s = spans[f];
        std::string value;
        if (!s.found || !newValue(in, s, parts[f], none[f], value))
            continue;
        out.append(in, copied, s.keyAt - copied);
        // The name server goes back under the keyword the system's interface tools know.
        out += f == LAN_DNS ? std::string("dns-nameservers") : in.substr(s.keyAt, s.keyLen);
        const size_t keyEnd = s.keyAt + s.keyLen;
        out.append(in, keyEnd, s.valueAt - keyEnd);
        if (s.valueAt == keyEnd)
            out += ' ';
        out += value;
        // No value is written as nothing up to the line end: a word left behind would read as one.
        copied = value.empty() ? s.lineEnd : s.valueAt + s.valueLen;
    }
    out.append(in, copied, std::string::npos);
    return true;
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
    const std::string text = readAll(in);
    fclose(in);
    std::string out;
    if (!RewriteLanText(text, out)) {
        // Restarting the network would only take the unit off it for nothing.
        platLog(PLAT_LOG_ERR, "interfaces: no address line to change, nothing saved");
        return LAN_SAVE_NO_ADDRESS;
    }
    platErr("--->new ip: %d.%d.%d.%d \n", IP_v[0], IP_v[1], IP_v[2], IP_v[3]);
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
        char fw[sizeof w->fwVersion + 1];
        copySharedBytes(w, w->fwVersion, sizeof w->fwVersion, fw);
        const int fwMajor = versionPart(fw, sizeof w->fwVersion, 0, 3);
        const int fwMinor = versionPart(fw, sizeof w->fwVersion, 4, 3);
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
    if (pthread_create(&thDebug, nullptr, LANInfoThread, works) == 0) {
        pthread_setname_np(thDebug, "lan");
        lanThreadLive = true;
    } else
        works->lanBusy = 0;
}

void JoinLANinfo() {
    std::lock_guard<std::mutex> lk(lanThreadMutex);
    if (lanThreadLive) {
        pthread_join(thDebug, nullptr);
        lanThreadLive = false;
    }
}
