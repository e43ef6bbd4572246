/*
 * Keeps the active error codes in Works as a duplicate-free list, oldest first, beside a table
 * that gives each code its flags and two caption lines. Raising a code appends it and may set
 * pending bits in errorFlags; deletes and sweeps close the gap but leave those bits alone. The
 * list functions take errorMutex once and work through the Locked helpers, which expect it held.
 * AddErrore takes its flags from the table, so InitErrorTable has to come first. The port message
 * slot works without the mutex, by atomic exchange on portErrorThread.
 */
#include "errors/errors.h"

#include "core/records.h"
#include "core/works.h"
#include "platform/platform.h"

#include <cstdio>
#include <mutex>

namespace {

// Not recursive: code that runs under it, the sweep's pick included, must use the Locked helpers
// and never the public functions, which would lock it again.
std::mutex errorMutex;

ErrorRecovery recoverySteps{};
// Separate from errorMutex, and held only while the struct is copied, so a caller runs the steps
// from its own copy with no lock held and they are free to change the list.
std::mutex recoveryMutex;

bool validCode(int code) {
    return code >= 0 && code < kErrorCodes;
}

// The port error shows a device that stays missing until the program restarts: no recovery
// clears it, so it neither takes the error key nor asks for the reset caption.
bool permanentCode(int code) {
    return code == ERR_PORT_OPEN;
}

int findLocked(Works* w, int code) {
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++)
        if (w->errorList[i].load() == code)
            return i;
    return -1;
}

// Needs errorMutex held and pos below the count. Later codes move down one place, which keeps the
// oldest first: removing position 0 from 4, 12, 3 leaves 12, 3 and a count of 2. The freed entry
// becomes 0, which is also a real code, so only the count tells what is listed.
void removeAtLocked(Works* w, int pos) {
    int n = w->errorCount.load();
    int code = w->errorList[pos].load();
    for (int i = pos; i + 1 < n; i++)
        w->errorList[i].store(w->errorList[i + 1].load());
    w->errorList[n - 1].store(0);
    w->errorCount.store(n - 1);
    platErr("Del ERROR: N: %i err:%i\n", n - 1, code);
}

void deleteLocked(Works* w, int code) {
    // The port error shows a device that stays missing until the program restarts.
    if (code == ERR_PORT_OPEN)
        return;
    int pos = findLocked(w, code);
    if (pos >= 0)
        removeAtLocked(w, pos);
}

// Removes every listed code that `pick` selects, with the sweep's own log line per removal.
template <typename Pick> void sweepLocked(Works* w, Pick pick) {
    // The index advances only past a kept code, because a removal moves the next one into the same
    // place. With 4, 25, 12 and a pick that takes everything, 4 goes at index 0, 25 stays, then 12
    // goes at index 1.
    int i = 0;
    while (i < w->errorCount.load()) {
        int code = w->errorList[i].load();
        if (code != ERR_PORT_OPEN && pick(code)) {
            platErr("Del temp err: %i (%i , %i)\n", code, i, w->errorCount.load());
            removeAtLocked(w, i);
        } else {
            i++;
        }
    }
}

// Captions too long for their field are cut, and a percent sign in the text is printed as it is.
void setDesc(ErrorDesc& d, unsigned flags, const char* line1, const char* line2) {
    d.flags = uint8_t(flags);
    snprintf(d.line1, sizeof d.line1, "%s", line1);
    snprintf(d.line2, sizeof d.line2, "%s", line2);
}

} // namespace

// The two was-high codes, 0 and 21, do not count here, so VerifyError reports them.
bool temperatureCode(int code) {
    return code == ERR_TEMP1_HIGH || code == ERR_TEMP2_HIGH || code == ERR_TEMP1_WARN ||
           code == ERR_TEMP2_WARN;
}

// Running this again also undoes captions set by SetErrorCaption2.
void InitErrorTable(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    ErrorDesc* t = w->errorTable;
    setDesc(t[ERR_TEMP1_WAS_HIGH], 2, "1-High", "temperature");
    setDesc(t[ERR_HI_SWR], 3, "HI SWR", "error");
    setDesc(t[ERR_TEMP1_HIGH], 1, "1-High", "temperature");
    setDesc(t[ERR_PWR_IN], 3, "PWR IN", "error");
    setDesc(t[ERR_COMM], 4, "Comm", "warn ");
    setDesc(t[ERR_REMOTE_USB], 4, "Remote warn", "Usb");
    setDesc(t[ERR_AUDIO_NOT_FOUND], 4, "Audio", "not found");
    setDesc(t[ERR_BIX_MODE], 4, "BIX mode", "not activated");
    setDesc(t[ERR_BIX_EXTIO], 4, "BIX EXTIO", "warning");
    setDesc(t[ERR_AUDIO_READ], 0, "Audio read", "warning");
    setDesc(t[ERR_AUDIO_WRITE], 0, "Audio write", "warning");
    setDesc(t[ERR_WEB_SOCKET], 0, "Web socket", "warning");
    setDesc(t[ERR_TUNE_TIMEOUT], 4, "Auto Tune", "timeout");
    setDesc(t[ERR_TUNE_SWR], 4, "Auto Tune", "SWR warning");
    setDesc(t[ERR_TUNE_BIX_ABORT], 4, "Auto Tune", "BIX aborts");
    setDesc(t[ERR_AMP_FAULT], 3, "Error", "---");
    setDesc(t[ERR_MICRO_RESET], 4, "Micro Reset", "warning");
    setDesc(t[ERR_CMD_NOT_AVAILABLE], 4, "CMD not", "available");
    setDesc(t[ERR_TUNE_MAX_SWR], 4, "Auto Tune", "Max SWR");
    // 6 combines ERRF_PROTECTION and ERRF_TEMPORARY, so raising this code sets both pending bits.
    setDesc(t[ERR_BAND_STDBY], 6, "Band warn", "StdBy");
    setDesc(t[ERR_REMOTE_CAT], 4, "Remote warn", "Cat");
    setDesc(t[ERR_TEMP2_WAS_HIGH], 2, "2-High", "temperature");
    setDesc(t[ERR_TEMP2_HIGH], 1, "2-High", "temperature");
    setDesc(t[ERR_TEMP1_WARN], 2, "2-Warning", "temperature");
    setDesc(t[ERR_TEMP2_WARN], 2, "2-Warning", "temperature");
    setDesc(t[ERR_PORT_OPEN], 1, "Error Open", w->setup ? w->setup->SerPort : "");
    setDesc(t[ERR_SOCKET_CLOSE], 1, "Error", "Soket Close");
    setDesc(t[ERR_TUNE_LOW_PWR], 2, "Auto Tune", "Low Pwr");
}

void AddErrore(Works* w, int code) {
    if (!validCode(code))
        return;
    std::lock_guard<std::mutex> lk(errorMutex);
    // A code raised while muted is dropped, not kept for later.
    if (w->errorMute.load() & 0x01)
        return;
    // Refusing duplicates also bounds the list: with 28 valid codes, a new one finds at most 27
    // listed, so index n stays within kErrorCodes entries.
    if (findLocked(w, code) >= 0)
        return;
    int n = w->errorCount.load();
    // The code is stored before the count that makes it part of the list.
    w->errorList[n].store(code);
    w->errorCount.store(n + 1);
    platErr("Add: N: %i err:%i\n", n + 1, code);
    unsigned flags = w->errorTable[code].flags;
    if ((flags & ERRF_PROTECTION) && !(w->errorFlags.load() & ERRSTATE_PROTECTION_PENDING)) {
        // fetch_or returns the earlier value, so the bit is added again for the log: 0x04 before
        // gives 0x05.
        unsigned now = w->errorFlags.fetch_or(ERRSTATE_PROTECTION_PENDING) | ERRSTATE_PROTECTION_PENDING;
        platErr(" -->set protezione 0x%x\n", now);
    }
    if ((flags & ERRF_TEMPORARY) && !(w->errorFlags.load() & ERRSTATE_TEMPORARY_PENDING)) {
        unsigned now = w->errorFlags.fetch_or(ERRSTATE_TEMPORARY_PENDING) | ERRSTATE_TEMPORARY_PENDING;
        platErr(" -->tasto reset errore 0x%x\n", now);
    }
}

void DeleteErrore(Works* w, int code) {
    if (!validCode(code))
        return;
    std::lock_guard<std::mutex> lk(errorMutex);
    deleteLocked(w, code);
}

int ExistError(Works* w, int code) {
    std::lock_guard<std::mutex> lk(errorMutex);
    return findLocked(w, code) >= 0 ? 1 : 0;
}

int ExistAnError(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    // Empty gives -1 because 0 is itself a code.
    return w->errorCount.load() > 0 ? w->errorList[0].load() : -1;
}

int VerifyError(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++) {
        const int code = w->errorList[i].load();
        if (!temperatureCode(code) && !permanentCode(code))
            return 1;
    }
    return 0;
}

int FirstRecoverableError(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++) {
        const int code = w->errorList[i].load();
        if (!permanentCode(code))
            return code;
    }
    return -1;
}

void VerifyWarningTemporanei(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    sweepLocked(w, [w](int code) { return (w->errorTable[code].flags & ERRF_TEMPORARY) != 0; });
}

void VerifyWarningTemporaneiDopoResetBias(Works* w) {
    std::lock_guard<std::mutex> lk(errorMutex);
    sweepLocked(w, [](int) { return true; });
}

void SetErrorCaption2(Works* w, int code, const char* text) {
    if (!validCode(code))
        return;
    std::lock_guard<std::mutex> lk(errorMutex);
    // The new text outlasts the code's removal from the list and shows again the next time it is
    // raised.
    snprintf(w->errorTable[code].line2, sizeof w->errorTable[code].line2, "%s", text);
}

int CopyErrorList(Works* w, int out[kErrorCodes]) {
    std::lock_guard<std::mutex> lk(errorMutex);
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++)
        out[i] = w->errorList[i].load();
    return n;
}

int CopyErrorDescs(Works* w, ErrorDesc* out) {
    std::lock_guard<std::mutex> lk(errorMutex);
    int n = w->errorCount.load();
    for (int i = 0; i < n; i++) {
        int code = w->errorList[i].load();
        // A code outside the table yields a blank descriptor rather than being skipped, so out[i]
        // still matches list position i.
        out[i] = validCode(code) ? w->errorTable[code] : ErrorDesc{};
    }
    return n;
}

void showPortError(Works* w, int32_t thread, const char* text) {
    // Claimed with a value the refresh neither draws nor resets.
    int32_t free = 0;
    // Only one thread can move the slot from 0 to -2; the others return before touching the text.
    if (!w->portErrorThread.compare_exchange_strong(free, -2))
        return;
    snprintf(w->portErrorText, sizeof w->portErrorText, "%s", text);
    // Stored last, since publishing the number is what lets the text be read.
    w->portErrorThread = thread;
}

void clearPortError(Works* w, int32_t thread) {
    // Does nothing unless the slot still holds this thread's number, so another thread's message
    // survives. While the slot reads -1, showPortError cannot claim it, as it starts only from 0.
    w->portErrorThread.compare_exchange_strong(thread, -1);
}

void SetErrorRecovery(const ErrorRecovery& recovery) {
    std::lock_guard<std::mutex> lk(recoveryMutex);
    recoverySteps = recovery;
}

ErrorRecovery GetErrorRecovery() {
    std::lock_guard<std::mutex> lk(recoveryMutex);
    return recoverySteps;
}
