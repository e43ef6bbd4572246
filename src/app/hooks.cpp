#include "app/hooks.h"

#include "core/tuneword.h"
#include "screens/menu.h"

void RegisterLayerHooks() {
    SetTuneWordHooks({SetCaption});
}
