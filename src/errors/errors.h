// The list of active errors and warnings, and the descriptor of every error code.
//
// Codes are added and removed from many threads (amplifier link, transceiver links, audio, keys,
// remote commands) while the refresh loop reads the list to draw it, so every operation on the
// list takes one lock for its whole duration.
#pragma once

#include <cstdint>

struct ErrorDesc;
struct Works;

enum ErrorCode {
    ERR_TEMP1_WAS_HIGH = 0,
    ERR_HI_SWR = 1,
    ERR_TEMP1_HIGH = 2,
    ERR_PWR_IN = 3,
    ERR_COMM = 4,
    ERR_REMOTE_USB = 5,
    ERR_AUDIO_NOT_FOUND = 6,
    ERR_BIX_MODE = 7,
    ERR_BIX_EXTIO = 8,
    ERR_AUDIO_READ = 9,
    ERR_AUDIO_WRITE = 10,
    ERR_WEB_SOCKET = 11,
    ERR_TUNE_TIMEOUT = 12,
    ERR_TUNE_SWR = 13,
    ERR_TUNE_BIX_ABORT = 14,
    ERR_AMP_FAULT = 15,
    ERR_MICRO_RESET = 16,
    ERR_CMD_NOT_AVAILABLE = 17,
    ERR_TUNE_MAX_SWR = 18,
    ERR_BAND_STDBY = 19,
    ERR_REMOTE_CAT = 20,
    ERR_TEMP2_WAS_HIGH = 21,
    ERR_TEMP2_HIGH = 22,
    ERR_TEMP1_WARN = 23,
    ERR_TEMP2_WARN = 24,
    ERR_PORT_OPEN = 25,
    ERR_SOCKET_CLOSE = 26,
    ERR_TUNE_LOW_PWR = 27,
};

constexpr int kErrorCodes = 28;

// Descriptor flags.
constexpr unsigned ERRF_ALARM_COLOUR = 0x01; // key drawn in the alarm colour
constexpr unsigned ERRF_PROTECTION = 0x02;   // raising sets errorFlags 0x01
constexpr unsigned ERRF_TEMPORARY = 0x04;    // raising sets errorFlags 0x04; the recovery removes it

// errorFlags bits.
constexpr unsigned ERRSTATE_PROTECTION_PENDING = 0x01;
constexpr unsigned ERRSTATE_DISPLAY_CLEARED = 0x02;
constexpr unsigned ERRSTATE_TEMPORARY_PENDING = 0x04;

// Fills works->errorTable with the flags and captions of the 28 codes. The caption of
// ERR_PORT_OPEN takes the SerPort setting as it stands now.
void InitErrorTable(Works* works);

void AddErrore(Works* works, int code);
void DeleteErrore(Works* works, int code);
// 1 if the code is listed, else 0.
int ExistError(Works* works, int code);
// The oldest listed code, or -1 when the list is empty.
int ExistAnError(Works* works);
// The temperature alarm and warnings: they go when the temperature does, not by the error key.
bool temperatureCode(int code);
// 1 if a code other than the temperature alarm and warnings (2, 22, 23, 24) and the port error
// (25, which nothing clears) is listed.
int VerifyError(Works* works);
// The oldest listed code that a recovery can clear (any but ERR_PORT_OPEN), or -1.
int FirstRecoverableError(Works* works);
// Removes every listed temporary code.
void VerifyWarningTemporanei(Works* works);
// Removes every listed code except ERR_PORT_OPEN.
void VerifyWarningTemporaneiDopoResetBias(Works* works);

// Replaces the second caption line of a code (fault name, failed command letters).
void SetErrorCaption2(Works* works, int code, const char* text);
// Consistent copy of the list for drawing; returns the number of codes copied into out.
int CopyErrorList(Works* works, int out[kErrorCodes]);
// Consistent copy of the listed codes' descriptors, oldest first, so that a drawing never mixes
// two states of the list; out holds kErrorCodes entries. Returns the number copied.
int CopyErrorDescs(Works* works, ErrorDesc* out);

// The screen's one line for a thread that has no port (portErrorThread and portErrorText). The
// text is written only while the slot is free and claimed: the refresh reads it only once the
// thread's number is published, so the two never meet. A slot held by another thread keeps its
// text. `thread` is the portErrorThread number (1 amplifier link, 2 CAT serial, ...).
void showPortError(Works* works, int32_t thread, const char* text);
// The thread's port is back: its line goes, and the screen is drawn afresh (-1).
void clearPortError(Works* works, int32_t thread);

// The amplifier's status answer and the remote reset command start steps of the recovery, which
// sits above them with the error keys; the error keys hand the steps over at start-up. A step
// nobody handed over is skipped: the list stays as it is.
struct ErrorRecovery {
    void (*GestErroreSerial)(Works*);
    int (*GPIO_Errori)(Works*);
};
void SetErrorRecovery(const ErrorRecovery& recovery);
// The steps as last handed over (null where none was).
ErrorRecovery GetErrorRecovery();
