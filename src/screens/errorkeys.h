// The error keys above the key bar and the recovery that the error key, the remote reset command
// and the amplifier's answers run on the error list.
#pragma once

struct Works;

// The error keys above the key bar, newest to the left; nothing on a full-screen page.
void DrawError(Works* works);
// One error key in the slot x0 .. x1 for the listed code at position `index`.
void DrawTastoErrore(Works* works, int x0, int x1, int index);

// The error key (and the remote reset command): 1 when the press was used for the errors, 0
// when the key is to do its own action.
int GPIO_Errori(Works* works);
// The recovery on the error key while a protection reset, temporary warnings or errors wait.
void GestErrore(Works* works);
// Restarts the remote-mode threads that ended on an error.
void GestErroreRemote(Works* works);
// Second half of the protection reset, on the amplifier's first status answer after it.
void GestErroreSerial(Works* works);
// With codes listed: the protection reset commands, then every code but the port error goes.
void VerificaEsistonoErrori(Works* works);
// Queues the amplifier commands that reset its protection and restore the attenuator state.
void ResetBiasCmd(Works* works);
// Clears the tune warnings off the display and marks the display cleared.
void ClearDisplayError(Works* works);

// The recovery restarts threads whose starters belong to start-up, above the screens; start-up
// hands them over here. A missing starter leaves its thread stopped and its setting as it is.
struct RemoteThreadStarters {
    void (*audioWrite)(Works*);
    void (*audioRead)(Works*);
    void (*catBridge)(Works*);
    void (*spectrum)(Works*);
};
void SetRemoteThreadStarters(const RemoteThreadStarters& starters);

// Hands the recovery steps that the amplifier link and the remote commands start down to the
// error list; start-up calls it before those threads run.
void RegisterErrorRecovery();
