// The settings file /opt/set/setup.txt (its text record, SetupRecord, is one of the shared records);
// the write window of /opt/set is settings/setfiles.h.
#pragma once

#include "core/records.h"

#include <atomic>
#include <cstddef>
#include <string>

struct Works;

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
// The bounds of a key's value, in the units of the file (tenths of a second for
// BTN_longpress_Time, the digit of a one-character key ...). The settings reader, the menu editor
// and the remote commands all keep to them.
struct SetupBounds {
    double lo = 0, hi = 0;
    bool clamps = false;   // outside: pulled to the nearer bound; otherwise refused
    bool zeroOff = false;  // 0 is taken as well: it switches the use off
    bool perChunk = false; // lo..hi count chunks of the ChunkTime held, not the key's own unit
};
// False for a key held only as text (its field width bounds it) and for a name that is no key.
bool SetupKeyBounds(const char* key, SetupBounds* out);

enum SetupKept { SETUP_KEPT, SETUP_CLAMPED, SETUP_REFUSED };
// Brings *v, in the units of the key, within the key's bounds: kept, pulled to a bound (*v
// changed) or refused (*v unchanged, the value must not be taken).
SetupKept SetupKeepInBounds(const Works* works, const char* key, double* v);
// The same for a value from outside the settings file (`source` names it in the log, as
// "remote TARQFD"), which came as `text`: a value clamped or refused is logged. False: refused.
bool SetupTakeValue(const Works* works, const char* source, const char* key, const char* text, double* v);
// The number a key holds in effect, in the units of the file; false for a key held as text.
bool SetupKeyValue(const Works* works, const char* key, double* v);
// Clamps the two temperature set points into 20 .. their allowed maximum.
void VerifyTemperature(Works* works);

// A value read from a settings or table file as a log line shows it: control characters and
// bytes outside ASCII as \xNN, at most 64 characters, so a damaged line cannot break the log.
std::string shownValue(const char* text, size_t len);

