// Services between the program and the system image it runs in: the update marker clean-up, the
// software-update scripts, the board temperatures and the clock text of the status line.
#pragma once

#include <cstdio>

struct Works;

// Runs once per start: after 30 s removes the update marker files.
void* AggFWThread(void* works);
// Removes /opt/good and /opt/set/good, each inside the write window of its file system.
void DeleteLastGoodLink();

// One update script run: 0 success ("ALLOK"), the error number of its "TARQE" line, or -1 when
// it printed neither or could not be started.
int ReadSystemGetpack(Works* works);
int ReadSystemGetpack2(Works* works);
// The result rules of the update scripts, over their output.
int ParseGetpackOutput(FILE* out, char* message, size_t messageSize);

// Refreshes cpuTemp and gpuTemp from "my_temp"; keeps the previous values when it cannot run.
void ReadCPUTemp(Works* works);
// The two readings of "my_temp"'s output; a reading that is missing keeps the value passed in.
void ParseMyTemp(FILE* out, float* cpu, float* gpu);
// Refreshes dateTimeText, at most once a second.
void ReadDataOra(Works* works);
