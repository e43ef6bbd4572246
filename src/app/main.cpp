// Program entry: builds the context record, loads settings and tables, starts the threads,
// idles until the run flag is cleared, then shows the closing picture and joins the threads.
#include "app/hooks.h"
#include "app/startup.h"
#include "core/records.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "display/png.h"
#include "display/spectrum.h"
#include "display/text.h"
#include "input/gpio.h"
#include "platform/platform.h"
#include "remote/audio.h"
#include "screens/dispatcher.h"
#include "screens/edit.h"
#include "screens/errorkeys.h"
#include "screens/keybar.h"
#include "screens/menu.h"
#include "screens/pictures.h"
#include "services/ampsetup.h"
#include "settings/banks.h"
#include "settings/calibration.h"
#include "settings/lan.h"
#include "settings/setfiles.h"
#include "settings/setup.h"
#include "settings/sidefiles.h"
#include "transceiver/catbridge.h"
#include "transceiver/extio.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Loads a background picture and shows it at once.
void showPicture(Works* works, const char* name) {
    // Without a framebuffer this does nothing and start-up carries on. The lock covers imageName
    // as well as the drawing, because timerPass also writes the name and calls getPng while
    // holding it.
    FrameBuffer* fb = works->fb;
    if (!fb)
        return;
    fbLock(fb);
    snprintf(works->imageName, sizeof works->imageName, "%s", name);
    getPng(works);
    fbSetBack(fb);
    fbRealize(fb);
    fbUnlock(fb);
}

// The records that hang off the context record live as long as the process.
Works works;
SetupRecord setupRecord;
ExtIoParams extIoParams;
// Snapshot for main alone during start-up, filled by getParameters; the timer thread keeps its own
// in TimerState.
ExtIoParams extIoParamsCopy;
pthread_mutex_t mutexes[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                              PTHREAD_MUTEX_INITIALIZER};
SpectrumRec spectrum;
float spectrumData[1024];
float spectrumAux[1024];
CwEvent cwEvents[kCwRingSize];

} // namespace

// The order carries the design: record pointers first, then hooks, then settings and tables, and
// each thread only after the data it reads is in place. Shutdown runs the other way, with the
// threads joined before anything they use is destroyed.
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    platErr("START Main ----------------------------------------------------------------\n");
    platErr("BIX ZAL version %s\n", kSwVersion);
    platLog(PLAT_LOG_INFO, "BIX ZAL version %s", kSwVersion);

    FrameBuffer* fb = fbInit();
    installSignalHandlers();

    works.fb = fb;
    for (auto& slot : works.cmdQueue)
        slot = 0;
    // Equal in and out positions mean an empty queue, which is also how tuneOnTransmit tests for
    // one.
    works.cmdQueueIn = 0;
    works.cmdQueueOut = 0;
    works.microResetFlags = 0;
    works.initDone = 0;
    works.setup = &setupRecord;
    works.params = &extIoParams;
    works.wsMutex = &mutexes[1];
    works.serMut = &mutexes[2];
    works.spectrumRec = &spectrum;
    works.cwRing = cwEvents;
    works.cwWrite = 0;

    InitGlobalVar(&works);
    RegisterLayerHooks();
    SetRemoteThreadStarters({StartThreadAudioWrite, StartThreadAudioRead, StartThreadCAT, StartBixReadFFT});
    SetKeyHandlers({DecodeTasto});
    SetEditStarters({StartThreadSoket, StartThreadCommRemote, ExitThreadRemote, StartThreadBIX,
                     StartThreadCATserial, Get_AudioBIX, Find_Remote_Settings, platSleepMs});
    CntIP = CntDNS = CntNetMask = CntGateway = 3;
    // Before the first save: what a power cut left half-written goes first.
    RemoveStaleSaveFiles();
    LoadNameBIXZAL(&works);

    InitMicroCmd(&works);

    // The curves must be loaded before the link thread starts: without a table
    // searchPercentVentola returns at once, and the CPU fan part is skipped with it.
    for (int mode = 0; mode < 3; ++mode)
        ReadVentolaFile(&works, mode);
    LoadTabFiltri(&works);
    readSetup(&works);
    LoadConfigOffsetFile(&works);
    ReadConfigFile(&works);
    VerifyTemperature(&works);
    LoadPlotterFile(&works);

    divX = 16;
    divY = 10;
    xRangeStart = 0;
    xRangeEnd = 854;
    InitGrid(&works);

    // The bank hook must be registered by now, since a loaded bank sets the interface mode through
    // it.
    LoadAllBankTable(&works, works.bankIdx.load());
    // The value -1 makes timerPass run its band follow-up even if the frequency has not changed,
    // once the amplifier is not transmitting.
    works.forceBandUpdate = -1;
    platErr("ModeWorkIdx %i \n", int(works.ModeWorkIdx.load()));

    memset(spectrumData, 0, sizeof spectrumData);
    memset(spectrumAux, 0, sizeof spectrumAux);
    memset(spectrum.head, 0, sizeof spectrum.head);
    spectrum.data = spectrumData;
    spectrum.aux = spectrumAux;

    ReadLanParam();

    LoadFonts();

    StartThreadGPIO(&works);

    platSleepMs(1000);
    CmandoTinyconAttesaStato(&works, 197);
    platSleepMs(100);
    StartThreadLinear(&works);
    platSleepMs(1000);

    waitBIX = 10;
    // timerPass counts the screen saver's idle minutes from this value, so it has to be set before
    // the timer thread starts.
    works.lastActivity = platMonotonicMs();

    showPicture(&works, startPictureName(&works));

    // Raised before the thread is created, so that a reader in it finds 1 from the beginning, and
    // lowered only after the wait below.
    __atomic_store_n(&startInitThread, 1, __ATOMIC_SEQ_CST);
    StartLoadThread(&works);
    // One second longer than waitBIX: a value of 10 gives 11000 ms.
    platSleepMs((waitBIX + 1) * 1000);
    __atomic_store_n(&startInitThread, 0, __ATOMIC_SEQ_CST);

    StartThreadLANinfo(&works);
    StartThreadAggFW(&works);

    showPicture(&works, "statusB");

    InitMenuNova(&works);
    LoadButtons(&works, &extIoParamsCopy);
    getParameters(&extIoParamsCopy, &works);
    // Gives the threads started below a frequency to work with before the first timerPass updates
    // it.
    works.freqHz = extIoParamsCopy.curFreqHz;

    // The codecs exist before the socket and transceiver threads start and are destroyed only
    // after all threads have been joined.
    createAudioCodecs(&works);

    StartThreadKeyb(&works);
    StartThreadSoket(&works);
    StartThreadBIX(&works);

    StartLocalOrRemote(&works);

    StartThreadCATserial(&works);
    StartThreadTimer(&works);

    // The flag is looked at once a second, so closing can begin up to a second after it is
    // cleared.
    while (works.runFlag.load())
        platSleepMs(1000);

    platErr("Close..\n");
    showPicture(&works, startPictureName(&works));
    if (fb) {
        // The timer thread is not joined yet and may still be finishing its last pass, so the
        // closing text needs the lock too.
        fbLock(fb);
        fbSetBack(fb);
        putString(9, 330, 400, "Error! Close Program! Restart hw.", 255, 255, 255, fb);
        fbRealize(fb);
        fbUnlock(fb);
    }
    platSleepMs(2000);
    platLog(PLAT_LOG_INFO, "Communicator operations end");
    // Returning from main ends the process and the static records with it, so no thread may still
    // be running past this point.
    JoinAllThreads();
    destroyAudioCodecs(&works);
    platErr("Closed!\n");
    return 0;
}
