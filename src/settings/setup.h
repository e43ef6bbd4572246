// The settings file /opt/set/setup.txt, its text record and the write window of /opt/set.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

struct Works;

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

// Characters of the record that are also run flags of threads (EnableLinear, EnableCAT ...): one
// thread clears them while the thread they stop polls them, so both sides go through these.
inline char setupFlag(const char& c) {
    return std::atomic_ref<char>(const_cast<char&>(c)).load();
}
inline void setSetupFlag(char& c, char value) {
    std::atomic_ref<char>(c).store(value);
}

// Defaults of the record and of the context record.
void initSetup(Works* works);
// Defaults, then every key of setup.txt; writes a new file when there is none.
void readSetup(Works* works);
// Rewrites setup.txt from the record and the context record.
void writeSetup(Works* works);
// "A" and six letters or digits drawn from the kernel's random source into out; false, with out
// untouched, when the source cannot be read.
bool RandomPassphrase(char* out, size_t width);
// The bounds a key's value keeps, in the units of the file (tenths of a second for
// BTN_longpress_Time ...); false for a key without bounds. Reading the file and editing a value
// on the unit both keep to them.
bool SetupKeyBounds(const char* key, double* lo, double* hi);
// Clamps the two temperature set points into 20 .. their allowed maximum.
void VerifyTemperature(Works* works);

// A value read from a settings or table file as a log line shows it: control characters and
// bytes outside ASCII as \xNN, at most 64 characters, so a damaged line cannot break the log.
std::string shownValue(const char* text, size_t len);

// Drops every trailing line feed and carriage return from a line fgets returned.
void stripLineEnd(char* line);

// The write window of /opt/set: remount read-write, then back read-only. 0 on success. Writers
// share one window: only the first one in remounts read-write and only the last one out
// read-only, so every mountSetRW that succeeded needs its mountSetRO.
int mountSetRW();
int mountSetRO();

// Writes a whole file under /opt/set so that power loss leaves either the old or the new file:
// the text goes to a temporary file in the same directory, is flushed to disk and renamed over
// the old one, all inside the write window. Returns 0 on success; failures are logged.
int writeSetFileAtomic(const char* sysPath, const char* data, size_t len);
