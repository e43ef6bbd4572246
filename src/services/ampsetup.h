// The amplifier's set-up sequence: what the controller is asked after start-up and after every
// reset of it, the thresholds of the operating frequency among it.
#pragma once

struct Works;

// Queues the set-up sequence of the amplifier.
void InitMicroCmd(Works* works);
