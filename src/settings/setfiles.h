// What every settings file under /opt/set shares: the write window, the safe save, the line end
// of a read line and the names of the bank files.
#pragma once

#include <cstddef>

constexpr int kBankCount = 20;
// Files of a bank: which 0..2 the tune memory of antenna 1..3, 3 the antenna file. The path is
// built from the two numbers alone; false (and an empty text) when either is out of range.
bool bankFilePath(int bank, int which, char* out, size_t size);

// Drops every trailing line feed and carriage return from a line fgets returned.
void stripLineEnd(char* line);

// The write window of /opt/set: remount read-write, then back read-only. 0 on success. Writers
// share one window: only the first one in remounts read-write and only the last one out
// read-only, so every mountSetRW that succeeded needs its mountSetRO.
int mountSetRW();
int mountSetRO();

// Writes a whole file under /opt/set so that power loss leaves either the old or the new file:
// the text goes to a temporary file in the same directory, is flushed to disk and renamed over
// the old one, all inside the write window. Saves of one file take turns, each through a
// temporary file of its own. Returns 0 on success; failures are logged.
int writeSetFileAtomic(const char* sysPath, const char* data, size_t len);
// Start-up: removes the temporary files of saves of settings files under /opt/set that did not
// finish (a power cut), inside the write window; nothing else, and no remount when there are none.
void RemoveStaleSaveFiles();
