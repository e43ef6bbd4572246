// The settings file /opt/set/setup.txt.
//
// One table drives reading, writing and logging, so the 82 keys appear once, in file order.
#include "settings/setup.h"

#include "core/audiolimits.h"
#include "core/works.h"
#include "platform/platform.h"
#include "settings/setfiles.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kSetupPath = "/opt/set/setup.txt";
constexpr size_t kPassphraseMax = 87;

// How a key's value is read, kept and written.
enum KeyForm {
    K_PASS,   // passphrase text, kept in works only
    K_CHAR,   // one character in the record, optionally a number in works
    K_TEXT,   // text in the record
    K_INT,    // text in the record and a (scaled) number in works; written from the record
    K_INTW,   // like K_INT, but written straight from the number in works
    K_DIVIDE, // K_INTW whose log line shows both the text and the number
    K_PORT,   // 16-bit number straight from the line, no record text
    K_FLOAT,  // float in the record
    K_WTMIN,  // float in the record and in wtMinVal; written from wtMinVal
    K_WTMAX   // the same for wtMaxVal
};

// What a value outside the range its use allows does: it is pulled to the nearer bound, or,
// for a choice among a few things, where a bound means nothing, it leaves the default.
enum RangeMode { R_ANY, R_CLAMP, R_DEFAULT };

struct Range {
    RangeMode mode = R_ANY;
    double lo = 0, hi = 0;
    bool zeroOff = false;  // 0 is taken besides lo..hi: it switches the use off
    bool perChunk = false; // lo..hi count chunks of the ChunkTime held, not the key's own unit
};

constexpr Range clampTo(double lo, double hi) {
    return {R_CLAMP, lo, hi};
}
constexpr Range oneOf(double lo, double hi) {
    return {R_DEFAULT, lo, hi};
}
// A run flag or a switch: 0 or 1, anything else is no setting.
constexpr Range kFlag = oneOf(0, 1);
// Read and written back without a use: any digit.
constexpr Range kDigit = oneOf(0, 9);
constexpr Range offOrClampTo(double lo, double hi) {
    return {R_CLAMP, lo, hi, true};
}
constexpr Range chunksOf(double lo, double hi) {
    return {R_CLAMP, lo, hi, false, true};
}

// The set points' allowed maxima, in degrees: below the lowest the unit would be in alarm at rest
// (the set point is pulled under its maximum), above the highest the protection would never trip
// before the transistors are damaged.
constexpr double kTempAllowedLo = 40, kTempAllowedHi = 90, kTempAllowed2Hi = 100;
// The lowest alarm set point, in tenths of a degree.
constexpr double kSetPointLo = 200;

struct SetupKey {
    const char* name;
    KeyForm form;
    size_t off;  // offset of the record field; unused for K_PASS and K_PORT
    size_t size; // width of a record text field, including its zero
    // The number in file units, for writing and logging; null for keys held only as text.
    long (*get)(const Works*);
    // Stores a number read from the file.
    void (*set)(Works*, long);
    // Floats: stores the value just placed in the record (null: record only).
    void (*setF)(Works*, float);
    // Texts: extra copy of the value elsewhere (null: record only).
    void (*onText)(Works*, const char*);
    // Values the key's use allows, in file units (characters: their number).
    Range range = {};
};

#define REC_CHAR(f) offsetof(SetupRecord, f), 0
#define REC_TEXT(f) offsetof(SetupRecord, f), sizeof(SetupRecord::f)

// Round, not truncate: a float tenth such as 70.7 times ten is 706.99997, and truncating would
// lower the stored set point by one every time the file is saved.
long scaled(double v, double k) {
    return lround(v * k);
}

// A float-to-int conversion the hardware defines for every input: nothing for NaN, infinity
// or values outside int32 (a ChunkTime of 0 would otherwise make the chunk count infinite).
bool truncToInt(double v, int32_t& out) {
    if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0)
        return false;
    out = int32_t(v);
    return true;
}

void setChunkTime(Works* w, float v) {
    int32_t frames;
    if (truncToInt(double(v) * 240.0 / 5.0, frames)) {
        w->chunkFrames = frames;
        w->captureChunkFrames = frames;
    }
}

void setBufferingTime(Works* w, float v) {
    int32_t chunks;
    if (!truncToInt(double(v) / double(w->setup->ChunkTime), chunks))
        return;
    // The value was kept within whole chunks already; this only catches a float that rounded
    // to just under a bound.
    w->bufferChunks = std::clamp(chunks, int32_t(1), int32_t(kMaxBufferChunks));
}

// clang-format off
const SetupKey kKeys[] = {
    {"Passphrase", K_PASS, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {"EnableKeyb", K_CHAR, REC_CHAR(EnableKeyb), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"EnableSpi", K_CHAR, REC_CHAR(EnableSpi), nullptr, nullptr, nullptr, nullptr, kDigit},
    {"EnableTouch", K_CHAR, REC_CHAR(EnableTouch), nullptr, nullptr, nullptr, nullptr, kDigit},
    {"DelayedTouch", K_CHAR, REC_CHAR(DelayedTouch), nullptr, nullptr, nullptr, nullptr, kDigit},
    {"EnableGPIO", K_CHAR, REC_CHAR(EnableGPIO), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"EnableRead", K_CHAR, REC_CHAR(EnableRead), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"EnableWrite", K_CHAR, REC_CHAR(EnableWrite), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"EnableCAT", K_CHAR, REC_CHAR(EnableCAT), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"EnableLinear", K_CHAR, REC_CHAR(EnableLinear), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"EnableTime", K_CHAR, REC_CHAR(EnableTime), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"WebSocket", K_CHAR, REC_CHAR(WebSocket), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"Pitch", K_TEXT, REC_TEXT(Pitch), nullptr, nullptr, nullptr, nullptr},
    {"Quality", K_TEXT, REC_TEXT(Quality), nullptr, nullptr, nullptr, nullptr},
    {"AudioIn", K_TEXT, REC_TEXT(AudioIn), nullptr, nullptr, nullptr, nullptr},
    {"InChannels", K_TEXT, REC_TEXT(InChannels), nullptr, nullptr, nullptr, nullptr},
    {"AudioCompress", K_INTW, REC_TEXT(AudioCompress),
     [](const Works* w) -> long { return w->audioCompress; },
     [](Works* w, long v) { w->audioCompress = int32_t(v); w->audioCompressCur = int32_t(v); }, nullptr, nullptr, clampTo(0, 512000)},
    {"AudioOut", K_TEXT, REC_TEXT(AudioOut), nullptr, nullptr, nullptr, nullptr},
    {"Server", K_TEXT, REC_TEXT(Server), nullptr, nullptr, nullptr,
     [](Works* w, const char* t) { snprintf(w->serverAddress, sizeof w->serverAddress, "%s", t); }},
    {"TcpPort", K_PORT, 0, 0,
     [](const Works* w) -> long { return w->tcpPort; },
     [](Works* w, long v) { w->tcpPort = uint16_t(v); }, nullptr, nullptr, oneOf(1, 65535)},
    {"CatPort", K_TEXT, REC_TEXT(CatPort), nullptr, nullptr, nullptr, nullptr},
    {"SerPort", K_TEXT, REC_TEXT(SerPort), nullptr, nullptr, nullptr, nullptr},
    {"LinPort", K_TEXT, REC_TEXT(LinPort), nullptr, nullptr, nullptr, nullptr},
    {"NumAntenna", K_CHAR, REC_CHAR(NumAntenna),
     [](const Works* w) -> long { return w->antennaIdx + 1; },
     [](Works* w, long v) { w->antennaIdx = int32_t(v - 1); }, nullptr, nullptr, oneOf(1, 3)},
    {"EnablePwrPeak", K_CHAR, REC_CHAR(EnablePwrPeak),
     [](const Works* w) -> long { return w->enablePwrPeak; },
     [](Works* w, long v) { w->enablePwrPeak = uint8_t(v); }, nullptr, nullptr, kFlag},
    {"TempMode", K_CHAR, REC_CHAR(TempMode),
     [](const Works* w) -> long { return w->tempMode; },
     [](Works* w, long v) { w->tempMode = uint8_t(v); }, nullptr, nullptr, kFlag},
    {"FreqSensIn", K_CHAR, REC_CHAR(FreqSensIn),
     [](const Works* w) -> long { return w->freqSensIn; },
     [](Works* w, long v) { w->freqSensIn = uint8_t(v); }, nullptr, nullptr, oneOf(0, 9)},
    {"FreqPeriodTime", K_INT, REC_TEXT(FreqPeriodTime),
     [](const Works* w) -> long { return w->freqPeriodTime; },
     [](Works* w, long v) { w->freqPeriodTime = int32_t(v); }, nullptr, nullptr, clampTo(10, 9990)},
    {"AttenuatorTune", K_CHAR, REC_CHAR(AttenuatorTune),
     [](const Works* w) -> long { return w->attenuatorTune; },
     [](Works* w, long v) { w->attenuatorTune = uint8_t(v); }, nullptr, nullptr, oneOf(0, 3)},
    // No SWR is below 1.00: a target under it would never be met, so 0 alone stands for off.
    {"SWRescAutoTune", K_INT, REC_TEXT(SWRescAutoTune),
     [](const Works* w) -> long { return scaled(w->swrEscAutoTune, 100.0); },
     [](Works* w, long v) { w->swrEscAutoTune = float(v / 100.0); }, nullptr, nullptr, offOrClampTo(100, 1000)},
    {"ViewTimeStr", K_CHAR, REC_CHAR(ViewTimeStr),
     [](const Works* w) -> long { return w->viewTimeStr; },
     [](Works* w, long v) { w->viewTimeStr = uint8_t(v); }, nullptr, nullptr, kDigit},
    {"ViewTemp", K_CHAR, REC_CHAR(ViewTemp),
     [](const Works* w) -> long { return w->viewTemp; },
     [](Works* w, long v) { w->viewTemp = uint8_t(v); }, nullptr, nullptr, kDigit},
    {"MaxTemperature", K_INT, REC_TEXT(MaxTemperature),
     [](const Works* w) -> long { return scaled(w->maxTemperature, 10.0); },
     [](Works* w, long v) { w->maxTemperature = float(v / 10.0); }, nullptr, nullptr, clampTo(kSetPointLo, kTempAllowedHi * 10)},
    {"MaxTemperature2", K_INT, REC_TEXT(MaxTemperature2),
     [](const Works* w) -> long { return scaled(w->maxTemperature2, 10.0); },
     [](Works* w, long v) { w->maxTemperature2 = float(v / 10.0); }, nullptr, nullptr, clampTo(kSetPointLo, kTempAllowed2Hi * 10)},
    {"AutoTuneMaxCicli", K_CHAR, REC_CHAR(AutoTuneMaxCicli),
     [](const Works* w) -> long { return w->autoTuneMaxCicli; },
     [](Works* w, long v) { w->autoTuneMaxCicli = int32_t(v); }, nullptr, nullptr, oneOf(0, 4)},
    {"PowerUnits", K_CHAR, REC_CHAR(PowerUnits),
     [](const Works* w) -> long { return w->powerUnits; },
     [](Works* w, long v) { w->powerUnits = uint8_t(v); }, nullptr, nullptr, kFlag},
    {"SaveScreenIdx", K_CHAR, REC_CHAR(SaveScreenIdx),
     [](const Works* w) -> long { return w->saveScreenIdx; },
     [](Works* w, long v) { w->saveScreenIdx = int32_t(v); }, nullptr, nullptr, oneOf(0, 5)},
    {"AutoTuneMode", K_CHAR, REC_CHAR(AutoTuneMode),
     [](const Works* w) -> long { return w->autoTuneMode; },
     [](Works* w, long v) { w->autoTuneMode = uint8_t(v); }, nullptr, nullptr, kFlag},
    {"EnableFFT", K_CHAR, REC_CHAR(EnableFFT), nullptr,
     [](Works* w, long v) { w->setup->FFTsource = char('0' + v); }, nullptr, nullptr, kFlag},
    {"Divide", K_DIVIDE, REC_TEXT(Divide),
     [](const Works* w) -> long { return w->divide; },
     [](Works* w, long v) { w->divide = int32_t(v); }, nullptr, nullptr, clampTo(1, 99)},
    {"MaxTempAllowed", K_INT, REC_TEXT(MaxTempAllowed),
     [](const Works* w) -> long { return w->maxTempAllowed; },
     [](Works* w, long v) { w->maxTempAllowed = int32_t(v); }, nullptr, nullptr, clampTo(kTempAllowedLo, kTempAllowedHi)},
    {"MaxTempAllowed2", K_INT, REC_TEXT(MaxTempAllowed2),
     [](const Works* w) -> long { return w->maxTempAllowed2; },
     [](Works* w, long v) { w->maxTempAllowed2 = int32_t(v); }, nullptr, nullptr, clampTo(kTempAllowedLo, kTempAllowed2Hi)},
    {"PSpar1", K_INT, REC_TEXT(PSpar1),
     [](const Works* w) -> long { return w->psPar1; },
     [](Works* w, long v) { w->psPar1 = int32_t(v); }, nullptr, nullptr, clampTo(0, 9999)},
    {"PSpar2", K_INT, REC_TEXT(PSpar2),
     [](const Works* w) -> long { return w->psPar2; },
     [](Works* w, long v) { w->psPar2 = int32_t(v); }, nullptr, nullptr, clampTo(0, 9999)},
    {"Isteresi1", K_CHAR, REC_CHAR(Isteresi1),
     [](const Works* w) -> long { return w->isteresi1; },
     [](Works* w, long v) { w->isteresi1 = int32_t(v); }, nullptr, nullptr, kDigit},
    {"Isteresi2", K_CHAR, REC_CHAR(Isteresi2),
     [](const Works* w) -> long { return w->isteresi2; },
     [](Works* w, long v) { w->isteresi2 = int32_t(v); }, nullptr, nullptr, kDigit},
    {"PSpar3", K_INT, REC_TEXT(PSpar3),
     [](const Works* w) -> long { return w->psPar3; },
     [](Works* w, long v) { w->psPar3 = int32_t(v); }, nullptr, nullptr, clampTo(0, 9999)},
    {"PSpar4", K_INT, REC_TEXT(PSpar4),
     [](const Works* w) -> long { return w->psPar4; },
     [](Works* w, long v) { w->psPar4 = int32_t(v); }, nullptr, nullptr, clampTo(0, 9999)},
    // The offset keeps only whole units: the tenths are dropped before the conversion.
    {"OffsetPlot", K_INT, REC_TEXT(OffsetPlot),
     [](const Works* w) -> long { return scaled(w->offsetPlot, 10.0); },
     [](Works* w, long v) { w->offsetPlot = double(v / 10); }, nullptr, nullptr, clampTo(-2000, 2000)},
    {"RefLevelPlot", K_INT, REC_TEXT(RefLevelPlot),
     [](const Works* w) -> long { return w->refLevelPlot; },
     [](Works* w, long v) { w->refLevelPlot = int32_t(v); }, nullptr, nullptr, clampTo(-200, 200)},
    {"RefPosPlot", K_INT, REC_TEXT(RefPosPlot),
     [](const Works* w) -> long { return w->refPosPlot; },
     [](Works* w, long v) { w->refPosPlot = int32_t(v); }, nullptr, nullptr, clampTo(0, 10)},
    {"PointDivPlot", K_INT, REC_TEXT(PointDivPlot),
     [](const Works* w) -> long { return w->pointDivPlot; },
     [](Works* w, long v) { w->pointDivPlot = int32_t(v); }, nullptr, nullptr, clampTo(1, 20)},
    {"CatSerialPort", K_TEXT, REC_TEXT(CatSerialPort), nullptr, nullptr, nullptr, nullptr},
    {"TUNEenabled", K_INT, REC_TEXT(TUNEenabled),
     [](const Works* w) -> long { return w->tuneEnabled; },
     [](Works* w, long v) { w->tuneEnabled = uint8_t(v); }, nullptr, nullptr, oneOf(0, 255)},
    {"TUNEpttout", K_INT, REC_TEXT(TUNEpttout),
     [](const Works* w) -> long { return w->tunePttOut; },
     [](Works* w, long v) { w->tunePttOut = uint8_t(v); }, nullptr, nullptr, oneOf(0, 255)},
    {"NumBanco", K_INT, REC_TEXT(NumBanco),
     [](const Works* w) -> long { return w->bankIdx; },
     [](Works* w, long v) { w->bankIdx = int32_t(v); }, nullptr, nullptr, oneOf(0, 19)},
    {"GMpar1", K_INT, REC_TEXT(GMpar1),
     [](const Works* w) -> long { return w->gmPar1; },
     [](Works* w, long v) { w->gmPar1 = int32_t(v); }, nullptr, nullptr, clampTo(0, 9999)},
    {"GMpar2", K_INT, REC_TEXT(GMpar2),
     [](const Works* w) -> long { return w->gmPar2; },
     [](Works* w, long v) { w->gmPar2 = int32_t(v); }, nullptr, nullptr, clampTo(0, 9999)},
    {"Peak_media", K_INT, REC_TEXT(Peak_media),
     [](const Works*) -> long { return fattoremedia; },
     [](Works*, long v) { fattoremedia = int(v); }, nullptr, nullptr, clampTo(0, 9999)},
    {"Peak_ValDec", K_INT, REC_TEXT(Peak_ValDec),
     [](const Works*) -> long { return scaled(PeakDecrement, 10.0); },
     [](Works*, long v) { PeakDecrement = v / 10.0; }, nullptr, nullptr, clampTo(0, 9999)},
    {"Peak_TimeDec", K_INT, REC_TEXT(Peak_TimeDec),
     [](const Works*) -> long { return PeakDecrementTime; },
     [](Works*, long v) { PeakDecrementTime = int(v); }, nullptr, nullptr, clampTo(0, 9999)},
    {"Peak_Time", K_INT, REC_TEXT(Peak_Time),
     [](const Works*) -> long { return TimerPeakSec; },
     [](Works*, long v) { TimerPeakSec = int(v); }, nullptr, nullptr, clampTo(0, 5000)},
    {"MAXbank", K_INT, REC_TEXT(MAXbank),
     [](const Works* w) -> long { return w->maxBank; },
     [](Works* w, long v) { w->maxBank = int32_t(v); }, nullptr, nullptr, clampTo(2, 20)},
    {"BTN_longpress_Time", K_INT, REC_TEXT(BTN_longpress_Time),
     [](const Works*) -> long { return scaled(TIME_LONG_PRESS, 10.0); },
     [](Works*, long v) { TIME_LONG_PRESS = v / 10.0; }, nullptr, nullptr, clampTo(3, 50)},
    // Mode 2 is a debugging view for this run only; a restart comes back without it.
    {"EnableDebug", K_CHAR, REC_CHAR(EnableDebug),
     [](const Works* w) -> long { return w->enableDebug == 2 ? 0 : w->enableDebug.load(); },
     [](Works* w, long v) { w->enableDebug = uint8_t(v); }, nullptr, nullptr, oneOf(0, 2)},
    {"Enable1600", K_CHAR, REC_CHAR(Enable1600), nullptr,
     [](Works* w, long) { w->setup->FFTsource = '1'; }, nullptr, nullptr, kFlag},
    {"EnableLOGTemp", K_CHAR, REC_CHAR(EnableLOGTemp),
     [](const Works* w) -> long { return w->enableLogTemp; },
     [](Works* w, long v) { w->enableLogTemp = uint8_t(v); }, nullptr, nullptr, kFlag},
    {"AudioBuffers", K_INT, REC_TEXT(AudioBuffers),
     [](const Works* w) -> long { return w->audioBuffers; },
     [](Works* w, long v) { w->audioBuffers = int32_t(v); }, nullptr, nullptr, clampTo(1, 9999)},
    // The autotune's search: 0 the complete one, 1 the fast one.
    {"AutoTuneTipo", K_CHAR, REC_CHAR(AutoTuneTipo), nullptr, nullptr, nullptr, nullptr, kFlag},
    {"CPUTempVentola", K_INT, REC_TEXT(CPUTempVentola),
     [](const Works* w) -> long { return w->cpuTempVentola; },
     [](Works* w, long v) { w->cpuTempVentola = int32_t(v); }, nullptr, nullptr, clampTo(0, 85)},
    {"CPUPercVentola", K_INT, REC_TEXT(CPUPercVentola),
     [](const Works* w) -> long { return w->cpuPercVentola; },
     [](Works* w, long v) { w->cpuPercVentola = int32_t(v); }, nullptr, nullptr, clampTo(0, 100)},
    {"ChunkTime", K_FLOAT, REC_CHAR(ChunkTime), nullptr, nullptr, setChunkTime, nullptr, clampTo(1, kMaxChunkMs)},
    // Divides by the ChunkTime held when this line is read, so the order of the two lines matters;
    // the buffer holds at most what the client's own configuration may ask for.
    {"BufferingTime", K_FLOAT, REC_CHAR(BufferingTime), nullptr, nullptr, setBufferingTime, nullptr,
     chunksOf(1, kMaxBufferChunks)},
    {"FANmode", K_CHAR, REC_CHAR(FANmode),
     [](const Works* w) -> long { return w->FANmode; },
     [](Works* w, long v) { w->FANmode = uint8_t(v); }, nullptr, nullptr, oneOf(0, 2)},
    {"ViewType", K_CHAR, REC_CHAR(ViewType),
     [](const Works* w) -> long { return w->viewType; },
     [](Works* w, long v) { w->viewType = int32_t(v); }, nullptr, nullptr, oneOf(1, 5)},
    {"ViewTX", K_CHAR, REC_CHAR(ViewTX),
     [](const Works* w) -> long { return w->viewTX; },
     [](Works* w, long v) { w->viewTX = int32_t(v); }, nullptr, nullptr, oneOf(0, 5)},
    // Bits 0/1 are the waterfall's live state, bits 4/5 the menu's copy; the file keeps the live one.
    // Every character is a value: "0" is off and any other on.
    {"WTenable", K_CHAR, REC_CHAR(WTenable),
     [](const Works* w) -> long { return (w->wtFlags & 0x01) ? 1 : 0; },
     [](Works* w, long v) {
         if (v == 0)
             w->wtFlags.fetch_and(uint8_t(~0x11));
         else
             w->wtFlags.fetch_or(0x11);
     }, nullptr, nullptr},
    {"WTposition", K_CHAR, REC_CHAR(WTposition),
     [](const Works* w) -> long { return (w->wtFlags & 0x02) ? 1 : 0; },
     [](Works* w, long v) {
         if (v == 0)
             w->wtFlags.fetch_and(uint8_t(~0x22));
         else
             w->wtFlags.fetch_or(0x22);
     }, nullptr, nullptr},
    {"WTscroll", K_CHAR, REC_CHAR(WTscroll),
     [](const Works* w) -> long { return w->wtScroll; },
     [](Works* w, long v) { w->wtScroll = uint8_t(v); }, nullptr, nullptr, kFlag},
    {"WTminVal", K_WTMIN, REC_CHAR(WTminVal), nullptr, nullptr,
     [](Works* w, float v) { w->wtMinVal = v; }, nullptr, clampTo(-200, 200)},
    {"WTmaxVal", K_WTMAX, REC_CHAR(WTmaxVal), nullptr, nullptr,
     [](Works* w, float v) { w->wtMaxVal = v; }, nullptr, clampTo(-200, 200)},
    {"LocalRemote", K_CHAR, REC_CHAR(LocalRemote),
     [](const Works* w) -> long { return w->localRemote; },
     [](Works* w, long v) { w->localRemote = uint8_t(v); }, nullptr, nullptr, kFlag},
};
// clang-format on
static_assert(sizeof kKeys / sizeof kKeys[0] == 82, "setup.txt has 82 keys");

#undef REC_CHAR
#undef REC_TEXT

char* recChar(SetupRecord* s, const SetupKey& k) {
    return reinterpret_cast<char*>(s) + k.off;
}
float* recFloat(SetupRecord* s, const SetupKey& k) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(s) + k.off);
}

// Copies at most width-1 characters and terminates: an over-long value is cut to its field.
void copyCut(char* dst, size_t width, const char* src) {
    size_t n = strnlen(src, width - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool isControl(char c) {
    return (unsigned char)c < 0x20 || c == 0x7F;
}

void logRefused(const SetupKey& k, const char* value) {
    platLog(PLAT_LOG_ERR, "setup.txt %s: -%s- is not a valid value, the default stays", k.name,
            shownValue(value, strlen(value)).c_str());
}

enum Kept { KEPT, CLAMPED, REFUSED };

// The ChunkTime a chunk count is measured in: the one held now.
double chunkMs(const Works* w) {
    return w && w->setup ? double(w->setup->ChunkTime) : 0.0;
}

// Brings v within the range of its use: kept as it is, pulled to the nearer bound or refused.
Kept keepIn(const Range& r, double chunk, double& v) {
    if (r.mode == R_ANY || (r.zeroOff && v == 0))
        return KEPT;
    double n = v;
    if (r.perChunk) {
        // A chunk count needs a chunk length; without one there is nothing to keep it to.
        if (!(chunk > 0))
            return KEPT;
        n = std::trunc(v / chunk);
    }
    if (n >= r.lo && n <= r.hi)
        return KEPT;
    if (r.mode == R_DEFAULT)
        return REFUSED;
    v = n < r.lo ? r.lo : r.hi;
    if (r.perChunk)
        v *= chunk;
    return CLAMPED;
}

std::string rangeText(const Range& r, double chunk) {
    char text[80];
    if (r.perChunk)
        snprintf(text, sizeof text, "%g..%g chunks of %g ms", r.lo, r.hi, chunk);
    else if (r.zeroOff)
        snprintf(text, sizeof text, "0 and %g..%g", r.lo, r.hi);
    else
        snprintf(text, sizeof text, "%g..%g", r.lo, r.hi);
    return text;
}

// keepIn for a value that came from outside as `value`; a clamped or refused value is logged with
// where it came from and what stays in its place. False when the value must be refused.
bool takeIn(const Works* w, const SetupKey& k, const char* source, const char* value, double& v,
            const char* refusedStays) {
    const double chunk = chunkMs(w);
    const Kept kept = keepIn(k.range, chunk, v);
    const std::string shown = shownValue(value, strlen(value));
    if (kept == REFUSED)
        platLog(PLAT_LOG_ERR, "%s %s: -%s- is not a valid value, %s", source, k.name, shown.c_str(),
                refusedStays);
    else if (kept == CLAMPED)
        platLog(PLAT_LOG_ERR, "%s %s: -%s- is outside %s, %g is used", source, k.name, shown.c_str(),
                rangeText(k.range, chunk).c_str(), v);
    return kept != REFUSED;
}

// Checks a number read for a key against the range of its use. False when the value must be
// refused; a clamped value is logged and replaced.
bool inRange(const Works* w, const SetupKey& k, const char* value, double& v) {
    return takeIn(w, k, "setup.txt", value, v, "the default stays");
}

const SetupKey* findKey(const char* name) {
    for (const SetupKey& k : kKeys)
        if (strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

// A decimal integer as %d reads it (leading blanks and a sign, up to the first non-digit);
// false when the text holds no number at all or one that a long cannot hold.
bool parseLong(const char* text, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE)
        return false;
    out = v;
    return true;
}

// A float as %f reads it, taken as the save will write it back ("%f"), so that reading the
// saved file gives the very same number. Infinities and NaN are no setting.
bool parseFloat(const char* text, float& out) {
    char* end = nullptr;
    float v = strtof(text, &end);
    if (end == text || !std::isfinite(v))
        return false;
    char printed[64];
    snprintf(printed, sizeof printed, "%f", double(v));
    out = strtof(printed, nullptr);
    return true;
}

// Applies one line (or one piece of an over-long line) of setup.txt.
void applyLine(Works* w, const char* line) {
    SetupRecord* s = w->setup;
    for (const SetupKey& k : kKeys) {
        size_t n = strlen(k.name);
        if (strncmp(line, k.name, n) != 0 || line[n] != ':' || line[n + 1] != ' ')
            continue;
        // A value ends at its first control character: a CR, LF or tab kept in a value would be
        // written back raw and read differently by the next start.
        char value[100];
        size_t len = 0;
        for (const char* p = line + n + 2; *p && !isControl(*p) && len + 1 < sizeof value; ++p)
            value[len++] = *p;
        value[len] = 0;
        const bool cut = line[n + 2 + len] != 0;
        switch (k.form) {
        case K_PASS:
            copyCut(w->passphrase, kPassphraseMax + 1, value);
            break;
        case K_CHAR: {
            // An empty value has no first character; storing the zero would put a NUL byte into
            // the file on the next save.
            if (value[0] == 0) {
                if (cut)
                    logRefused(k, line + n + 2);
                break;
            }
            double v = double(value[0] - '0');
            if (!inRange(w, k, value, v))
                break;
            *recChar(s, k) = value[0];
            if (k.set)
                k.set(w, long(v));
            break;
        }
        case K_TEXT:
            copyCut(recChar(s, k), k.size, value);
            if (k.onText)
                k.onText(w, recChar(s, k));
            break;
        case K_INT:
        case K_INTW:
        case K_DIVIDE: {
            char text[16];
            copyCut(text, k.size, value);
            long v;
            if (!parseLong(text, v)) {
                // not a number: the default stays, in the record and in works
                if (text[0])
                    logRefused(k, text);
                break;
            }
            double d = double(v);
            if (!inRange(w, k, text, d))
                break;
            if (long(d) != v) {
                v = long(d);
                snprintf(text, sizeof text, "%ld", v);
            }
            memcpy(recChar(s, k), text, k.size);
            k.set(w, v);
            break;
        }
        case K_PORT: {
            long v;
            if (!parseLong(value, v)) {
                if (value[0])
                    logRefused(k, value);
                break;
            }
            double d = double(v);
            if (inRange(w, k, value, d))
                k.set(w, long(d));
            break;
        }
        case K_FLOAT:
        case K_WTMIN:
        case K_WTMAX: {
            float v;
            if (!parseFloat(value, v)) {
                if (value[0])
                    logRefused(k, value);
                break;
            }
            double d = v;
            if (!inRange(w, k, value, d))
                break;
            v = float(d);
            *recFloat(s, k) = v;
            if (k.setF)
                k.setF(w, v);
            break;
        }
        }
        return;
    }
}

// Step one of every save: the record's numeric texts and characters follow the values in use.
void refreshRecord(Works* w) {
    SetupRecord* s = w->setup;
    for (const SetupKey& k : kKeys) {
        if (!k.get)
            continue;
        switch (k.form) {
        case K_CHAR:
            *recChar(s, k) = char('0' + k.get(w));
            break;
        case K_INT:
        case K_INTW:
        case K_DIVIDE:
            snprintf(recChar(s, k), k.size, "%ld", k.get(w));
            break;
        default:
            break;
        }
    }
}

std::string formatFile(Works* w) {
    SetupRecord* s = w->setup;
    std::string out;
    char line[160];
    for (const SetupKey& k : kKeys) {
        switch (k.form) {
        case K_PASS:
            snprintf(line, sizeof line, "%s: %s\n", k.name, w->passphrase);
            break;
        case K_CHAR:
            // Run-flag characters may change under a save made on another thread.
            snprintf(line, sizeof line, "%s: %c\n", k.name, setupFlag(*recChar(s, k)));
            break;
        case K_TEXT:
        case K_INT:
            snprintf(line, sizeof line, "%s: %s\n", k.name, recChar(s, k));
            break;
        case K_INTW:
        case K_DIVIDE:
        case K_PORT:
            snprintf(line, sizeof line, "%s: %ld\n", k.name, k.get(w));
            break;
        case K_FLOAT:
            snprintf(line, sizeof line, "%s: %f\n", k.name, double(*recFloat(s, k)));
            break;
        case K_WTMIN:
            snprintf(line, sizeof line, "%s: %f\n", k.name, w->wtMinVal.load());
            break;
        case K_WTMAX:
            snprintf(line, sizeof line, "%s: %f\n", k.name, w->wtMaxVal.load());
            break;
        }
        out += line;
    }
    return out;
}

// Every setting at info level: characters and texts as the record holds them, numbers as in
// effect and in the units of the file. The passphrase is never logged, only whether there is one.
void logSettings(Works* w) {
    SetupRecord* s = w->setup;
    for (const SetupKey& k : kKeys) {
        switch (k.form) {
        case K_PASS:
            platLog(PLAT_LOG_INFO, "%s: -%s-", k.name, w->passphrase[0] ? "(set)" : "(empty)");
            break;
        case K_CHAR:
            platLog(PLAT_LOG_INFO, "%s: -%c-", k.name, *recChar(s, k));
            break;
        case K_TEXT:
            platLog(PLAT_LOG_INFO, "%s: -%s-", k.name, recChar(s, k));
            break;
        case K_INT:
        case K_INTW:
        case K_PORT:
            platLog(PLAT_LOG_INFO, "%s: -%ld-", k.name, k.get(w));
            break;
        case K_DIVIDE:
            platLog(PLAT_LOG_INFO, "%s: -%s- -%ld-", k.name, recChar(s, k), k.get(w));
            break;
        case K_FLOAT:
            platLog(PLAT_LOG_INFO, "%s: -%f-", k.name, double(*recFloat(s, k)));
            break;
        case K_WTMIN:
            platLog(PLAT_LOG_INFO, "%s: -%f-", k.name, w->wtMinVal.load());
            break;
        case K_WTMAX:
            platLog(PLAT_LOG_INFO, "%s: -%f-", k.name, w->wtMaxVal.load());
            break;
        }
    }
}

} // namespace

bool RandomPassphrase(char* out, size_t width) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlphabetLen = sizeof kAlphabet - 1; // 62
    constexpr unsigned kLimit = 256 - 256 % kAlphabetLen;   // drop the bytes that would bias
    char pass[8] = "A";
    size_t have = 1;
    while (have < 7) {
        unsigned char buf[16];
        ssize_t got = getrandom(buf, sizeof buf, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            platLog(PLAT_LOG_ERR, "can't draw a passphrase error %d", errno);
            return false;
        }
        for (ssize_t i = 0; i < got && have < 7; ++i)
            if (buf[i] < kLimit)
                pass[have++] = kAlphabet[buf[i] % kAlphabetLen];
    }
    pass[7] = 0;
    snprintf(out, width, "%s", pass);
    return true;
}

bool SetupKeyBounds(const char* key, SetupBounds* out) {
    const SetupKey* k = findKey(key);
    if (!k || k->range.mode == R_ANY)
        return false;
    out->lo = k->range.lo;
    out->hi = k->range.hi;
    out->clamps = k->range.mode == R_CLAMP;
    out->zeroOff = k->range.zeroOff;
    out->perChunk = k->range.perChunk;
    return true;
}

SetupKept SetupKeepInBounds(const Works* works, const char* key, double* v) {
    const SetupKey* k = findKey(key);
    if (!k)
        return SETUP_KEPT;
    switch (keepIn(k->range, chunkMs(works), *v)) {
    case CLAMPED:
        return SETUP_CLAMPED;
    case REFUSED:
        return SETUP_REFUSED;
    default:
        return SETUP_KEPT;
    }
}

bool SetupTakeValue(const Works* works, const char* source, const char* key, const char* text, double* v) {
    const SetupKey* k = findKey(key);
    return !k || takeIn(works, *k, source, text, *v, "the value in use stays");
}

bool SetupKeyValue(const Works* works, const char* key, double* v) {
    const SetupKey* k = findKey(key);
    if (!k)
        return false;
    SetupRecord* s = works->setup;
    switch (k->form) {
    case K_CHAR:
        if (k->get)
            *v = double(k->get(works));
        else if (s)
            *v = double(setupFlag(*recChar(s, *k)) - '0');
        else
            return false;
        return true;
    case K_INT:
    case K_INTW:
    case K_DIVIDE:
    case K_PORT:
        *v = double(k->get(works));
        return true;
    case K_FLOAT:
        if (!s)
            return false;
        *v = double(*recFloat(s, *k));
        return true;
    case K_WTMIN:
        *v = works->wtMinVal.load();
        return true;
    case K_WTMAX:
        *v = works->wtMaxVal.load();
        return true;
    default:
        return false;
    }
}

namespace {

std::mutex setupWriteMutex;

// Set while the settings file of this start existed but could not be read: a save would replace
// the user's settings, which may well be intact, with the defaults in memory.
std::atomic<bool> setupUnread{false};

} // namespace

void initSetup(Works* works) {
    InitGlobalVar(works);
    SetupRecord* s = works->setup;
    for (char* c :
         {&s->EnableKeyb,    &s->EnableSpi,     &s->EnableTouch,      &s->DelayedTouch,    &s->EnableRead,
          &s->EnableWrite,   &s->EnableCAT,     &s->EnableBix,        &s->EnableLinear,    &s->EnableTime,
          &s->EnableGPIO,    &s->WebSocket,     &s->EnableFFT,        &s->FFTsource,       &s->Enable1600,
          &s->NumAntenna,    &s->EnablePwrPeak, &s->TempMode,         &s->FreqSensIn,      &s->AttenuatorTune,
          &s->ViewTimeStr,   &s->ViewTemp,      &s->AutoTuneMaxCicli, &s->PowerUnits,      &s->SaveScreenIdx,
          &s->AutoTuneMode,  &s->Isteresi1,     &s->Isteresi2,        &s->EnableCatSerial, &s->EnableDebug,
          &s->EnableLOGTemp, &s->AutoTuneTipo,  &s->FANmode,          &s->ViewType,        &s->ViewTX,
          &s->WTenable,      &s->WTposition,    &s->WTscroll,         &s->LocalRemote})
        *c = '1';
    for (char* c :
         {&s->EnableSpi,      &s->EnableTouch,  &s->DelayedTouch,  &s->EnableRead,       &s->EnableWrite,
          &s->EnableCAT,      &s->EnableFFT,    &s->EnablePwrPeak, &s->TempMode,         &s->FreqSensIn,
          &s->AttenuatorTune, &s->ViewTimeStr,  &s->ViewTemp,      &s->AutoTuneMaxCicli, &s->PowerUnits,
          &s->AutoTuneMode,   &s->AutoTuneTipo, &s->FANmode,       &s->ViewType,         &s->ViewTX,
          &s->WTenable,       &s->WTscroll})
        *c = '0';
    s->Isteresi1 = s->Isteresi2 = '3';

#define SET_TEXT(f, v) snprintf(s->f, sizeof s->f, "%s", v)
    SET_TEXT(Pitch, "2500");
    SET_TEXT(Quality, "100");
    SET_TEXT(AudioIn, "hw:1");
    SET_TEXT(AudioOut, "hw:1");
    SET_TEXT(InChannels, "2");
    SET_TEXT(AudioCompress, "30000");
    SET_TEXT(Server, "127.0.0.1");
    SET_TEXT(CatPort, "/dev/TARQCAT");
    SET_TEXT(SerPort, "/dev/TARQSER");
    SET_TEXT(LinPort, "/dev/ttyAMA0");
    SET_TEXT(CatSerialPort, "/dev/TARQ817");
    SET_TEXT(FreqPeriodTime, "10");
    SET_TEXT(SWRescAutoTune, "0");
    SET_TEXT(MaxTemperature, "800");
    SET_TEXT(MaxTemperature2, "700");
    SET_TEXT(MaxTempAllowed, "750");
    SET_TEXT(MaxTempAllowed2, "850");
    SET_TEXT(PSpar1, "3");
    SET_TEXT(PSpar2, "150");
    SET_TEXT(PSpar3, "300");
    SET_TEXT(PSpar4, "100");
    SET_TEXT(OffsetPlot, "0");
    SET_TEXT(RefLevelPlot, "0");
    SET_TEXT(RefPosPlot, "10");
    SET_TEXT(PointDivPlot, "10");
    SET_TEXT(TUNEenabled, "0");
    SET_TEXT(TUNEpttout, "1");
    SET_TEXT(NumBanco, "1");
    SET_TEXT(GMpar1, "2");
    SET_TEXT(GMpar2, "100");
    SET_TEXT(Peak_media, "2");
    SET_TEXT(Peak_ValDec, "10");
    SET_TEXT(Peak_TimeDec, "1");
    SET_TEXT(Peak_Time, "3000");
    SET_TEXT(MAXbank, "20");
    SET_TEXT(BTN_longpress_Time, "5");
    SET_TEXT(AudioBuffers, "10");
    SET_TEXT(CPUTempVentola, "75");
    SET_TEXT(CPUPercVentola, "70");
#undef SET_TEXT
    s->ChunkTime = 10.0f;
    s->BufferingTime = 100.0f;
    s->WTminVal = -140.0f;
    s->WTmaxVal = -40.0f;
}

namespace {

// A save writes ChunkTime before BufferingTime, so the next start divides by the ChunkTime this
// file ends with: the buffering kept is whole chunks of that one, and the file reads back the same.
void verifyBuffering(Works* w) {
    const SetupKey* k = findKey("BufferingTime");
    double v = w->setup->BufferingTime;
    char text[48];
    snprintf(text, sizeof text, "%f", v);
    if (inRange(w, *k, text, v))
        w->setup->BufferingTime = float(v);
    // Without a BufferingTime line the count of the context record's defaults stays, which is one
    // more than the ring holds.
    w->bufferChunks = std::clamp(w->bufferChunks.load(), int32_t(1), int32_t(kMaxBufferChunks));
}

} // namespace

void readSetup(Works* works) {
    initSetup(works);
    FILE* f = platFopen(kSetupPath, "r");
    setupUnread = !f && errno != ENOENT;
    if (!f && errno != ENOENT) {
        // The file is there but cannot be read (permissions, a damaged card): the defaults run
        // this start, and the user's file stays as it is for the next one.
        platLog(PLAT_LOG_ERR, "can't open %s: %s", kSetupPath, strerror(errno));
        VerifyTemperature(works);
        logSettings(works);
        return;
    }
    if (!f) {
        platErr("Init Setup! ");
        // A new file must not open the remote server to anyone: it gets a passphrase of its own.
        // An empty one, when the random source cannot be read, admits nobody rather than everybody.
        if (!RandomPassphrase(works->passphrase, sizeof works->passphrase))
            works->passphrase[0] = 0;
        writeSetup(works);
        platLog(PLAT_LOG_ERR, "can't open %s", kSetupPath);
        return;
    }
    char buf[100];
    while (fgets(buf, sizeof buf, f)) {
        stripLineEnd(buf);
        applyLine(works, buf);
    }
    if (ferror(f)) {
        platLog(PLAT_LOG_ERR, "can't read %s: %s", kSetupPath, strerror(errno));
        setupUnread = true;
    }
    verifyBuffering(works);
    // The two keys may come in any order, so the bank is checked against the count at the end.
    if (works->bankIdx.load() >= works->maxBank.load()) {
        platLog(PLAT_LOG_ERR, "setup.txt NumBanco: -%d- is not a bank of MAXbank %d, the default stays",
                int(works->bankIdx.load()), int(works->maxBank.load()));
        works->bankIdx = 0;
    }
    VerifyTemperature(works);
    fclose(f);
    logSettings(works);
}

void writeSetup(Works* works) {
    // Two threads saving at once would interleave the refresh of the shared record.
    std::lock_guard<std::mutex> lk(setupWriteMutex);
    if (setupUnread) {
        platLog(PLAT_LOG_ERR, "%s could not be read at start; it is not saved over", kSetupPath);
        return;
    }
    refreshRecord(works);
    std::string text = formatFile(works);
    writeSetFileAtomic(kSetupPath, text.data(), text.size());
}

void VerifyTemperature(Works* works) {
    const float lowest = float(kSetPointLo / 10.0);
    float t = works->maxTemperature;
    if (t < lowest)
        t = lowest;
    if (t > float(works->maxTempAllowed))
        t = float(works->maxTempAllowed);
    works->maxTemperature = t;
    float t2 = works->maxTemperature2;
    if (t2 < lowest)
        t2 = lowest;
    if (t2 > float(works->maxTempAllowed2))
        t2 = float(works->maxTempAllowed2);
    works->maxTemperature2 = t2;
}

std::string shownValue(const char* text, size_t len) {
    std::string out;
    for (size_t i = 0; i < len && text[i] && out.size() < 64; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}
