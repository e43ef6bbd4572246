// The amplifier simulator of the bench (bench/ampsim.py) as a peer of the program's own link
// thread, for tests and benchmarks that run the autotune against its L-network model.
#pragma once

#include "amplifier/amp_peer.h"
#include "amplifier/linear.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/ampsetup.h"
#include "services/cmdqueue.h"
#include "settings/calibration.h"
#include "settings/setup.h"
#include "tuning/autotune.h"
#include "tuning/tuneval.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// The simulator process and its control socket.
struct SimAmp {
    pid_t pid = -1;
    int ctl = -1;
    int output = -1; // the simulator's standard output, held open for its life
    std::string error;

    bool start(const std::string& root) {
        const char* src = getenv("BIXZAL_SOURCE_DIR");
        std::string script = std::string(src ? src : BIXZAL_SOURCE_DIR) + "/bench/ampsim.py";
        int out[2];
        if (pipe(out) != 0)
            return fail("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execlp("python3", "python3", script.c_str(), "--root", root.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        // Closing this end early would kill the simulator at its next line of output.
        output = out[0];
        std::string got;
        char c;
        for (;;) {
            ssize_t n = read(output, &c, 1);
            if (n == 1) {
                got += c;
                if (got.find("READY") != std::string::npos)
                    break;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        if (got.find("READY") == std::string::npos)
            return fail("the simulator did not start");
        // the device link must open before the program's link thread tries it (once)
        const std::string dev = root + "/dev/ttyAMA0";
        bool opened = false;
        for (int i = 0; i < 500 && !opened; ++i) {
            int fd = open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            opened = fd >= 0;
            if (fd >= 0)
                close(fd);
            else
                usleep(10000);
        }
        if (!opened)
            return fail("the simulator's device link does not open");
        ctl = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/run/ampsim.sock", root.c_str());
        if (connect(ctl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail("no control socket");
        return true;
    }
    bool fail(const char* what) {
        error = what;
        return false;
    }
    // One request line, one reply line.
    std::string request(const std::string& json) {
        std::string line = json + "\n";
        if (write(ctl, line.data(), line.size()) != ssize_t(line.size()))
            return "";
        std::string reply;
        char c;
        while (read(ctl, &c, 1) == 1 && c != '\n')
            reply += c;
        return reply;
    }
    bool set(const std::string& fields) {
        return request("{\"op\":\"set\"," + fields + "}").find("\"ok\": true") != std::string::npos;
    }
    // A tuning carrier into a fixed antenna impedance: low enough that the amplifier's own SWR
    // trip (above 5 W) does not hide the bad settings of the search behind its protection.
    bool tuneRun(double r, double x, long freq) {
        char f[200];
        snprintf(f, sizeof f, "\"freq_hz\":%ld,\"ant_r\":%.3f,\"ant_x\":%.3f,\"tx\":true,\"drive_w\":0.3",
                 freq, r, x);
        return set(f);
    }
    // A number that follows "key": in the state reply.
    double field(const std::string& state, const std::string& key) {
        size_t at = state.find("\"" + key + "\": ");
        return at == std::string::npos ? -1 : atof(state.c_str() + at + key.size() + 4);
    }
    std::string text(const std::string& state, const std::string& key) {
        size_t at = state.find("\"" + key + "\": \"");
        if (at == std::string::npos)
            return "";
        at += key.size() + 5;
        return state.substr(at, state.find('"', at) - at);
    }
    ~SimAmp() {
        if (ctl >= 0)
            close(ctl);
        if (output >= 0)
            close(output);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The program's link thread on a record prepared as start-up leaves it in generic mode.
struct LinkRun {
    Works* w;
    SetupRecord* setup;
    pthread_t thread{};
    bool running = false;

    LinkRun(Works* works, SetupRecord* s) : w(works), setup(s) {}
    bool start() {
        InitGlobalVar(w);
        prepareLinkRecord(w, setup);
        // the detector offsets and the calibration table as start-up reads them (no files: defaults)
        LoadConfigOffsetFile(w);
        ReadConfigFile(w);
        w->ModeWorkIdx = 0;
        w->autoTuneMode = 1;
        InitMicroCmd(w);
        if (pthread_create(&thread, nullptr, Linear, w) != 0)
            return false;
        running = true;
        // generous: the set-up sequence takes a few seconds, longer on a loaded machine
        for (int i = 0; i < 6000; ++i) {
            if (w->ampInitDone.load() == 1 && w->cmdQueueIn.load() == w->cmdQueueOut.load())
                return true;
            platSleepMs(10);
        }
        return false;
    }
    void stop() {
        if (running) {
            w->runFlag = 0;
            pthread_join(thread, nullptr);
            running = false;
        }
    }
    ~LinkRun() { stop(); }
};

struct TuneResult {
    bool ended = false;
    int steps = 0;
    double seconds = 0;
    double swr = -1;
    int l = -1, c = -1;
    std::string mode;
    uint32_t word = 0;
};

// Steps the search logged so far (one "<count>-<state>) Err" line each).
inline int loggedSteps(const std::string& root) {
    std::ifstream in(root + "/var/log/bixzal.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.find(") Err ") != std::string::npos;
    return n;
}

// Waits until the link has sent every queued command and one more answer came back.
inline bool waitQueueEmpty(Works* w) {
    for (int i = 0; i < 300 && w->cmdQueueIn.load() != w->cmdQueueOut.load(); ++i)
        platSleepMs(10);
    platSleepMs(200);
    return w->cmdQueueIn.load() == w->cmdQueueOut.load();
}

// The simulator's tuner and the SWR it models with it.
inline TuneResult simTuner(SimAmp& sim) {
    TuneResult r;
    std::string st = sim.request("{\"op\":\"state\"}");
    r.swr = sim.field(st, "swr");
    size_t tuner = st.find("\"tuner\": ");
    std::string t = tuner == std::string::npos ? "" : st.substr(tuner);
    r.l = int(sim.field(t, "l"));
    r.c = int(sim.field(t, "c"));
    r.mode = sim.text(t, "mode");
    r.word = uint32_t(sim.field(t, "word"));
    return r;
}

// A complete search at `freqHz`, started as the TUNE key starts it, and the simulator's view of
// the match it ended on.
inline TuneResult runCompleteTune(Works* w, SimAmp& sim, const std::string& root, int timeoutS) {
    TuneResult r;
    w->freqHz = 14200000;
    w->fineTuneOk = 0;
    const int before = loggedSteps(root);
    const int64_t t0 = platMonotonicMs();
    GoTune(w);
    while (w->tuneRunning.load() != 0 && platMonotonicMs() - t0 < int64_t(timeoutS) * 1000)
        platSleepMs(20);
    r.ended = w->tuneRunning.load() == 0;
    r.seconds = double(platMonotonicMs() - t0) / 1000.0;
    // the final word and the attenuator go out with the next commands
    waitQueueEmpty(w);
    TuneResult sim1 = simTuner(sim);
    sim1.ended = r.ended;
    sim1.seconds = r.seconds;
    sim1.steps = loggedSteps(root) - before;
    r = sim1;
    return r;
}
