// Small records that hang off the context record and are shared by several subsystems.
#pragma once

#include <cstdint>

// Spectrum line shared by the EXT IO link (writer) and the spectrum display (reader), guarded by
// serMut. `data` holds the 854 points of the local display in dBm; `aux` is the second array.
struct SpectrumRec {
    float* data;
    float* aux;
    uint8_t head[20];
};

// One CW key event received from the remote client.
struct CwEvent {
    int32_t clientSec;
    int32_t clientUsec;
    int32_t localSec;
    int32_t localUsec;
    char key;
    char pad[3];
};
static_assert(sizeof(CwEvent) == 20, "CW events are 20 bytes");

constexpr int kCwRingSize = 8000;
constexpr int kSpectrumPoints = 854;

// Settings held as text, as they stand in setup.txt. Widths include the terminating zero.
struct SetupRecord {
    char EnableKeyb, EnableSpi, EnableTouch, DelayedTouch, EnableRead, EnableWrite, EnableCAT, EnableBix,
        EnableLinear, EnableTime, EnableGPIO, WebSocket;
    char Pitch[10];
    char Quality[4];
    char AudioIn[20];
    char EnableFFT, FFTsource, Enable1600;
    char Divide[3];
    char InChannels[2];
    char AudioCompress[10];
    char AudioOut[20];
    char Server[16];
    char CatPort[13], SerPort[13], LinPort[13];
    char NumAntenna, EnablePwrPeak, TempMode, FreqSensIn;
    char FreqPeriodTime[5];
    char AttenuatorTune;
    char SWRescAutoTune[6];
    char ViewTimeStr, ViewTemp;
    char MaxTemperature[6], MaxTemperature2[6];
    char AutoTuneMaxCicli, PowerUnits, SaveScreenIdx, AutoTuneMode;
    char MaxTempAllowed[6], MaxTempAllowed2[6], PSpar1[6], PSpar2[6], PSpar3[6], PSpar4[6];
    char Isteresi1, Isteresi2;
    char OffsetPlot[6], RefLevelPlot[6], RefPosPlot[6], PointDivPlot[6];
    char EnableCatSerial;
    char CatSerialPort[13];
    char TUNEenabled[4], NumBanco[4];
    char GMpar1[6], GMpar2[6], Peak_media[6], Peak_ValDec[6], Peak_TimeDec[6], Peak_Time[6];
    char MAXbank[4];
    char BTN_longpress_Time[6];
    char EnableDebug, EnableLOGTemp;
    char AudioBuffers[6];
    char AutoTuneTipo;
    char CPUTempVentola[6], CPUPercVentola[6];
    float ChunkTime, BufferingTime;
    char FANmode, ViewType, ViewTX;
    char TUNEpttout[4];
    char WTenable, WTposition, WTscroll;
    float WTminVal, WTmaxVal;
    char LocalRemote;
};

// Fields of the EXT IO link's parameter block, as the transceiver sends them.
struct ExtIoParams {
    int32_t hdrFlag6, vfoBActive, freqIsVfoB, curFreqHz, blockFreqHz, vfoAFreqHz, vfoBFreqHz, memFreqHz,
        prevRxFreqHz, rxFreqHz, bixTx, txOnVfoB, flag9b4, modeCur, modeCode, modeVfoA, modeVfoB, volumeSel,
        sign10b3, sign10b2, sign10b1, audioOn, squelch, flag12b2, level13, level12a, level12b, filterSel,
        nrLevel, nbLevel, flag13b5, flag13b4, filt1, filt2, filt3, filt4, filt5, attOn, lpOn, anLevel,
        flag20b0, volume, volumeAux, volumeSide, modeOffsetHz, level21, shiftHz, antIn, pttOut, memMode,
        mode2;
    int32_t pitch; // audio pitch (Hz), set by the complete factory default
};
