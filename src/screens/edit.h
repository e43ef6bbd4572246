// Editing the settings from the menu editor, and the actions the keys start directly: the band
// table cell editor, the interface change and the factory default (the bank change is the
// banks' own, settings/banks.h).
#pragma once

#include <cstdint>

struct Works;

// Key codes of ModifyParameter.
enum EditKey { EDIT_ENTER = 0, EDIT_MINUS = 1, EDIT_PLUS = 2, EDIT_LEFT = 3, EDIT_RIGHT = 4 };

// Applies a key to the menu entry menuIdx; returns 1 when the key may repeat while held.
// `held`: the call is a long press or a repeat of a key that is still down. Where the entry lets
// the key repeat, its release brings one more call that is not held, and the save waits for it.
int ModifyParameter(Works* works, int key, bool held = false);
// One step of the band-table cell (antRow, antCol) in memory: down 1 for "-", 0 for "+".
void ModifytabAntenna(Works* works, int down);
// Next interface mode, applied and recorded in the bank's table.
void ChangeInterfaceBanco(Works* works);
// Starts and stops the transceiver links the interface mode ModeWorkIdx needs.
void SetModeWorkIDX(Works* works);
// Starts the EXT IO serial link when its run flag is "0" (the flag goes to "1").
void StartExtIoLink(Works* works);
// Factory default: every bank's tables deleted, all defaults, a new remote passphrase.
void InitVar_Default(Works* works);

// Editing starts and stops threads and asks the system for devices through routines of start-up,
// above this subsystem; start-up hands them over here. A missing routine leaves its thread as it
// is (and, for the remote checks, counts the devices as missing).
struct EditStarters {
    void (*startSocket)(Works*);       // the remote server
    void (*startCommRemote)(Works*);   // the remote threads
    void (*exitRemote)(Works*);        // stops the remote threads
    void (*startExtIo)(Works*);        // the EXT IO serial link
    void (*startCatSerial)(Works*);    // the CAT follower
    int (*audioDevices)(Works*);       // USB audio interfaces found
    int (*findRemoteSettings)(Works*); // 0 when the transceiver, its CAT port and audio answer
    void (*sleepMs)(int);              // the waits of the update and default flows
};
void SetEditStarters(const EditStarters& starters);
