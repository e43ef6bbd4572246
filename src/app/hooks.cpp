#include "app/hooks.h"

#include "core/tuneword.h"
#include "screens/edit.h"
#include "screens/errorkeys.h"
#include "services/captions.h"
#include "settings/banks.h"

void RegisterLayerHooks() {
    SetTuneWordHooks({SetCaption});
    SetBankHooks({SetModeWorkIDX});
    RegisterErrorRecovery();
}
