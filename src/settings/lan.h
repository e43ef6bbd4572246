// The network address of the unit, kept in the system's interface file, and the LAN status
// (status line text, newer software available) read from the system image's status command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct Works;

extern char IP[32], NetMask[32], Gateway[32], DNS[32], MAC[32];
extern uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
extern uint8_t Gateway_none, DNS_none;

// Reads /opt/set/interfaces into the address texts and parts; 0, or -1 when it cannot be opened.
int ReadLanParam();
// The same over an open interface file, read whole.
void ParseLanParam(FILE* in);
// The interface file's text with the lines the four values were read from (the last line of each
// keyword) carrying the current values; every other byte, line ends included, as it was, and a
// line whose value already stands for the current one untouched. False, with out empty, when
// the text has no address line, so there is no stanza for the addresses to go into.
bool RewriteLanText(const std::string& in, std::string& out);
// What SaveLanParam returns when the file has no address line: nothing written, no restart.
constexpr int LAN_SAVE_NO_ADDRESS = -2;
// Rewrites the address lines of the interface file and restarts the network; the exit status of
// the restart, -1 when the file cannot be read or written, or LAN_SAVE_NO_ADDRESS.
int SaveLanParam(Works* works);
void SplitAddr(const char* text, uint8_t parts[4]);
void SplitAddrInv(char* text, const uint8_t parts[4]);
// One step of an address editor; returns the new cursor.
int ModifyIP(int action, int cursor, uint8_t parts[4]);

// Starts the short-lived LAN status thread (handle thDebug), joining the one before.
void StartThreadLANinfo(Works* works);
void* LANInfoThread(void* works);
void ReadLANconnection(Works* works);
// Reads the status command's output into lanText, swUpdateAvailable and the firmware it needs.
void ParseLanStatus(Works* works, FILE* out);
// Joins the last LAN status thread, at close.
void JoinLANinfo();
