// Remote commands: the text of an "ST" message from the client, run with the functions the
// front panel uses.
#pragma once

struct Works;

// Runs the command in works->remoteCmd.
void dispStat(Works* works);

// How long "TARQRB" waits for the power controller's mailbox before it reboots without it.
constexpr int kRebootMailboxWaitMs = 3000;
