/*
 * Fills the callback slots of the lower modules, so it must run before any of them needs to call
 * upward.
 */
#include "app/hooks.h"

#include "core/tuneword.h"
#include "remote/wsocket.h"
#include "screens/edit.h"
#include "screens/errorkeys.h"
#include "services/captions.h"
#include "settings/banks.h"
#include "transceiver/catbridge.h"

void RegisterLayerHooks() {
    SetTuneWordHooks({SetCaption});
    SetBankHooks({SetModeWorkIDX});
    SetRemoteHooks({ExitCAT});
    RegisterErrorRecovery();
}
