// The EXT IO link with a BIX-family transceiver: its parameter blocks and spectrum lines in, the
// amplifier's few requests out.
#pragma once

#include "core/records.h"

#include <cstdint>

static_assert(sizeof(ExtIoParams) == 208, "the parameter record is 208 bytes");

struct Works;

// Largest payload taken; longer lengths are cut to it.
constexpr int kExtIoMaxPayload = 1999;
constexpr int kExtIoLineBins = 1024;

// Copies the shared record for a reader. The lock is only tried (10 times, 1 ms apart); when it
// stays busy the copy is left as it was.
void getParameters(ExtIoParams* copy, Works* works);

// The bytes of one block come back to back; the longest the transceiver streams (a spectrum line,
// 1030 bytes) takes about 90 ms at 115200 baud. A block whose bytes stop for longer lost the rest.
constexpr int kExtIoBlockGapMs = 90;

// What a read of a block's bytes ended with, when not with the block.
constexpr int kExtIoStopped = -1; // EnableBix or the run flag cleared
constexpr int kExtIoCut = -2;     // no byte for longer than kExtIoBlockGapMs
constexpr int kExtIoGone = -3;    // the port hung up or went away

// Thread body; runs while EnableBix is "1". A port that cannot be opened (ERR_PORT_OPEN), or that
// goes away (ERR_BIX_EXTIO while it is gone), is opened again about once a second.
void* Serial(void* works);
// Reads exactly n bytes from serFD. Returns n, or kExtIoStopped, kExtIoCut or kExtIoGone.
int readSerialPort(Works* works, uint8_t* buffer, int n);
// Writes all n bytes; returns n, or -1 when the port keeps refusing them.
int writeSerialPort(int fd, const void* data, int n, Works* works);
// Reads the kind byte and the four length digits of a block. `kind` gets the kind byte and
// `lengthDigits` (5 bytes) the digits as hexadecimal text, most significant first. Returns the
// payload length (at most kExtIoMaxPayload), -1 when the digits are no length or the link was
// stopped meanwhile, or what readSerialPort ended with.
int decodeCmdParameters(Works* works, char* lengthDigits, uint8_t* kind);
// Payload length from the four digits as they arrive (least significant first, 0x30 + value).
int extIoLength(const uint8_t digits[4], char* hexText);
// Stores the middle 854 bins of a spectrum line for the local display.
void storeFFT(Works* works, int n, const uint8_t* payload);
// Decodes a parameter block into the shared record.
void storeParameters(Works* works, int n, const uint8_t* payload);
// The decoding itself, on a record the caller holds; `first` zeroes it beforehand. A block whose
// frequency no band can hold changes nothing. Also restarts the audio playback ring of `works`
// when the block says the audio is off.
void decodeParameters(ExtIoParams* p, bool first, int n, const uint8_t* payload, Works* works);
// The spectrum line for the remote client: the 1024 bins rotated to start at the bin of the
// transceiver's mode offset and shift. Returns the bytes to send (n - 170, 0 when none).
int remoteSpectrumLine(const ExtIoParams* p, const uint8_t* payload, int n, uint8_t* out);
// Index of the first bin of the remote line (0 .. 1023 rotates, 1024 or more does not).
int remoteLineStart(const ExtIoParams* p);
