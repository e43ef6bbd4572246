#include "app/startup.h"

#include "amplifier/linear.h"
#include "app/refreshloop.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/text.h"
#include "errors/errors.h"
#include "input/gpio.h"
#include "input/keyb.h"
#include "platform/platform.h"
#include "remote/audio.h"
#include "remote/wsocket.h"
#include "settings/lan.h"
#include "settings/setup.h"
#include "system/maint.h"
#include "transceiver/catbridge.h"
#include "transceiver/catserial.h"
#include "transceiver/extio.h"
#include "transceiver/usbreader.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

int waitBIX;
pthread_t thrGPIO, thrLin, thInit, thAggFw, thrKey, thrWsock, thrSer, thrLeggi, thrScrivi, thrCat, thrFFT,
    thrCatSer, thrTime, thrCW;

namespace {

// Handles of the threads that were created; a thread that could not be created leaves its
// handle unset and is not joined.
std::mutex startedMutex;
std::set<const pthread_t*> started;
// Threads whose handle a later start took over: every remote start creates the CW thread and the
// remote threads again, and every bank load in interface mode 1 the EXT IO link. Each start joins
// those that have ended since, so a thread's stack is given back; the rest are joined at close.
std::vector<pthread_t> superseded;

// Joins the superseded threads that have ended; the caller holds startedMutex.
void reapSuperseded() {
    for (size_t i = 0; i < superseded.size();) {
        if (pthread_tryjoin_np(superseded[i], nullptr) == 0) {
            superseded[i] = superseded.back();
            superseded.pop_back();
        } else {
            ++i;
        }
    }
}

// Creates a thread with works as its argument; on success the handle is recorded as started.
// The name (at most 15 characters) is what top -H, ps -L and /proc/PID/task/*/comm show: the
// busy thread of a unit in the field is found by it.
bool createThread(pthread_t* handle, void* (*entry)(void*), Works* works, const char* name,
                  const pthread_attr_t* attr = nullptr) {
    pthread_t fresh;
    if (pthread_create(&fresh, attr, entry, works) != 0)
        return false;
    pthread_setname_np(fresh, name);
    std::lock_guard<std::mutex> lk(startedMutex);
    if (!started.insert(handle).second)
        superseded.push_back(*handle);
    *handle = fresh;
    reapSuperseded();
    return true;
}

// Round-robin real-time scheduling for a created thread, through the platform layer.
void requestRoundRobin(pthread_t thread, int priority, const char* name) {
    int rc = platSetThreadSched(thread, SCHED_RR, priority);
    if (rc != 0)
        platLog(PLAT_LOG_ERR, "pthread_setschedparam %s failed Error %d errno %d", name, rc, errno);
}

bool setupChar(Works* works, const char SetupRecord::*field, char value) {
    return works->setup && setupFlag(works->setup->*field) == value;
}

// Waits for the key thread to take the mailbox. Bounded: a key thread that stops serving it must
// not stall start-up.
bool waitMailboxEmpty(Works* works) {
    for (int i = 0; i < 2000; ++i) {
        if (works->tinyPriorityCmd.load() == 0)
            return true;
        platSleepMs(1);
    }
    return false;
}

} // namespace

bool threadStarted(const pthread_t& handle) {
    std::lock_guard<std::mutex> lk(startedMutex);
    return started.count(&handle) != 0;
}

void sighandler(int signal) {
    (void)signal;
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = sighandler;
    sigemptyset(&sa.sa_mask);
    // A stray signal must not break a read or write in progress in some thread either: the
    // interrupted call is restarted, as with the classic signal() installation.
    sa.sa_flags = SA_RESTART;
    for (int s = 1; s <= 30; ++s) {
        // Interrupt and terminate end the process at once; child and I/O notifications must keep
        // their meaning; a handler that returns from a fault would re-run the faulting instruction.
        if (s == SIGINT || s == SIGTERM || s == SIGCHLD || s == SIGIO || s == SIGILL || s == SIGBUS ||
            s == SIGFPE || s == SIGSEGV || s == SIGKILL || s == SIGSTOP)
            continue;
        sigaction(s, &sa, nullptr);
    }
}

void StartThreadLinear(Works* works) {
    if (setupChar(works, &SetupRecord::EnableLinear, '1'))
        createThread(&thrLin, Linear, works, "linear");
}

void StartThreadSoket(Works* works) {
    if (!setupChar(works, &SetupRecord::WebSocket, '1'))
        return;
    platErr(">>>>>>>>>> SOCKET SERVER start\n");
    if (createThread(&thrWsock, Wsocket, works, "remote"))
        requestRoundRobin(thrWsock, 99, "pthread 6");
}

void StartThreadBIX(Works* works) {
    if (!setupChar(works, &SetupRecord::EnableBix, '1'))
        return;
    platErr("BIXread start\n");
    if (createThread(&thrSer, Serial, works, "extio"))
        requestRoundRobin(thrSer, 50, "pthread 8");
}

void StartThreadAudioWrite(Works* works) {
    if (!setupChar(works, &SetupRecord::EnableWrite, '1'))
        return;
    platErr("Th_scrivi start\n");
    if (createThread(&thrScrivi, th_scrivi, works, "audio-play"))
        requestRoundRobin(thrScrivi, 50, "pthread 5");
}

void StartThreadAudioRead(Works* works) {
    if (!setupChar(works, &SetupRecord::EnableRead, '1'))
        return;
    platErr("Th_leggi start\n");
    if (createThread(&thrLeggi, th_leggi, works, "audio-capture"))
        requestRoundRobin(thrLeggi, 40, "pthread 4");
}

void StartThreadCW(Works* works) {
    if (createThread(&thrCW, CW, works, "cw"))
        requestRoundRobin(thrCW, 40, "pthreadcw");
}

void StartThreadCAT(Works* works) {
    if (!setupChar(works, &SetupRecord::EnableCAT, '1'))
        return;
    platErr("Cat.c start\n");
    createThread(&thrCat, Cat, works, "catbridge");
}

void StartBixReadFFT(Works* works) {
    if (setupChar(works, &SetupRecord::EnableFFT, '1'))
        createThread(&thrFFT, BIXRead, works, "usbreader");
}

void StartThreadCATserial(Works* works) {
    if (setupChar(works, &SetupRecord::EnableCatSerial, '1'))
        createThread(&thrCatSer, CatSerial, works, "catserial");
}

void StartThreadGPIO(Works* works) {
    if (!setupChar(works, &SetupRecord::EnableGPIO, '1'))
        return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (platAttrSetPriority(&attr, 99) != 0)
        platErr("Error to set priority!!\n");
    createThread(&thrGPIO, GPIO, works, "keys", &attr);
    pthread_attr_destroy(&attr);
}

void StartThreadAggFW(Works* works) {
    createThread(&thAggFw, AggFWThread, works, "fwupdate");
}

void StartLoadThread(Works* works) {
    createThread(&thInit, LoadThread, works, "startup");
}

void StartThreadKeyb(Works* works) {
    if (setupChar(works, &SetupRecord::EnableKeyb, '1'))
        createThread(&thrKey, keyb, works, "keyboard");
}

void StartThreadTimer(Works* works) {
    if (setupChar(works, &SetupRecord::EnableTime, '1'))
        createThread(&thrTime, timer, works, "refresh");
}

void StartThreadCommRemote(Works* works) {
    SetupRecord* s = works->setup;
    works->remoteRestart = 0;
    struct {
        char SetupRecord::*flag;
        void (*start)(Works*);
    } remoteThreads[] = {
        {&SetupRecord::EnableWrite, StartThreadAudioWrite},
        {&SetupRecord::EnableRead, StartThreadAudioRead},
        {&SetupRecord::EnableCAT, StartThreadCAT},
        {&SetupRecord::EnableFFT, StartBixReadFFT},
    };
    bool start[std::size(remoteThreads)] = {};
    for (size_t i = 0; i < std::size(remoteThreads); ++i) {
        // A '1' means the thread is taken as running already.
        start[i] = setupFlag(s->*remoteThreads[i].flag) == '0';
        if (start[i])
            setSetupFlag(s->*remoteThreads[i].flag, '1');
    }
    // Saved before the threads start: one that fails at once clears its own flag, and the file
    // then holds the remote mode as it was switched on, not as far as a thread got meanwhile.
    writeSetup(works);
    for (size_t i = 0; i < std::size(remoteThreads); ++i)
        if (start[i])
            remoteThreads[i].start(works);
    StartThreadCW(works);
}

void ExitThreadRemote(Works* works) {
    SetupRecord* s = works->setup;
    for (char* flag : {&s->EnableWrite, &s->EnableRead, &s->EnableCAT, &s->EnableFFT})
        setSetupFlag(*flag, '0');
    platSleepMs(500);
    DeleteErrore(works, ERR_AUDIO_READ);
    DeleteErrore(works, ERR_AUDIO_WRITE);
    DeleteErrore(works, ERR_REMOTE_USB);
    DeleteErrore(works, ERR_REMOTE_CAT);
    writeSetup(works);
    platErr(">>>>>>>>>>>>>>>>>>>>>>>>> REMOTE STOP \n");
}

void CmandoTinyconAttesaStato(Works* works, int code) {
    // Only the key thread serves the mailbox; without it the handshake cannot complete, and
    // start-up must go on rather than wait for ever.
    if (!tinyMailboxServed.load()) {
        platErr("CmandoTinyconAttesaStato: no key thread, command %x not sent\n", code);
        return;
    }
    bool ok = waitMailboxEmpty(works);
    works->tinyPriorityCmd = uint8_t(code);
    ok = waitMailboxEmpty(works) && ok;
    works->tinyPriorityCmd = uint8_t(code);
    ok = waitMailboxEmpty(works) && ok;
    if (!ok)
        platErr("CmandoTinyconAttesaStato: command %x not taken in time\n", code);
    platErr("CmandoTinyconAttesaStato stato: ...%x\n", unsigned(works->tinyState.load()));
}

void StartLocalOrRemote(Works* works) {
    platErr("************ Search for Remote... satato:%x , ver:%i\n", unsigned(works->tinyState.load()),
            int(works->tinyVersion.load()));
    bool remoteBit = works->tinyState.load() & 1;
    int version = works->tinyVersion.load();
    if (works->localRemote.load() == 1) {
        platErr("************ Start Remote:\n");
        ExitThreadRemote(works);
        platSleepMs(2000);
        if (version > 7 && !remoteBit) {
            platErr("************Force Remote 1\n");
            CmandoTinyconAttesaStato(works, 149);
        }
        if (version <= 7) {
            platErr("************Force Remote 2\n");
            CmandoTinyconAttesaStato(works, 149);
        }
        int transceiverFound = Find_Remote_Settings(works);
        int audio = Get_AudioBIX(works);
        if (transceiverFound == 0 && setupFlag(works->setup->EnableBix) == '1' && audio > 0) {
            works->remoteRestart = 0;
            platErr("Remote GO!\n");
        } else {
            works->remoteRestart = 1;
        }
        StartThreadCommRemote(works);
        platSleepMs(2000);
    } else {
        platErr("************ Start Locale:\n");
        if (version > 7 && remoteBit) {
            platErr("************Force Local 1\n");
            CmandoTinyconAttesaStato(works, 165);
        }
        if (version <= 7) {
            platErr("************Force Local 2\n");
            CmandoTinyconAttesaStato(works, 165);
        }
    }
}

int Get_AudioBIX(Works* works) {
    (void)works;
    FILE* p = platPopen("lsusb | grep 0d8c", "r");
    if (!p) {
        platErr("Error opening pipe.\n");
        return 0;
    }
    int count = 0;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        platErr("----------------- %s\n", line);
        fflush(stderr);
        ++count;
    }
    if (platPclose(p) == -1) {
        platErr(" Error!\n");
        return 0;
    }
    return count;
}

void* LoadThread(void* arg) {
    Works* works = static_cast<Works*>(arg);
    int counter = waitBIX;
    bool sent = false;
    while (__atomic_load_n(&startInitThread, __ATOMIC_SEQ_CST)) {
        char text[32];
        snprintf(text, sizeof text, "Loading ...%2d", counter);
        if (!sent && counter == 5) {
            CmandoTinyconAttesaStato(works, 181);
            sent = true;
        }
        if (FrameBuffer* fb = works->fb) {
            fbLock(fb);
            fbSetBack(fb);
            putString(9, 300, 400, text, 255, 255, 255, fb);
            fbRealize(fb);
            fbUnlock(fb);
        }
        // The countdown ends at 0 even when start-up runs a little late.
        if (counter > 0)
            --counter;
        platErr("Time %s..\n", text);
        platSleepMs(1000);
    }
    works->initDone = 1;
    return nullptr;
}

void JoinAllThreads() {
    struct {
        pthread_t* handle;
        const char* logText;
    } order[] = {
        {&thrKey, "Communicator joined Key end"},
        {&thrFFT, "Communicator joined FFT end"},
        {&thrLeggi, nullptr},
        {&thrScrivi, nullptr},
        {&thrWsock, "Communicator joined Wsocket end"},
        {&thrCat, "Communicator joined Cat end"},
        {&thrCatSer, "Communicator joined CatSerial end"},
        {&thrSer, "Communicator joined Serial end"},
        {&thrLin, "Communicator joined Linear end"},
        {&thrTime, "Communicator joined Time end"},
        {&thrGPIO, "Communicator joined GPIO end"},
        // Not in the closing list of the original sequence, but still running threads: joined so
        // nothing is left behind when main returns.
        {&thrCW, nullptr},
        {&thInit, nullptr},
        {&thAggFw, nullptr},
    };
    for (auto& t : order) {
        if (!threadStarted(*t.handle))
            continue;
        pthread_join(*t.handle, nullptr);
        {
            std::lock_guard<std::mutex> lk(startedMutex);
            started.erase(t.handle);
        }
        if (t.logText)
            platLog(PLAT_LOG_INFO, "%s", t.logText);
    }
    std::vector<pthread_t> earlier;
    {
        std::lock_guard<std::mutex> lk(startedMutex);
        earlier.swap(superseded);
    }
    for (pthread_t t : earlier)
        pthread_join(t, nullptr);
    JoinLANinfo();
}
