// Start values and factory defaults of the context record.
#include "core/works.h"

#include "core/records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Fills the shared context record in two ways and moves text in and out of it under a lock.
// InitGlobalVar puts the running state and part of the settings at their start values.
// InitCompleteVar rewrites only settings, so connection state, the tuner word and the tune lock
// keep their values. Both end by restoring the peak-meter globals and then touch the setup record
// if one is attached. The remaining functions are the locked path for texts that one thread writes
// while another reads.
const char* const kSwVersion = "01.053";

// Static storage leaves these globals at zero until InitGlobalVar runs. The factory default does
// not put the four meter scales back to 60.
std::atomic<int> number_ofStep_meter_FWD;
std::atomic<int> number_ofStep_meter_REFL;
std::atomic<int> number_ofStep_meter_SWR;
std::atomic<int> number_ofStep_meter_PW;
std::atomic<double> TIME_LONG_PRESS;
int fattoremedia;
double PeakDecrement;
int PeakDecrementTime;
std::atomic<int> TimerPeakSec;
int CntIP, CntDNS, CntNetMask, CntGateway;
std::atomic<int> divX, divY, xRangeStart, xRangeEnd;
int startInitThread;

namespace {
// Called by both initialisers, so a factory default also discards the TimerPeakSec and
// TIME_LONG_PRESS values set in the menu editor.
void setPeakGlobals() {
    fattoremedia = 2;
    PeakDecrement = 1.0;
    PeakDecrementTime = 1;
    TimerPeakSec = 3000;
    TIME_LONG_PRESS = 0.5;
}
} // namespace

// Settings not assigned here, such as bufferChunks, autoTuneMode, psPar3 and saveScreenIdx, keep
// the value they already had. The same pointer is returned.
Works* InitGlobalVar(Works* w) {
    w->runFlag = 1;
    w->imageReload = 1;
    w->portErrorThread = 0;
    // Plain char is signed on some platforms and unsigned on others, so this reads back as -1 or
    // 255; compare it with (char)255, not with either number.
    w->ampType = (char)255;
    w->maxPower = (char)255;
    snprintf(w->swVersion, sizeof w->swVersion, "%s", kSwVersion);
    w->tcpPort = 6666;
    w->wsSocket = -1;
    w->wsConnected = 0;
    w->wsSessionEnds = 0;
    w->cwSessionEndPos = 0;
    w->cwThreadStarts = 0;
    w->inChannels = 2;
    w->imageX = 0;
    w->imageY = 0;
    // At the rate of 48000 set below, 240 frames last 5 ms.
    w->chunkFrames = 240;
    w->captureChunkFrames = 240;
    w->audioFormat = 2;
    w->audioRate = 48000;
    w->audioCompress = 30000;
    w->refreshSleepUs = 40000;
    w->viewType = 1;
    w->cmdQueueUrgent = 0;
    w->errorResend = 0;
    w->localRemote = 0;
    w->menuIdx = 0;
    w->menuItemIdx = 0;
    w->spanHz = 160000;
    w->freqHz = 14070000;
    w->lastFreqHz = 14070000;
    w->antennaIdx = 0;
    w->antennaIn = 0;
    w->statusFlags = 0;
    w->cpuPercVentola = 70;
    w->cpuTempVentola = 80;
    w->cpuFanPercent = 0;
    w->tuneTxFlags = 0;
    w->tuAnswer = 0;
    w->tuneBypass = 0;
    w->tunePttOut = 1;
    w->ampBypass = 1;
    w->enablePwrPeak = 0;
    w->divide = 4;
    // Zero holds none of TUNE_MODE_BITS, so this is not yet a valid tuner word.
    w->tuneWord = 0;
    w->freqPeriodTime = 10;
    w->attenuator = 0;
    w->tuneNoDrive = 0;
    w->viewTimeStr = 0;
    w->viewTemp = 0;
    w->maxTemperature = 70;
    w->maxTemperature2 = 80;
    w->thrPwinAdc = 4095;
    w->thrFwdAdc = 4095;
    w->thrReflAdc = 1500;
    w->thrCurrentAdc = 3700;
    w->tinyCmd = 176;
    w->maxTempAllowed = 75;
    w->maxTempAllowed2 = 85;
    w->psPar1 = 1;
    w->psPar2 = 1000;
    w->gmPar1 = 2;
    w->gmPar2 = 100;
    w->isteresi1 = 3;
    w->isteresi2 = 1;
    w->thrRow = -1;
    w->errorMute = 1;
    w->bixTxRequest = 0;
    w->bixTxHoldoff = 0;
    w->tuneSemaphore = 0;
    w->plotFlags = 0;
    w->antRow = 0;
    w->antCol = -1;
    w->filterIdx = 0;
    w->filterStepIdx = 0;
    w->retryTotal = 0;
    w->offsetPlot = 0.0;
    w->refLevelPlot = 0;
    w->refPosPlot = 10;
    w->pointDivPlot = 10;
    w->ModeWorkIdx = -1;
    w->freqCatHz = 0;
    w->serviceFlags = 0;
    w->bankIdx = 0;
    w->maxBank = 3;
    w->forceBandUpdate = -1;
    w->commErrorHoldMs = 0;
    w->uiFlags = 0;
    w->enableDebug = 0;
    w->playbackReady = 0;
    w->remoteRestart = 0;
    w->enableLogTemp = 0;
    w->tempLogReset = 0;
    w->audioBuffers = 20;
    w->filterMenuYes = 0;
    w->powerMultiplier = 1.0;
    w->ampInitDone = 0;
    w->fineTuneOk = 0;
    w->swUpdateAvailable = 0;
    w->turnOffYes = 0;
    w->FANmode = 0;
    w->updateResult = 0;
    w->lanSaveResult = 0;
    w->tqFlags = 0;
    w->tqValue = 0;
    w->viewTX = 0;
    w->savedViewType = -1;
    w->shutdownState = 0;
    w->menuUnlock = 0;
    w->advancedDefaultYes = 0;
    w->wtFlags = 0;
    w->wtMinVal = -140.0;
    w->wtMaxVal = -40.0;
    w->wtScroll = 0;

    // Working storage of the fan hand-over: no percentage requested yet.
    w->fanPercentPrev = -1;
    // Unlike the -1 above, this is a real percentage and equals the start value of cpuFanPercent.
    w->cpuFanSent = 0;

    number_ofStep_meter_FWD = 60;
    number_ofStep_meter_REFL = 60;
    number_ofStep_meter_SWR = 60;
    number_ofStep_meter_PW = 60;
    setPeakGlobals();
    if (w->setup)
        w->setup->AutoTuneTipo = '0';
    return w;
}

// Some values differ on purpose of use from the start values: viewType becomes 0 instead of 1, and
// audioBuffers 10 instead of 20.
void InitCompleteVar(Works* w) {
    snprintf(w->serverAddress, sizeof w->serverAddress, "%s", "127.0.0.1");
    w->tcpPort = 6666;
    w->inChannels = 2;
    w->chunkFrames = 240;
    w->captureChunkFrames = 240;
    w->bufferChunks = 100;
    w->audioFormat = 2;
    w->audioRate = 48000;
    w->audioCompress = 30000;
    w->viewType = 0;
    w->cpuPercVentola = 70;
    w->cpuTempVentola = 80;
    w->autoTuneMode = 1;
    w->autoTuneMaxCicli = 0;
    w->swrEscAutoTune = 0;
    w->tempMode = 0;
    w->enablePwrPeak = 0;
    w->divide = 4;
    w->freqSensIn = 1;
    w->freqPeriodTime = 10;
    w->attenuatorTune = 3;
    w->viewTimeStr = 0;
    w->viewTemp = 0;
    w->maxTemperature = 70;
    w->maxTemperature2 = 80;
    w->powerUnits = 0;
    w->saveScreenIdx = 4;
    w->maxTempAllowed = 75;
    w->maxTempAllowed2 = 85;
    w->psPar1 = 1;
    w->psPar2 = 1000;
    w->psPar3 = 80;
    w->psPar4 = 50;
    w->gmPar1 = 2;
    w->gmPar2 = 100;
    w->isteresi1 = 3;
    w->isteresi2 = 1;
    w->offsetPlot = 0.0;
    w->refLevelPlot = 0;
    w->refPosPlot = 10;
    w->pointDivPlot = 10;
    w->tuneEnabled = 0;
    w->bankIdx = 0;
    w->maxBank = 3;
    w->enableDebug = 0;
    w->enableLogTemp = 0;
    w->audioBuffers = 10;
    w->FANmode = 0;
    w->viewTX = 0;
    w->wtFlags = 0;
    w->wtMinVal = -140.0;
    w->wtMaxVal = -40.0;
    w->wtScroll = 0;

    setPeakGlobals();
    if (SetupRecord* s = w->setup) {
        // These switches are characters: '0' is 48 and would test as true, so they must be
        // compared with '0' or '1'.
        s->EnableKeyb = s->EnableSpi = s->EnableTouch = s->DelayedTouch = '0';
        s->EnableRead = s->EnableWrite = s->EnableCAT = s->WebSocket = s->EnableFFT = s->FFTsource = '0';
        s->EnableGPIO = s->EnableLinear = s->EnableTime = s->Enable1600 = '1';
        snprintf(s->AudioIn, sizeof s->AudioIn, "%s", "hw:1");
        snprintf(s->AudioOut, sizeof s->AudioOut, "%s", "hw:1");
        snprintf(s->CatPort, sizeof s->CatPort, "%s", "/dev/TARQCAT");
        snprintf(s->SerPort, sizeof s->SerPort, "%s", "/dev/TARQSER");
        snprintf(s->LinPort, sizeof s->LinPort, "%s", "/dev/ttyAMA0");
        snprintf(s->CatSerialPort, sizeof s->CatSerialPort, "%s", "/dev/TARQ817");
    }
    if (w->params)
        w->params->pitch = 2500;
}

// The field arrives as a pointer, so the caller must pass its array size. Longer text is cut to
// fieldSize - 1 characters and terminated. The text must not overlap the field, and the caller
// must not already hold textLock, which is not recursive.
void setSharedText(Works* w, char* field, size_t fieldSize, const char* text) {
    std::lock_guard<std::mutex> hold(w->textLock);
    snprintf(field, fieldSize, "%s", text);
}

void copySharedText(Works* w, const char* field, char* out, size_t size) {
    // With no room even for a terminator, out stays untouched.
    if (size == 0)
        return;
    std::lock_guard<std::mutex> hold(w->textLock);
    snprintf(out, size, "%s", field);
}

// Copies exactly n bytes, zeros included, so both src and the field must hold at least n.
void setSharedBytes(Works* w, char* field, const void* src, size_t n) {
    std::lock_guard<std::mutex> hold(w->textLock);
    memcpy(field, src, n);
}

// Takes a length because a "%s" copy would run past a field that has no terminator. For the 6
// bytes of hwVersion, out needs 7 and the zero lands at index 6.
void copySharedBytes(Works* w, const char* field, size_t n, char* out) {
    std::lock_guard<std::mutex> hold(w->textLock);
    memcpy(out, field, n);
    out[n] = 0;
}

// Formats into a local buffer of the field's 64 bytes before taking the lock, so at most 63
// characters survive and readers wait only for the final copy.
void setTuneMessage(Works* w, const char* format, ...) {
    char text[sizeof w->tuneMessage];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text passes through "%s" there, so a percent sign in it is not interpreted a
    // second time.
    setSharedText(w, w->tuneMessage, sizeof w->tuneMessage, text);
}
