// Thread bodies of subsystems that are not written yet. Each only honours its run flags, so that
// start-up, the thread table and the closing joins already work end to end; a subsystem that is
// written moves its thread out of here into its own header. Every thread is written now.
#pragma once
