// The network address of the unit, kept in the system's interface file, and the LAN status
// (status line text, newer software available) read from the system image's status command.
#pragma once

#include <cstdint>
#include <cstdio>

struct Works;

extern char IP[32], NetMask[32], Gateway[32], DNS[32], MAC[32];
extern uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
extern uint8_t Gateway_none, DNS_none;

// Reads /opt/set/interfaces into the address texts and parts; 0, or -1 when it cannot be opened.
int ReadLanParam();
// The same over an open interface file.
void ParseLanParam(FILE* in);
// Rewrites the address lines of the interface file and restarts the network; the exit status of
// the restart, or -1.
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
