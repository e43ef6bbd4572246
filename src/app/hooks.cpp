#include "app/hooks.h"

#include "core/tuneword.h"
#include "screens/edit.h"
#include "screens/menu.h"
#include "settings/banks.h"

void RegisterLayerHooks() {
    SetTuneWordHooks({SetCaption});
    SetBankHooks({SetModeWorkIDX});
}
