// The serial link to the amplifier's microcontroller: one command, one answer, each framed by
// two hexadecimal CRC-8 digits before the text and ended by ';'. Any thread asks for a command
// by queuing its number; the link thread builds the text from the current values of `works`
// when it sends it, and polls the amplifier's status when nothing else is pending.
#pragma once

#include <atomic>
#include <cstdint>

struct Works;

// Milliseconds without a complete answer since the last send.
extern std::atomic<int> counterrortimeout;
// Input found waiting on the port when a command was about to go out (stale answers, noise),
// thrown away so that it cannot pass for the answer: how often, and how many bytes in all.
extern std::atomic<int> linearStaleDrops;
extern std::atomic<int> linearStaleBytes;

// CRC-8 of the Dallas/Maxim 1-Wire bus (reflected polynomial 0x8C, initial value 0).
uint8_t Sys_Crc8Calculation(const char* data, int length);
// Sends one frame: the CRC as two lower-case digits, then the text. Returns the result of the
// last write (negative when the port did not take the frame).
int writeLinearPort(int fd, const char* text, int length, Works* works);
// Opens and configures the port of the LinPort setting; the descriptor (or -1) goes to linFD.
int OpenLinear(Works* works);

// Sends the attenuator step `value` (0-3) as command number `command`.
void SetAttenuatorCMD(Works* works, int value, int command);
// Builds and sends one command of the table and moves the link to the state that follows it.
void SendLinearCmd(Works* works, int command);

// Reads bytes as if they came from the port in one stream: assembles the frames, checks their
// CRC and decodes every good one, as the link thread does between its sends. Returns the number
// of frames decoded.
int linearReceiveBytes(Works* works, const char* bytes, int length);
// The link thread; runs until runFlag is cleared or EnableLinear is no longer '1'.
void* Linear(void* works);
