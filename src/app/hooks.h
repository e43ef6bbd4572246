// The lower layers reach the higher ones only through function pointers start-up hands them, each
// lower module with a struct of them and a Set function. This routine registers those the program
// and every test and fuzz target share (the tune word's caption, a loaded bank's interface mode,
// the recovery steps, the end of the CAT bridge); the thread starters and the key handler, which
// start threads or act on key presses, are registered by main alone, and a test that needs one
// registers its own.
#pragma once

void RegisterLayerHooks();
