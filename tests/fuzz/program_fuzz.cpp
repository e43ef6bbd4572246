// One program state fed from every outside source at once: amplifier answers, remote commands,
// EXT IO parameter blocks, FT-817 answers and interface changes, in the order the input gives,
// with refresh passes between them. Every command the link sends meanwhile must be a well-formed
// frame whose every field is in its range: no negative frequency, thresholds within the
// detectors' 12 bits, at most one filter, antenna 1 to 3.
//
// The input is a list of chunks: a kind byte, a length byte, then that many bytes.
#include "amplifier/decode.h"
#include "amplifier/linear.h"
#include "app/refreshloop.h"
#include "core/records.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/link_commands.h"
#include "remote/dispstat.h"
#include "screens/edit.h"
#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/calibration.h"
#include "settings/setup.h"
#include "transceiver/catserial.h"
#include "transceiver/extio.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int linkPipe[2] = {-1, -1};

void setUpFiles() {
    static bool done = false;
    if (done)
        return;
    done = true;
    const char config[] = "1800000 0x10\t100 860 50 900 10 850 -0.007 12.5 20.0 30 110 1 2 3 4 5 6 7 8 9 10 11\n"
                          "7000000 0 1 1 1 1 1 1 0.5 1 1 1 1 0 0 0 0 0 0 0 0 0 0 0\n"
                          "30000000\n";
    fuzzWriteFile("/opt/set/config.txt", reinterpret_cast<const uint8_t*>(config), sizeof config - 1);
    const char filters[] = ";Fstart(hz)\tFstop\n1800000 2000000 1\n3500000 3800000 1\n7000000 7200000 1\n"
                           "14000000 14350000 1\n21000000 21450000 1\n28000000 29700000 1\n";
    fuzzWriteFile("/opt/set/filter.txt", reinterpret_cast<const uint8_t*>(filters), sizeof filters - 1);
    pipe2(linkPipe, O_CLOEXEC);
    fcntl(linkPipe[0], F_SETFL, O_NONBLOCK);
}

bool digits(const std::string& s, size_t from, size_t n, bool hex = false) {
    if (s.size() < from + n)
        return false;
    for (size_t i = from; i < from + n; ++i)
        if (!(hex ? isxdigit((unsigned char)s[i]) : isdigit((unsigned char)s[i])))
            return false;
    return true;
}

long field(const std::string& s, size_t from, size_t n, int base = 10) {
    return strtol(s.substr(from, n).c_str(), nullptr, base);
}

// The text of one command (without its CRC digits, with its ';'), or why it is wrong.
const char* wrongIn(const std::string& t) {
    if (t.find(';') != t.size() - 1)
        return "not exactly one ';' at the end";
    const std::string body = t.substr(0, t.size() - 1);
    for (const char* fixed : {"VSM", "ST", "FM", "MT", "CPFFFF", "MP0", "MP1", "AB0", "AB1", "MR0", "MR1", "GS",
                              "ER0000", "ER0001", "ER0002", "ER0003"})
        if (body == fixed)
            return nullptr;
    const std::string tag = body.substr(0, 2);
    const size_t n = body.size();
    if (tag == "SA")
        return n == 3 && body[2] >= '1' && body[2] <= '3' ? nullptr : "antenna not 1 to 3";
    if (tag == "FA")
        return n == 13 && digits(body, 2, 11) ? nullptr : "frequency not 11 digits";
    if (tag == "MT")
        return n == 11 && body[2] == '1' && digits(body, 3, 8, true) ? nullptr : "tuner word";
    if (tag == "FS")
        return n == 7 && digits(body, 2, 5) ? nullptr : "frequency sensing";
    if (tag == "AT")
        return n == 4 && (body[2] == '0' || body[2] == '1') && (body[3] == '0' || body[3] == '1') ? nullptr
                                                                                                   : "attenuator";
    if (tag == "AN")
        return n == 3 && digits(body, 2, 1) ? nullptr : "input antenna";
    if (tag == "TS" || tag == "PS") {
        if (n != 18 || !digits(body, 2, 16))
            return "four fields of four digits";
        for (int i = 0; i < 4; ++i)
            if (tag == "TS" && field(body, 2 + 4 * i, 4) > 4095)
                return "threshold above 4095";
        return nullptr;
    }
    if (tag == "FN")
        return n == 6 && (body[2] == '1' || body[2] == '2') && digits(body, 3, 3) && field(body, 3, 3) <= 100
                   ? nullptr
                   : "fan percentage";
    if (tag == "SF") {
        if (n != 9 || body.compare(2, 5, "30000") != 0 || !digits(body, 7, 2, true))
            return "filter command";
        const long mask = field(body, 7, 2, 16);
        return (mask & (mask - 1)) == 0 ? nullptr : "more than one filter";
    }
    if (tag == "GM")
        return n == 10 && digits(body, 2, 8) ? nullptr : "generic parameters";
    if (tag == "CM")
        return n == 13 && digits(body, 2, 1) && body[3] == '.' && digits(body, 4, 9) && body[2] < '2'
                   ? nullptr
                   : "power multiplier";
    // The amplifier's own settings text goes back to it as it came, with one flag changed: only its
    // length is the program's.
    if (tag == "GS")
        return n <= 12 ? nullptr : "settings text longer than ten characters";
    return "no such command";
}

// Reads what the link wrote and checks it frame by frame.
void checkSent(Works* w) {
    std::string bytes;
    char buf[512];
    for (ssize_t got; (got = read(linkPipe[0], buf, sizeof buf)) > 0;)
        bytes.append(buf, size_t(got));
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find(';', at + 2);
        if (end == std::string::npos)
            fuzzFail("a frame without its ';'", bytes.substr(at));
        const std::string crc = bytes.substr(at, 2);
        const std::string text = bytes.substr(at + 2, end + 1 - at - 2);
        char want[3];
        snprintf(want, sizeof want, "%02x", Sys_Crc8Calculation(text.data(), int(text.size())));
        if (crc != want)
            fuzzFail("frame CRC", crc + text);
        if (const char* why = wrongIn(text))
            fuzzFail(why, text);
        at = end + 1;
    }
    (void)w;
}

// The link sends whatever was queued, as its thread would between answers.
void sendQueued(Works* w) {
    for (int c, n = 0; n < 64 && (c = PopCmdLinear(w)) >= 0; ++n) {
        SendLinearCmd(w, c);
        checkSent(w);
    }
    linearProcessStatus = LIN_STATE_DECODE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzRootInit();
    setUpFiles();
    auto w = std::make_unique<Works>();
    auto setup = std::make_unique<SetupRecord>();
    CalibRow rows[2]{};
    prepareAnsweredRecord(w.get(), setup.get(), rows, kSentCommands[0]);
    w->calibTable = nullptr;
    w->calibRows = 0;
    LoadConfigOffsetFile(w.get());
    ReadConfigFile(w.get());
    LoadTabFiltri(w.get());
    ExtIoParams live{};
    pthread_mutex_t serMut = PTHREAD_MUTEX_INITIALIZER;
    w->params = &live;
    w->serMut = &serMut;
    w->linFD = linkPipe[1];
    TimerState st;
    timerStateInit(&st);
    int64_t nowMs = 1000000;
    // No LAN status thread: its commands are not what this target is about.
    w->lanBusy = 1;
    w->lastActivity = nowMs;
    InitMicroCmd(w.get());
    sendQueued(w.get());

    bool firstBlock = true;
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t kind = data[at];
        const size_t len = std::min(size_t(data[at + 1]), size - at - 2);
        const uint8_t* p = data + at + 2;
        at += 2 + len;
        switch (kind % 6) {
        case 0: { // an amplifier answer: the first byte picks the command it answers
            if (len < 1)
                break;
            const SentCommand& sent = kSentCommands[p[0] % kSentCommandCount];
            LastCmdSent(w.get(), sent.letters[0], sent.letters[1], sent.number);
            linearProcessStatus = LIN_STATE_DECODE;
            std::unique_ptr<char[]> text(new char[len]);
            memcpy(text.get(), p + 1, len - 1);
            DecodeCatCmd(w.get(), text.get(), int(len - 1));
            break;
        }
        case 1: { // a remote command
            const size_t n = std::min(len, sizeof w->remoteCmd - 1);
            memcpy(w->remoteCmd, p, n);
            w->remoteCmd[n] = 0;
            dispStat(w.get());
            break;
        }
        case 2: // an EXT IO parameter block into the live record
            pthread_mutex_lock(&serMut);
            decodeParameters(&live, firstBlock, int(len), p, w.get());
            pthread_mutex_unlock(&serMut);
            firstBlock = false;
            break;
        case 3: // FT-817 answers
            for (size_t off = 0; off + 5 <= len; off += 5) {
                lastCommandSent = 3;
                DecodeCatSerialCmd(w.get(), p + off, 5);
            }
            break;
        case 4: // the interface key
            ChangeInterfaceBanco(w.get());
            break;
        default: // a refresh pass
            timerPass(w.get(), &st, nowMs += 40);
            break;
        }
        sendQueued(w.get());
    }
    timerPass(w.get(), &st, nowMs += 40);
    sendQueued(w.get());
    free(w->calibTable);
    w->calibTable = nullptr;
    return 0;
}
