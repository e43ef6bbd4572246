// The lower layers reach the higher ones only through the hooks start-up hands them; one routine
// registers them all, for the program and for the tests alike.
#pragma once

void RegisterLayerHooks();
