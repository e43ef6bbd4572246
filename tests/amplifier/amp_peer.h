// Shared by the amplifier-link tests: framing helpers and the amplifier's side of a
// pseudo-terminal linked at /dev/ttyAMA0 in a test root.
#pragma once

#include "amplifier/linear.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "screens/errorkeys.h"
#include "settings/calibration.h"
#include "settings/setup.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// The checksum digits of a frame text: upper case as the amplifier sends them, lower case as the
// controller does.
inline std::string crcHex(const std::string& text, bool upper = true) {
    char b[3];
    snprintf(b, sizeof b, upper ? "%02X" : "%02x", Sys_Crc8Calculation(text.data(), int(text.size())));
    return b;
}

// The frame the controller puts on the wire for a command text.
inline std::string wire(const std::string& text) {
    return crcHex(text, false) + text;
}

// A status answer with nothing to report (no power, no faults, mid-scale temperatures).
inline const char* const kQuietStatus = "ST0000000000000000002048204800000000;";

// Text as hexadecimal digits, padded with zero bytes to `bytes` (the EEPROM page answers).
inline std::string hexText(const std::string& text, size_t bytes) {
    std::string raw = text;
    raw.resize(bytes, '\0');
    std::string out;
    char b[3];
    for (unsigned char c : raw) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// A record as the link thread finds it: its port set, error descriptors filled and not muted,
// the next state a status poll.
inline void prepareLinkRecord(Works* w, SetupRecord* setup) {
    setup->EnableLinear = '1';
    snprintf(setup->LinPort, sizeof setup->LinPort, "%s", "/dev/ttyAMA0");
    w->setup = setup;
    w->runFlag = 1;
    w->linFD = -1;
    w->powerMultiplier = 1.0;
    InitErrorTable(w);
    w->errorMute = 0;
    RegisterErrorRecovery();
    linearProcessStatus = LIN_STATUS;
}

// A record as the decoder finds it after the set-up: the last command sent was FS, and one
// calibration row (of the two given, the second ending the table) covers every frequency.
inline void prepareDecodeRecord(Works* w, SetupRecord* setup, CalibRow (&rows)[2]) {
    w->setup = setup;
    InitErrorTable(w);
    w->errorMute = 0;
    RegisterErrorRecovery();
    w->ampInitDone = 1;
    w->powerMultiplier = 1.0;
    w->lastCmdIdx = LIN_FREQ_SENSE;
    w->lastCmdChar1 = 'F';
    w->lastCmdChar2 = 'S';
    rows[0].freqStart = 0;
    rows[1].freqStart = 100000000;
    w->calibTable = rows;
    w->calibRows = 2;
    w->freqHz = 14070000;
    // The temperature set points and hystereses the settings give.
    w->maxTemperature = 70;
    w->maxTemperature2 = 80;
    w->isteresi1 = 3;
    w->isteresi2 = 1;
}

struct AmpPeer {
    int master = -1, slave = -1;
    std::string pending;
    std::string link;

    explicit AmpPeer(const TempRoot& root) : link(root.at("/dev/ttyAMA0")) {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
            symlink(name, link.c_str());
    }
    ~AmpPeer() {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    // The port goes away as an unplugged one does: the link to it is removed and the program's
    // open end hangs up.
    void unplug() {
        unlink(link.c_str());
        close(master);
        close(slave);
        master = slave = -1;
    }
    AmpPeer(const AmpPeer&) = delete;
    AmpPeer& operator=(const AmpPeer&) = delete;

    // The next frame the controller sent (up to and with its ';'), "" when none came in time.
    std::string frame(int timeoutMs = 3000) {
        int64_t end = platMonotonicMs() + timeoutMs;
        for (;;) {
            size_t semi = pending.find(';');
            if (semi != std::string::npos) {
                std::string f = pending.substr(0, semi + 1);
                pending.erase(0, semi + 1);
                return f;
            }
            int64_t left = end - platMonotonicMs();
            if (left <= 0)
                return "";
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                pending.append(buf, size_t(n));
        }
    }
    void raw(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(master, bytes.data() + off, bytes.size() - off);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
    }
    void answer(const std::string& text) { raw(crcHex(text) + text); }
    // Answers status polls until the controller sends something else, which is returned.
    std::string skipStatus(int maxPolls = 10) {
        for (int i = 0; i < maxPolls; i++) {
            std::string f = frame();
            if (f != wire("ST;") && f != wire("FM;"))
                return f;
            answer(f == wire("ST;") ? kQuietStatus : "FM000014070000;");
        }
        return "";
    }
    // Waits until the controller has sent nothing for a while (it then waits for an answer to
    // its last frame, having used up every byte sent to it); false when it never goes quiet.
    bool settle() {
        for (int i = 0; i < 400; ++i)
            if (frame(300).empty())
                return true;
        return false;
    }
};
