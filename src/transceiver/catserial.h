// The follower of an FT-817-type transceiver: polls its frequency and mode over a CAT serial line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct Works;

// 1 = answer complete, 2 = waiting for answer bytes, 3 = send a request.
extern std::atomic<int> catProcessStatus;
// Opcode of the request in flight (3), 0 when none.
extern std::atomic<int> lastCommandSent;
// Milliseconds without a whole answer since the last request went out.
extern std::atomic<int> counterimeoutCAT;

// Thread body; runs while EnableCatSerial is "1". A port that cannot be opened, or that goes away
// (unplugged, hung up), is shown on the screen and opened again about once a second.
void* CatSerial(void* works);
// Writes all bytes, then restarts the silence count. Returns the bytes written, or -1 when the
// port keeps refusing them (a hard error, or no progress for about 100 ms).
int writeSerialCatPort(int fd, const uint8_t* data, int length, Works* works);
// Decodes one 5-byte answer to the read-frequency-and-mode request; a frequency outside every
// band (0 Hz) is refused.
void DecodeCatSerialCmd(Works* works, const uint8_t* answer, int count);
// Nonzero when the byte is not valid packed BCD.
int VerifyByteFreq(uint8_t byte);
