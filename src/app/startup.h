// Start-up and shutdown of the program: the thread starters, the start-up countdown, the
// power-controller mailbox and the remote-mode start and stop.
#pragma once

// The mailbox flag tinyMailboxServed lives with the key thread that serves it.
#include "input/gpio.h"

#include <pthread.h>

struct Works;

extern int waitBIX;
extern pthread_t thrGPIO, thrLin, thInit, thAggFw, thrKey, thrWsock, thrSer, thrLeggi, thrScrivi,
    thrCat, thrFFT, thrCatSer, thrTime, thrCW;


void sighandler(int signal);
// Installs sighandler for the stray signals; SIGINT, SIGTERM, SIGCHLD, SIGIO and the synchronous
// fault signals keep their default action.
void installSignalHandlers();

void StartThreadLinear(Works* works);
void StartThreadSoket(Works* works);
void StartThreadBIX(Works* works);
void StartThreadAudioWrite(Works* works);
void StartThreadAudioRead(Works* works);
void StartThreadCW(Works* works);
void StartThreadCAT(Works* works);
void StartBixReadFFT(Works* works);
void StartThreadCATserial(Works* works);
// Creates the key thread with the priority it asks for (step of start-up).
void StartThreadGPIO(Works* works);
void StartThreadAggFW(Works* works);
// Starts the start-up countdown thread (handle thInit).
void StartLoadThread(Works* works);
void StartThreadKeyb(Works* works);
void StartThreadTimer(Works* works);

// Puts the power controller in local or remote mode as the settings ask; in remote mode also
// starts the remote threads.
void StartLocalOrRemote(Works* works);
void StartThreadCommRemote(Works* works);
void ExitThreadRemote(Works* works);
// Hands a command byte to the power controller through the key thread's mailbox.
void CmandoTinyconAttesaStato(Works* works, int code);
// Number of USB audio interfaces of the kind the remote mode needs.
int Get_AudioBIX(Works* works);
// The start-up countdown thread.
void* LoadThread(void* works);

// Joins every thread that was started, in closing order, with the closing log lines.
void JoinAllThreads();
// True when the thread behind the handle was created.
bool threadStarted(const pthread_t& handle);
