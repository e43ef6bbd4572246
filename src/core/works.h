// The context record shared by every thread, and the defaults that fill it.
//
// Scalar fields are atomics: most have one writing thread and several readers, and the hand-over
// bytes (tuneTxFlags, bixTxRequest, tqFlags, tinyPriorityCmd ...) change bit by bit from two
// sides, which must use fetch_or / fetch_and. Text fields and tables are plain: each has one
// writer, and a reader at worst sees a text half replaced for one display pass.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

struct FrameBuffer;
struct SetupRecord;
struct CalibRow;
struct FanRow;
struct ExtIoParams;
struct SpectrumRec;
struct CwEvent;
typedef struct _snd_pcm snd_pcm_t;
typedef struct OpusEncoder OpusEncoder;
typedef struct OpusDecoder OpusDecoder;

// Bytes of frames the remote client's socket has not taken yet, in the order they were built:
// no thread waits for a client to read. Guarded by wsMutex; pending mirrors len for the server's
// poll, which reads it without the lock.
struct WsOutQueue {
    static constexpr int kBytes = 64 * 1024;
    uint8_t data[kBytes];
    int len = 0;
    int64_t busySinceMs = 0; // when the queue last took bytes while it was empty
    std::atomic<int32_t> pending{0};
};

// One receive filter of filter.txt.
struct FilterRow {
    int32_t fStart;
    int32_t fStop;
    int32_t enabled;
};

// One band of an antenna table.
struct BandRow {
    char name[8];
    int32_t fStart;
    int32_t fStop;
    uint8_t operate;
    uint8_t antenna;
    uint8_t tunerBypass;
    uint8_t attenuator;
    float tqPower;
};

// Spectrum display settings of one band row.
struct PlotRow {
    double offset;
    int32_t refLevel;
    int32_t refPos;
    int32_t pointDiv;
};

// Descriptor of one error code: flags and the two caption lines of its key.
struct ErrorDesc {
    uint8_t flags;
    char line1[30];
    char line2[30];
};

// One stored tuner setting of the tune memory.
#pragma pack(push, 1)
struct TuneMemRec {
    uint8_t valid;
    uint8_t mode;
    int16_t L;
    int16_t C;
};
#pragma pack(pop)
static_assert(sizeof(TuneMemRec) == 6, "tune memory records are 6 bytes");

struct Works {

    // Control and identity
    std::atomic<uint32_t> runFlag;
    std::atomic<uint8_t> imageReload;
    std::atomic<int32_t> portErrorThread;
    char portErrorText[128]{};
    FrameBuffer* fb = nullptr;
    std::atomic<char> ampType;
    std::atomic<char> maxPower;
    char swVersion[20]{};
    char serialNumber[32]{};
    char hwVersion[6]{};
    char companyName[32]{};
    char fwVersion[7]{};

    // Remote server, audio and images
    char serverAddress[16]{};
    std::atomic<uint16_t> tcpPort;
    std::atomic<int32_t> wsSocket;
    std::atomic<int32_t> wsConnected;
    WsOutQueue wsOut;
    char passphrase[100]{};
    std::atomic<int32_t> inChannels;
    char imageName[64]{};
    std::atomic<int32_t> imageX;
    std::atomic<int32_t> imageY;
    std::atomic<int32_t> chunkFrames;
    std::atomic<int32_t> captureChunkFrames;
    std::atomic<int32_t> bufferChunksChanged;
    std::atomic<int32_t> bufferChunks;
    std::atomic<int32_t> audioFormat;
    std::atomic<int32_t> audioRate;
    snd_pcm_t* playbackPcm = nullptr;
    snd_pcm_t* capturePcm = nullptr;
    int16_t* playRing = nullptr;
    pthread_mutex_t* wsMutex = nullptr;
    SetupRecord* setup = nullptr;
    OpusEncoder* opusEncoder = nullptr;
    OpusDecoder* opusDecoder = nullptr;
    std::atomic<int32_t> audioCompress;
    std::atomic<int32_t> audioCompressCur;

    // Port descriptors: -1 while the port is not open (0 would be standard input)
    std::atomic<int32_t> catFD{-1};
    std::atomic<int32_t> serFD{-1};
    std::atomic<int32_t> linFD{-1};
    std::atomic<int32_t> catSerFD{-1};

    // Meters and refresh
    std::atomic<float> fwdNeedleAngle;
    std::atomic<float> auxNeedleAngle;
    std::atomic<float> fwdPeakAngle;
    std::atomic<float> auxPeakAngle;
    std::atomic<int32_t> refreshSleepUs;
    std::atomic<int32_t> viewType;

    // Amplifier command ring and EXT IO record
    std::atomic<int32_t> cmdQueue[64]{}; // kCmdRingSize
    std::atomic<int32_t> cmdQueueOut;
    std::atomic<int32_t> cmdQueueIn;
    std::atomic<uint8_t> cmdQueueUrgent;
    ExtIoParams* params = nullptr;
    pthread_mutex_t* serMut = nullptr;

    // Error list
    std::atomic<uint8_t> errorFlags;
    std::atomic<int32_t> errorList[28]{};
    std::atomic<int32_t> errorCount;
    ErrorDesc errorTable[28]{};
    std::atomic<uint8_t> errorResend;

    // Calibration and fan tables
    CalibRow* calibTable = nullptr;
    std::atomic<int32_t> calibRows;
    FanRow* fanTable = nullptr;
    std::atomic<int32_t> fanRows;
    FanRow* fanTableSSB = nullptr;
    std::atomic<int32_t> fanRowsSSB;
    FanRow* fanTableDIG = nullptr;
    std::atomic<int32_t> fanRowsDIG;

    // Screens, frequency and antenna
    std::atomic<uint8_t> localRemote;
    std::atomic<int32_t> menuPage;
    std::atomic<int32_t> menuCount;
    std::atomic<int32_t> menuIdx;
    std::atomic<int32_t> menuItemIdx;
    std::atomic<int32_t> spanHz;
    std::atomic<int32_t> freqHz;
    std::atomic<int32_t> lastFreqHz;
    std::atomic<int32_t> antennaIdx;
    std::atomic<int32_t> antennaIn;
    std::atomic<uint8_t> statusFlags;

    // Amplifier telemetry and fan
    std::atomic<uint8_t> ampStatus0;
    std::atomic<uint8_t> ampStatus1;
    std::atomic<uint8_t> ampFaults;
    std::atomic<uint8_t> ampStatus3;
    std::atomic<float> pwrIn;
    std::atomic<float> fwdPower;
    std::atomic<float> reflPower;
    std::atomic<float> fwdPeakPower;
    std::atomic<int16_t> pwrInRaw;
    std::atomic<int16_t> fwdRaw;
    std::atomic<int16_t> reflRaw;
    std::atomic<float> swr;
    std::atomic<float> ampCurrentRaw;
    std::atomic<float> tempBoard;
    std::atomic<float> tempHeatsink;
    std::atomic<int32_t> fanPercent;
    std::atomic<int32_t> cpuPercVentola;
    std::atomic<int32_t> cpuTempVentola;
    std::atomic<int32_t> cpuFanPercent;
    std::atomic<int32_t> fanPercentSent;

    // Tuning state, tuning settings, attenuator
    std::atomic<uint8_t> autoTuneMode;
    std::atomic<uint8_t> tuneTxFlags;
    std::atomic<uint8_t> manualTune;
    std::atomic<uint8_t> tuAnswer;
    std::atomic<uint8_t> tuneRunning;
    std::atomic<int32_t> tuneStep;
    std::atomic<uint8_t> tuneBypass;
    std::atomic<uint8_t> tunePttOut;
    std::atomic<uint8_t> ampBypass;
    std::atomic<uint8_t> bypassCmd;
    std::atomic<int32_t> autoTuneMaxCicli;
    std::atomic<float> swrEscAutoTune;
    std::atomic<uint8_t> tempMode;
    std::atomic<uint8_t> enablePwrPeak;
    std::atomic<int32_t> divide;
    std::atomic<int32_t> fwdPeakHoldMs;
    std::atomic<float> fwdPeak;
    std::atomic<int32_t> fwdPeakDecayCount;
    std::atomic<int32_t> auxPeakHoldMs;
    std::atomic<float> auxPeak;
    std::atomic<int32_t> auxPeakDecayCount;
    std::atomic<int32_t> freqAmpHz;
    std::atomic<uint32_t> tuneWord;
    std::atomic<int32_t> tuneC;
    std::atomic<int32_t> tuneL;
    std::atomic<float> tuneEndSwr;
    std::atomic<uint8_t> tuneMode;
    std::atomic<uint8_t> freqSensIn;
    std::atomic<int32_t> freqPeriodTime;
    std::atomic<uint8_t> attenuator;
    std::atomic<uint8_t> attenuatorAmp;
    std::atomic<uint8_t> attenuatorReq;
    std::atomic<uint8_t> attenuatorTune;
    std::atomic<uint8_t> tuneNoDrive;

    // System readings, settings mirror, thresholds, power controller mailbox
    std::atomic<float> cpuTemp;
    std::atomic<float> gpuTemp;
    char dateTimeText[64]{};
    time_t dateTimeSec = -1; // the second dateTimeText shows (refresh thread only)
    std::atomic<uint8_t> viewTimeStr;
    std::atomic<uint8_t> viewTemp;
    std::atomic<float> maxTemperature;
    std::atomic<float> maxTemperature2;
    SpectrumRec* spectrumRec = nullptr;
    std::atomic<uint8_t> powerUnits;
    std::atomic<int32_t> saveScreenIdx;
    std::atomic<int64_t> lastActivity; // monotonic ms of the last user or radio activity
    std::atomic<uint8_t> screenSaverOn;
    std::atomic<uint8_t> factoryDefaultYes;
    std::atomic<int32_t> thrPwinAdc;
    std::atomic<int32_t> thrFwdAdc;
    std::atomic<int32_t> thrReflAdc;
    std::atomic<int32_t> thrCurrentAdc;
    std::atomic<uint8_t> tinyCmd;
    std::atomic<uint8_t> tinyPriorityCmd;
    std::atomic<int32_t> bixTransmitting;
    std::atomic<int32_t> maxTempAllowed;
    std::atomic<int32_t> maxTempAllowed2;
    std::atomic<int32_t> psPar1;
    std::atomic<int32_t> psPar2;
    std::atomic<int32_t> psPar3;
    std::atomic<int32_t> psPar4;
    std::atomic<int32_t> gmPar1;
    std::atomic<int32_t> gmPar2;
    char generalSettings[11]{};
    std::atomic<int32_t> isteresi1;
    std::atomic<int32_t> isteresi2;
    std::atomic<int32_t> thrRow;
    std::atomic<uint8_t> errorMute;
    std::atomic<int32_t> tuneCounter;
    std::atomic<uint8_t> bixTxRequest;
    std::atomic<int32_t> bixTxHoldoff;
    std::atomic<uint8_t> tuneSemaphore;

    // Filter, band and plot tables
    FilterRow filterTable[8]{};
    BandRow bandTable[11]{};
    PlotRow plotTable[12]{};

    // Table editors
    std::atomic<int32_t> plotIdx;
    std::atomic<int32_t> plotField;
    std::atomic<double> editPlotOffset;
    std::atomic<int32_t> editPlotLevel;
    std::atomic<int32_t> editPlotPos;
    std::atomic<int32_t> editPlotDiv;
    std::atomic<uint8_t> plotFlags;
    std::atomic<int32_t> bandCount;
    std::atomic<int32_t> antRow;
    std::atomic<int32_t> antCol;
    std::atomic<int32_t> filterIdx;
    std::atomic<int32_t> filterField;
    std::atomic<int32_t> filterStepIdx;
    std::atomic<int32_t> editStart;
    std::atomic<int32_t> editStop;
    std::atomic<uint8_t> editEnabled;
    std::atomic<uint8_t> filterEditStatus;
    std::atomic<uint8_t> filterMask;

    // Power controller readings and link retries
    std::atomic<uint8_t> tinyPollIdx;
    std::atomic<int32_t> tinyPollCountdown;
    std::atomic<uint8_t> tinyVersion;
    std::atomic<uint8_t> tinyV12;
    std::atomic<uint8_t> tinyV15;
    std::atomic<uint8_t> tinyVamp;
    std::atomic<uint8_t> tinyState;
    std::atomic<char> lastCmdChar1;
    std::atomic<char> lastCmdChar2;
    std::atomic<int32_t> lastCmdIdx;
    std::atomic<int32_t> retryTotal;
    std::atomic<int32_t> retryCount;
    std::atomic<int32_t> retryGiveUps;

    // Plot settings and interface mode
    std::atomic<double> offsetPlot;
    std::atomic<int32_t> refLevelPlot;
    std::atomic<int32_t> refPosPlot;
    std::atomic<int32_t> pointDivPlot;
    std::atomic<int32_t> ModeWorkIdx;
    std::atomic<int32_t> freqCatHz;
    std::atomic<uint8_t> catModeByte;
    std::atomic<uint8_t> serviceFlags;

    // Micro reset, remote command, tune memory
    std::atomic<uint8_t> microResetFlags;
    char remoteCmd[200]{};
    TuneMemRec tuneMem[3][5000]{};

    // Banks, screen state, remote audio, calibration offsets, waterfall
    std::atomic<uint8_t> tuneEnabled;
    std::atomic<int32_t> bankIdx;
    std::atomic<int32_t> maxBank;
    std::atomic<int32_t> forceBandUpdate;
    std::atomic<int32_t> saveBank;
    std::atomic<int32_t> saveAntenna;
    std::atomic<int32_t> commErrorHoldMs;
    std::atomic<int32_t> copyFromBank;
    std::atomic<int32_t> copyToBank;
    std::atomic<int32_t> resetBank;
    std::atomic<uint8_t> uiFlags;
    std::atomic<uint8_t> enableDebug;
    std::atomic<int32_t> playbackReady;
    std::atomic<uint8_t> remoteRestart;
    std::atomic<uint8_t> enableLogTemp;
    std::atomic<uint8_t> tempLogReset;
    std::atomic<double> tempLogMs;
    std::atomic<int32_t> audioBuffers;
    std::atomic<uint8_t> filterMenuYes;
    std::atomic<double> powerMultiplier;
    std::atomic<uint8_t> ampInitDone;
    std::atomic<int32_t> tuneCSteps;
    std::atomic<int32_t> tuneLSteps;
    std::atomic<uint8_t> fineTuneOk;
    char lanText[64]{};
    std::atomic<uint8_t> lanBusy;
    std::atomic<uint8_t> swUpdateAvailable;
    std::atomic<uint8_t> initDone;
    std::atomic<int64_t> lanReadTime; // monotonic ms at the end of the last LAN status read
    std::atomic<uint8_t> turnOffYes;
    std::atomic<int32_t> fwRequiredMajor;
    std::atomic<int32_t> fwRequiredMinor;
    char deviceName[64]{};
    std::atomic<int32_t> playReadPos;
    std::atomic<int32_t> playWriteSlot;
    std::atomic<int32_t> playStarted;
    std::atomic<int32_t> playPrebuffer;
    std::atomic<uint8_t> FANmode;
    std::atomic<uint8_t> updateResult;
    // What the last save of the network addresses returned (SaveLanParam), 0 also before any save
    // and once an address is edited again: the menu shows a failure under the LAN entries.
    std::atomic<int32_t> lanSaveResult;
    char updateMessage[128]{};
    std::atomic<int32_t> KostPWRIN;
    std::atomic<int32_t> KostFORW;
    std::atomic<int32_t> KostREFL;
    std::atomic<uint8_t> tqFlags;
    std::atomic<int32_t> tqValue;
    std::atomic<int32_t> viewTX;
    std::atomic<int32_t> savedViewType;
    std::atomic<uint8_t> shutdownState;
    std::atomic<uint8_t> menuUnlock;
    std::atomic<uint8_t> advancedDefaultYes;
    std::atomic<uint8_t> wtFlags;
    std::atomic<double> wtMinVal;
    std::atomic<double> wtMaxVal;
    std::atomic<uint8_t> wtScroll;
    char tuneMessage[64]{};
    // Guards tuneMessage and lanText: the link, key and LAN threads write what the refresh draws.
    std::mutex textLock;
    CwEvent* cwRing = nullptr;
    std::atomic<int32_t> cwWrite;
    // Remote session ends, counted by the server, and cwWrite when the last one ended: the CW
    // thread replays no key event of a session that has ended.
    std::atomic<uint32_t> wsSessionEnds;
    std::atomic<int32_t> cwSessionEndPos;
    // Starts of the CW thread: every remote start creates one, and the one it replaces ends.
    std::atomic<uint32_t> cwThreadStarts;

    // Amplifier link: fan request hand-over between the fan control and the link thread
    std::atomic<int32_t> fanPercentPrev; // percentage last requested (-1 none yet)
    std::atomic<uint8_t> fanCmdPending;  // 1 from queuing a fan command until the link sent it
    std::atomic<int32_t> cpuFanSent;     // CPU fan percentage last requested
};

// Version text of this program; the start values put it in swVersion.
extern const char* const kSwVersion;

// Globals set together with the start values (meter scales, peak meter, long key press).
// The forward scale follows the amplifier's EEPROM, which the link thread reads again after a
// controller reset while the refresh loop draws the meters: atomic, as the other shared fields.
extern std::atomic<int> number_ofStep_meter_FWD;
extern std::atomic<int> number_ofStep_meter_REFL;
extern std::atomic<int> number_ofStep_meter_SWR;
extern std::atomic<int> number_ofStep_meter_PW;
extern std::atomic<double> TIME_LONG_PRESS; // written by the menu editor, read by the key thread
extern int fattoremedia;
extern double PeakDecrement;
extern int PeakDecrementTime;
extern std::atomic<int> TimerPeakSec; // written by the menu editor, read by the refresh thread

// Non-zero while the start-up countdown runs; the key thread then only looks for the start-up
// key combinations.
extern int startInitThread;

// Cursor positions of the LAN address editor.
extern int CntIP, CntDNS, CntNetMask, CntGateway;
// Spectrum grid divisions and the range of stored points shown, chosen with the screen.
// Set by the key thread with the view, read by the refresh as it draws the spectrum.
extern std::atomic<int> divX, divY, xRangeStart, xRangeEnd;

// Start values of the record and of the globals above; also resets AutoTuneTipo to '0'.
Works* InitGlobalVar(Works* w);
// Complete factory default of the settings (the hidden "Advanced Default" entry).
void InitCompleteVar(Works* w);
// Texts other threads write for the screen (tuneMessage, lanText), set and copied under
// textLock, so that one is never drawn half written.
void setSharedText(Works* w, char* field, size_t fieldSize, const char* text);
void copySharedText(Works* w, const char* field, char* out, size_t size);
// The amplifier's own texts (serial number, maker, hardware and firmware versions) fill their
// fields without a terminating zero. The link thread writes them at every set-up, the one after a
// controller reset too, while the screen, the status record and the files read them: both under
// textLock. The copy gets a terminating zero (out holds n + 1 bytes).
void setSharedBytes(Works* w, char* field, const void* src, size_t n);
void copySharedBytes(Works* w, const char* field, size_t n, char* out);
// The tuner's line of the work screen, set from a printf format.
void setTuneMessage(Works* w, const char* format, ...) __attribute__((format(printf, 2, 3)));
