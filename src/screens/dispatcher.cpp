/*
 * Turns one front-panel key press into an action of the screen being shown. DecodeTasto filters
 * the press, works out whether it was long and hands it to the handler of the page stored in
 * menuPage. The handlers keep no state of their own: they read and change the atomics in Works,
 * queue amplifier commands, and choose the next page by storing it, so the following press is
 * decoded by another handler. Editors work on copies of a table row and write them back on key 6.
 * Handlers that queue commands in answer to a key mostly ask RoomForCmdRequest first, so a refused
 * key leaves the state as it was.
 */
#include "screens/dispatcher.h"

#include "amplifier/automation.h"
#include "core/tuneword.h"
#include "core/works.h"
#include "display/framebuffer.h"
#include "platform/platform.h"
#include "screens/edit.h"
#include "screens/errorkeys.h"
#include "screens/menu.h"
#include "screens/pictures.h"
#include "services/captions.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/setup.h"
#include "settings/sidefiles.h"
#include "settings/tunemem.h"
#include "tuning/tuneval.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

// Step sizes of the filter editor, indexed by filterStepIdx, which key 3 cycles through 0 to 3.
// Each entry is ten times the one before it.
const int32_t StepFilterVal[4] = {10000, 100000, 1000000, 10000000};

namespace {

// Names the background (nullptr keeps the current name), loads it and copies it to the back
// buffer. The name is shared with every other drawer of the screen, so it changes under the
// framebuffer lock that picture loading takes.
void loadBackground(Works* w, const char* name) {
    LoadBackgroundPicture(w, name);
}

// Bits of uiFlags. They are cleared with uint8_t(~bit) because ~ works on a promoted int and the
// cast brings the mask back to eight bits.
constexpr uint8_t UI_SECOND_FUNCTION = 0x01;
constexpr uint8_t UI_BYPASS_NOT_SAVED = 0x02;
constexpr uint8_t UI_UPDATE_RUNNING = 0x08;
constexpr uint8_t UI_LOCKED = 0x10;
constexpr uint8_t UI_TUNE_DISABLED = 0x20;
constexpr uint8_t UI_BYPASS_ACTIVE = 0x40;

// Bits of statusFlags. The utility, filter and plot bits remember where the value editor was
// opened from, so its key 6 can return there; the two list screens also need their bit set before
// key 1 leaves them.
constexpr uint8_t STATUS_PAGE = 0x01, STATUS_UTILITY = 0x02, STATUS_FILTER = 0x04, STATUS_PLOT = 0x08;

// Inclusive limit: a step from 510 to 511 is accepted, one from 511 to 512 is refused.
constexpr int kMaxTuneStep = 511;

// Transmitting, or in a state that forbids changes.
bool busy(Works* w) {
    // Each of the three low bits of ampStatus1 is enough, and so is bit 3 of ampStatus3. For
    // example, ampStatus1 = 0x04 is busy, while 0x08 there with ampStatus3 at 0 is not.
    return (w->ampStatus1.load() & 0x07) || (w->ampStatus3.load() & 0x08);
}

// Changes nothing but the hint. DecodeTasto clears the bit before it calls a handler, so the hint
// lasts until the next press that gets that far.
void refuse(Works* w) {
    w->uiFlags.fetch_or(UI_LOCKED);
}

// Stores the page and nothing else; a handler whose new page needs a background or captions must
// set those itself.
void go(Works* w, int page) {
    w->menuPage = page;
}

// v + 1, back to 0 once it reaches `end`.
int32_t nextWrapped(int32_t v, int32_t end) {
    // With end = 3 the values run 0, 1, 2, 0. A value already past the end also returns to 0, as
    // does any non-negative value when end is 0.
    return v + 1 >= end ? 0 : v + 1;
}
// v - 1, to `last` below 0.
int32_t prevWrapped(int32_t v, int32_t last) {
    // Here the second argument is the last valid value, not one past it: with last = 7, 0 goes to
    // 7. A value above last is just lowered by one, not pulled into the range.
    return v - 1 < 0 ? last : v - 1;
}

// The network mode of the tune word: 1 CL, 2 LC, 3 bypass, 0 none.
int tuneNetworkMode(Works* w) {
    return DecodeModoFromTuneval(w->tuneWord.load());
}

// The last entry of the menu list, which is hidden unless unlocked.
int lastVisibleEntry(Works* w) {
    // With menuCount = 10 this gives 9 when unlocked and 8 otherwise.
    return w->menuUnlock.load() == 1 ? w->menuCount.load() - 1 : w->menuCount.load() - 2;
}

// A missing selection counts as not editable, so key 6 of the menu opens no editor for it.
bool selectedEditable(Works* w) {
    const MenuItem* item = SelectedMenuItem(w);
    return item && !item->readOnly;
}

// Key 1 is bit 0 and key 6 is bit 5 (0x20). The range check in DecodeTasto keeps the shift count
// within 0 to 5.
bool longPress(int key, int mask) {
    return mask & (1 << (key - 1));
}

// --- screen 0 -------------------------------------------------------------------------------------

void mainScreen(Works* w, int key, bool isLong) {
    switch (key) {
    case 1:
        // When this returns true the press has been used up, and neither the bank nor the utility
        // view is touched.
        if (EscFromStatus(w))
            return;
        if (isLong) {
            if (!(w->statusFlags.load() & STATUS_UTILITY)) {
                w->statusFlags.fetch_or(STATUS_UTILITY);
                loadBackground(w, "statusB");
                SetInterfaceCaption(w);
                go(w, PAGE_UTILITY);
            } else {
                w->statusFlags.fetch_and(uint8_t(~STATUS_UTILITY));
                SetWorkImg(w);
            }
            return;
        }
        // Tested before busy, so the utility view can be closed in any amplifier state. Such a
        // press does not change the bank as well; that takes another one.
        if (w->statusFlags.load() & STATUS_UTILITY) {
            w->statusFlags.fetch_and(uint8_t(~STATUS_UTILITY));
            SetWorkImg(w);
        } else if (busy(w)) {
            refuse(w);
        } else if (RoomForCmdRequest(w, "bank key")) {
            platErr("BANCO %x\n", unsigned(w->ampStatus1.load()));
            ChangeBanco(w);
            w->uiFlags.fetch_and(uint8_t(~UI_LOCKED));
        }
        return;
    case 2:
        // The order matters: a long press stops before EscFromStatus is called and so has no
        // effect, and room in the queue is asked for last, when the key is really going to act.
        if (isLong || EscFromStatus(w) || !RoomForCmdRequest(w, "attenuator key"))
            return;
        // The cast makes the counter wrap from 255 to 0. The new value is stored before SetAtt
        // runs.
        w->attenuatorReq = uint8_t(w->attenuatorReq.load() + 1);
        SetAtt(w);
        return;
    case 3:
        if (EscFromStatus(w))
            return;
        // Debug mode lets the antenna change even while the amplifier is busy; otherwise the press
        // ends in the refusal hint.
        if (!busy(w) || w->enableDebug.load() != 0) {
            if (!RoomForCmdRequest(w, "antenna key"))
                return;
            w->antennaIdx = nextWrapped(w->antennaIdx.load(), 3);
            SetAnt(w);
        } else {
            refuse(w);
        }
        return;
    case 4:
        if (!EscFromStatus(w))
            go(w, PAGE_TUNE);
        return;
    case 5:
        if (!EscFromStatus(w))
            go(w, PAGE_MENU);
        return;
    case 6:
        if (isLong) {
            w->statusFlags.fetch_or(STATUS_PAGE);
            loadBackground(w, "status");
            go(w, PAGE_STATUS);
            // Keys 3 to 6 of the status page act only with enableDebug set, so the captions follow
            // the same test and are blanked without it.
            if (w->enableDebug.load()) {
                SetCaption(PAGE_STATUS, 3, 1, "SET stBy");
                SetCaption(PAGE_STATUS, 4, 1, "SET 5att");
                SetCaption(PAGE_STATUS, 5, 1, "SET 0att");
                SetCaption(PAGE_STATUS, 6, 1, "Exit dbg");
            } else {
                for (int k = 2; k <= 6; k++)
                    SetCaption(PAGE_STATUS, k, 1, " ");
            }
            return;
        }
        // A result of 1 ends the press here, with the view type and the setup left unchanged.
        if (GPIO_Errori(w) == 1) {
            w->fineTuneOk = 0;
            return;
        }
        {
            // The view runs from 1 to 5: 4 gives 5, 5 gives 6 and so 1. A stored 0 also moves on
            // to 1.
            int view = w->viewType.load() + 1;
            w->viewType = view > 5 ? 1 : view;
        }
        // Clears the whole byte, so a leftover utility, filter or plot bit cannot send a later
        // value editor back to the wrong page.
        w->statusFlags = 0;
        w->auxPeakAngle = 0;
        SetWorkImg(w);
        writeSetup(w);
        platLog(PLAT_LOG_INFO, "type to %d\n", int(w->viewType.load()));
        return;
    }
}

// --- screens 1 and 2: the menu -------------------------------------------------------------------

void menuList(Works* w, int key) {
    switch (key) {
    case 1:
        // While bit 0x08 of serviceFlags is set the menu cannot be left with this key; valueEditor
        // tests the same bit before it returns to the menu.
        if (!(w->serviceFlags.load() & 0x08)) {
            w->uiFlags.fetch_and(uint8_t(~UI_UPDATE_RUNNING));
            go(w, PAGE_MAIN);
        }
        return;
    case 3:
        // The item index belongs to the entry being left and must start again at 0 for the next
        // one.
        w->menuItemIdx = 0;
        w->menuIdx = w->menuIdx.load() > 0 ? w->menuIdx.load() - 1 : lastVisibleEntry(w);
        return;
    case 4:
        w->menuItemIdx = 0;
        // The >= also catches an index on the hidden entry once it is locked again: with ten
        // entries locked, both 8 and 9 go to 0.
        w->menuIdx = w->menuIdx.load() >= lastVisibleEntry(w) ? 0 : w->menuIdx.load() + 1;
        return;
    case 6:
        if (selectedEditable(w))
            go(w, PAGE_EDITOR);
        return;
    }
}

// Keys 2 to 5 pass the result of ModifyParameter back through DecodeTasto to its caller; key 6 and
// unhandled keys give 0.
int valueEditor(Works* w, int key, bool isLong) {
    switch (key) {
    case 2: // "<"
    case 3: // ">"
    case 4: // "-"
    case 5: // "+"
        return ModifyParameter(w,
                               key == 2   ? EDIT_LEFT
                               : key == 3 ? EDIT_RIGHT
                               : key == 4 ? EDIT_MINUS
                                          : EDIT_PLUS,
                               isLong);
    case 6: {
        ModifyParameter(w, EDIT_ENTER);
        // The editor itself may have left for another screen (the firmware update shows its
        // instruction on the main screen): that move stands.
        if (w->menuPage.load() != PAGE_EDITOR)
            return 0;
        // One copy serves all three tests, so a change made meanwhile cannot mix two states. The
        // utility bit wins over filter, and filter over plot. With none of them set and service
        // bit 0x08 on, the editor stays open.
        const uint8_t s = w->statusFlags.load();
        if (s & STATUS_UTILITY)
            go(w, PAGE_UTILITY);
        else if (s & STATUS_FILTER)
            go(w, PAGE_FILTER_LIST);
        else if (s & STATUS_PLOT)
            go(w, PAGE_PLOT_LIST);
        else if (!(w->serviceFlags.load() & 0x08))
            go(w, PAGE_MENU);
        return 0;
    }
    }
    return 0;
}

// --- screens 3, 4 and 8: tuning -----------------------------------------------------------------

void autoTune(Works* w, bool fine) {
    platErr(fine ? "xxxxx FINE AUTO TUNE_ByPass %x\n" : "xxxxx COMPLETE AUTO TUNE_ByPass %x\n",
            unsigned(w->tuneBypass.load()));
    // With the tuner bypassed no tune is started; the hint is raised instead and fineTuneOk keeps
    // its value.
    if (w->tuneBypass.load() == 1) {
        w->uiFlags.fetch_or(UI_BYPASS_ACTIVE);
        return;
    }
    w->uiFlags.fetch_and(uint8_t(~UI_BYPASS_NOT_SAVED));
    // Stored ahead of GoTune, so the choice between fine and complete is in place when the tune
    // starts.
    w->fineTuneOk = fine ? 1 : 0;
    GoTune(w);
}

void tuneScreen(Works* w, int key, bool isLong) {
    switch (key) {
    case 1:
        w->fineTuneOk = 0;
        w->uiFlags.fetch_and(uint8_t(~(UI_BYPASS_NOT_SAVED | UI_TUNE_DISABLED | UI_BYPASS_ACTIVE)));
        // The hints above are cleared in any case, but the page stays while a tune is running.
        if (!w->tuneRunning.load())
            go(w, PAGE_MAIN);
        return;
    case 2:
        autoTune(w, true);
        return;
    case 3:
        autoTune(w, false);
        return;
    case 4:
        if (!(w->autoTuneMode.load() & 0x01)) {
            w->uiFlags.fetch_or(UI_TUNE_DISABLED);
            return;
        }
        // Asked before tuneBypass changes, so the stored state does not move when the command
        // could not be queued.
        if (!RoomForCmdRequest(w, "tuner bypass key"))
            return;
        w->fineTuneOk = 0;
        w->uiFlags.fetch_and(uint8_t(~UI_BYPASS_NOT_SAVED));
        platErr("xxxxx TUNE_ByPass %x\n", unsigned(w->tuneBypass.load()));
        // Switching the bypass on queues a single command; switching it off loads the tuning
        // values again. Both ways then save to the current bank and antenna.
        if (w->tuneBypass.load() == 0) {
            w->tuneBypass = 1;
            IncPNTIn_CMDLinear(w, LIN_TUNER_BYPASS);
            setTuneMessage(w, "%s", "Antenna Tuner Bypassed");
        } else {
            w->tuneBypass = 0;
            GestioneLoadTuneVal(w, 1);
        }
        SaveToBank(w, w->bankIdx.load(), w->antennaIdx.load());
        return;
    case 6:
        if (GPIO_Errori(w) == 1) {
            w->fineTuneOk = 0;
            return;
        }
        w->fineTuneOk = 0;
        w->uiFlags.fetch_and(uint8_t(~UI_BYPASS_NOT_SAVED));
        if (isLong) {
            if (!RoomForCmdRequest(w, "reset key"))
                return;
            platErr("-------------RESET MACCHINA \n");
            // The commands are queued in this order: eight of them, or seven when ModeWorkIdx is 0
            // and the frequency is left out.
            IncPNTIn_CMDLinear(w, LIN_PROT_OFF);
            IncPNTIn_CMDLinear(w, LIN_CLEAR_PROT);
            if (w->ModeWorkIdx.load() != 0)
                IncPNTIn_CMDLinear(w, LIN_FREQ);
            IncPNTIn_CMDLinear(w, LIN_THRESHOLDS);
            IncPNTIn_CMDLinear(w, LIN_BYPASS_OFF);
            IncPNTIn_CMDLinear(w, LIN_ANT_IN);
            IncPNTIn_CMDLinear(w, LIN_ANTENNA);
            IncPNTIn_CMDLinear(w, LIN_ATT);
        } else if (!(w->autoTuneMode.load() & 0x01)) {
            w->uiFlags.fetch_or(UI_TUNE_DISABLED);
        } else if (w->manualTune.load() == 0) {
            w->manualTune = 1;
            IncPNTIn_CMDLinear(w, LIN_TUNER_READ);
            go(w, PAGE_MANUAL_TUNE);
            ImpostaLblManuale(w);
        } else {
            w->manualTune = 0;
        }
        return;
    }
}

// One step of L or C within 0 .. 511, sent to the tuner at once.
void stepTuner(Works* w, std::atomic<int32_t>& value, int delta) {
    const int32_t next = value.load() + delta;
    // Limits and queue room are checked before the semaphore is taken, so this early return has
    // nothing to release.
    if (next < 0 || next > kMaxTuneStep || !RoomForCmdRequest(w, "tuner key"))
        return;
    // Held until the command is queued, so the stored step, the value passed to SetI or SetC and
    // the command change together for everyone who takes this semaphore.
    WaitSemaforoTuneval(w);
    value = next;
    // The address tells which of the two counters was passed in, so callers must hand over the
    // member of the same Works and not a copy.
    if (&value == &w->tuneL)
        SetI(w, next);
    else
        SetC(w, next);
    IncPNTIn_CMDLinear(w, LIN_TUNER);
    StopSemaforoTuneval(w);
}

// The stepping keys 2 to 5 return isLong, whether or not the step was accepted; keys 1 and 6
// return 0.
int manualTuneScreen(Works* w, int key, bool isLong) {
    switch (key) {
    case 1:
        if (!isLong) {
            w->bixTxRequest.fetch_or(0x01);
            // Key 6 reads bit 0x02 as the running state, so opening the save page ends that state;
            // bit 0x01 is set here as key 6 sets it on each change.
            w->bixTxRequest.fetch_and(uint8_t(~0x02));
            // The save page starts from the bank and antenna in use, and its keys 2 and 3 move on
            // from there.
            w->saveBank = w->bankIdx.load();
            w->saveAntenna = w->antennaIdx.load();
            go(w, PAGE_SAVE_TUNE);
        } else if (!w->tuneRunning.load()) {
            WaitSemaforoTuneval(w);
            // The mode runs 1, 2, 3, 1, the numbering of tuneNetworkMode. It cannot be changed
            // while a tune is running.
            w->tuneMode = w->tuneMode.load() >= 3 ? 1 : w->tuneMode.load() + 1;
            SetMode(w, w->tuneMode.load());
            IncPNTIn_CMDLinear(w, LIN_TUNER);
            StopSemaforoTuneval(w);
        }
        return 0;
    case 2:
        stepTuner(w, w->tuneL, -1);
        return isLong;
    case 3:
        stepTuner(w, w->tuneL, +1);
        return isLong;
    case 4:
        stepTuner(w, w->tuneC, -1);
        return isLong;
    case 5:
        stepTuner(w, w->tuneC, +1);
        return isLong;
    case 6:
        // Starting from 0, the first press gives 0x03, or 0x13 if bit 0 of ampStatus0 was set and
        // the antenna input was switched first. The second press leaves 0x01. The caption names
        // what the next press will do.
        if (!(w->bixTxRequest.load() & 0x02)) {
            if (w->ampStatus0.load() & 0x01) {
                w->antennaIn = 0;
                IncPNTIn_CMDLinear(w, LIN_ANT_IN);
                w->bixTxRequest.fetch_or(0x10);
            }
            w->bixTxRequest.fetch_or(0x03);
            SetCaption(PAGE_MANUAL_TUNE, 6, 1, "StopTX");
        } else {
            w->bixTxRequest.fetch_or(0x01);
            w->bixTxRequest.fetch_and(uint8_t(~(0x02 | 0x10 | 0x20)));
            SetCaption(PAGE_MANUAL_TUNE, 6, 1, "StartTX");
        }
        return 0;
    }
    return 0;
}

void saveTuneScreen(Works* w, int key) {
    switch (key) {
    case 1:
        go(w, PAGE_MAIN);
        return;
    case 2:
        w->saveBank = nextWrapped(w->saveBank.load(), w->maxBank.load());
        return;
    case 3:
        w->saveAntenna = nextWrapped(w->saveAntenna.load(), 3);
        return;
    case 6:
        // A bypass setting is not stored: the hint is raised instead, and the page changes just
        // the same.
        if (tuneNetworkMode(w) == 3) {
            w->uiFlags.fetch_or(UI_BYPASS_NOT_SAVED);
        } else {
            LoadTabAtu(w, w->saveBank.load(), w->saveAntenna.load());
            InsertTuneToMem(w, w->saveBank.load(), w->saveAntenna.load());
            // Reloads the bank in use, which need not be the one just saved to.
            LoadAllBankTable(w, w->bankIdx.load());
        }
        go(w, PAGE_TUNE);
        return;
    }
}

// --- screens 6, 7, 9, 10, 11: the utility pages ---------------------------------------------------

void utilityScreen(Works* w, int key, bool isLong) {
    // With no bands this is 0, so both row keys leave antRow at 0 instead of reaching -1.
    const int last = w->bandCount.load() > 0 ? w->bandCount.load() - 1 : 0;
    switch (key) {
    case 1:
        if (isLong) {
            // From here on DecodeTasto ignores every key.
            w->shutdownState = 1;
            return;
        }
        w->statusFlags.fetch_and(uint8_t(~STATUS_UTILITY));
        SetWorkImg(w);
        go(w, PAGE_MAIN);
        return;
    case 2:
        ChangeInterfaceBanco(w);
        return;
    case 3:
        w->antRow = prevWrapped(w->antRow.load(), last);
        return;
    case 4:
        w->antRow = w->antRow.load() >= last ? 0 : w->antRow.load() + 1;
        return;
    case 5:
        go(w, PAGE_BANK_UTILS);
        return;
    case 6:
        w->antCol = 0;
        go(w, PAGE_BAND_EDITOR);
        return;
    }
}

void bandEditor(Works* w, int key) {
    switch (key) {
    case 1:
        LoadTabConfig(w, w->bankIdx.load()); // drops the unsaved changes
        SetInterfaceCaption(w);
        // -1 means no column is selected; key 6 of the utility screen sets it to 0 on the way in.
        w->antCol = -1;
        go(w, PAGE_UTILITY);
        return;
    case 2:
        // The columns are 0 to 4: prevWrapped takes the last one, nextWrapped one past it.
        w->antCol = prevWrapped(w->antCol.load(), 4);
        return;
    case 3:
        w->antCol = nextWrapped(w->antCol.load(), 5);
        return;
    case 4:
        ModifytabAntenna(w, 1);
        return;
    case 5:
        ModifytabAntenna(w, 0);
        return;
    case 6:
        SaveTabConfig(w, w->bankIdx.load());
        return;
    }
}

void bankUtilities(Works* w, int key) {
    switch (key) {
    case 1:
        SetInterfaceCaption(w);
        go(w, PAGE_UTILITY);
        return;
    case 2:
        // The source starts at the bank in use, while the target keeps whatever was chosen
        // earlier.
        w->copyFromBank = w->bankIdx.load();
        go(w, PAGE_BANK_COPY);
        return;
    case 3:
        w->resetBank = w->bankIdx.load();
        go(w, PAGE_BANK_RESET);
        return;
    }
}

void bankCopy(Works* w, int key) {
    switch (key) {
    case 1:
        go(w, PAGE_UTILITY);
        return;
    case 2:
        w->copyFromBank = nextWrapped(w->copyFromBank.load(), w->maxBank.load());
        return;
    case 3:
        w->copyToBank = nextWrapped(w->copyToBank.load(), w->maxBank.load());
        return;
    case 6:
        CopyBank(w, w->copyFromBank.load(), w->copyToBank.load());
        go(w, PAGE_UTILITY);
        return;
    }
}

void bankReset(Works* w, int key) {
    switch (key) {
    case 1:
        go(w, PAGE_UTILITY);
        return;
    // With maxBank = 4 the choice runs 0, 1, 2, 3, 4, 0. The bank copy uses nextWrapped, which
    // stops at 3, because it has no choice for all banks.
    case 2:
        // The value maxBank stands for all banks.
        w->resetBank = w->resetBank.load() >= w->maxBank.load() ? 0 : w->resetBank.load() + 1;
        return;
    case 6:
        ResetBank(w, w->resetBank.load()); // maxBank resets them all
        go(w, PAGE_UTILITY);
        return;
    }
}

// --- screens 12 and 13: the filters --------------------------------------------------------------

void filterList(Works* w, int key) {
    switch (key) {
    case 1:
        if (w->statusFlags.load() & STATUS_FILTER) {
            w->statusFlags.fetch_and(uint8_t(~STATUS_FILTER));
            SetWorkImg(w);
            go(w, PAGE_MENU);
        }
        return;
    case 3:
    case 4:
        w->filterIdx = key == 3 ? prevWrapped(w->filterIdx.load(), 7) : nextWrapped(w->filterIdx.load(), 8);
        w->filterField = 0;
        w->filterStepIdx = 0;
        return;
    case 6: {
        const int i = w->filterIdx.load();
        // filterIdx is about to index an eight-row table, so a value outside 0 to 7 opens nothing.
        if (i < 0 || i > 7)
            return;
        w->filterEditStatus = 0;
        // The editor changes these copies; the table keeps its row until key 6 of filterEditor
        // accepts them.
        w->editStart = w->filterTable[i].fStart;
        w->editStop = w->filterTable[i].fStop;
        w->editEnabled = uint8_t(w->filterTable[i].enabled);
        go(w, PAGE_FILTER_EDITOR);
        return;
    }
    }
}

void stepFilterField(Works* w, bool up) {
    // Values of filterEditStatus: 0 being edited, 1 saved, 2 start above stop, 3 save refused.
    // Each step starts again from 0, so a correction lifts an earlier refusal.
    w->filterEditStatus = 0;
    const int si = w->filterStepIdx.load();
    // An index outside the table gives a step of 0 and leaves the frequency unchanged.
    const int64_t step = si >= 0 && si < 4 ? StepFilterVal[si] : 0;
    auto stepped = [&](int32_t v) {
        // The upper end has no limit of its own; the counter must not wrap past it.
        const int64_t n = up ? int64_t(v) + step : int64_t(v) - step;
        return int32_t(n < 0 ? 0 : n > INT32_MAX ? INT32_MAX : n);
    };
    switch (w->filterField.load()) {
    case 0:
        w->editStart = stepped(w->editStart.load());
        break;
    case 1:
        w->editStop = stepped(w->editStop.load());
        break;
    case 2:
        w->editEnabled = w->editEnabled.load() == 1 ? 0 : 1;
        break;
    }
    // Both ends are compared after any field was changed, so toggling the enable field still
    // reports a start above its stop.
    if (w->editStop.load() < w->editStart.load())
        w->filterEditStatus = 2;
}

void filterEditor(Works* w, int key) {
    switch (key) {
    case 1:
        // Leaving this way writes nothing to the table, so the edits are dropped; the next opening
        // copies the row afresh.
        w->filterStepIdx = 0;
        w->filterEditStatus = 0;
        go(w, PAGE_FILTER_LIST);
        return;
    case 2:
        w->filterField = nextWrapped(w->filterField.load(), 3);
        return;
    case 3:
        w->filterStepIdx = nextWrapped(w->filterStepIdx.load(), 4);
        return;
    case 4:
    case 5:
        stepFilterField(w, key == 5);
        return;
    case 6: {
        const int i = w->filterIdx.load();
        // A row opened as the file had it (start above stop) and saved unchanged is refused too.
        if (w->filterEditStatus.load() >= 2 || w->editStop.load() < w->editStart.load() || i < 0 || i > 7) {
            w->filterEditStatus = 3;
            return;
        }
        // The table is updated first, so that the filter selection and the file saved next both
        // work from the new row.
        w->filterTable[i].fStart = w->editStart.load();
        w->filterTable[i].fStop = w->editStop.load();
        w->filterTable[i].enabled = w->editEnabled.load();
        SetFilterFromfreq(w);
        SaveTabFiltri(w);
        w->filterEditStatus = 1;
        return;
    }
    }
}

// --- screen 14: the status page -----------------------------------------------------------------

void statusScreen(Works* w, int key, bool isLong) {
    switch (key) {
    case 1:
        if (isLong) {
            w->shutdownState = 1;
            return;
        }
        // The result is not needed here, as the page goes back to the main screen either way.
        EscFromStatus(w);
        go(w, PAGE_MAIN);
        return;
    case 3:
    case 4:
    case 5:
        if (w->enableDebug.load()) {
            // Key 3 passes 4, key 4 passes 3 and key 5 passes 0, under the captions "SET stBy",
            // "SET 5att" and "SET 0att".
            SaveToBankDebug(w, w->bankIdx.load(), key == 3 ? 4 : key == 4 ? 3 : 0);
        }
        return;
    case 6:
        if (w->enableDebug.load()) {
            // Cleared before writeSetup, so debug is already off when the setup is written.
            w->enableDebug = 0;
            writeSetup(w);
        }
        return;
    }
}

// --- screens 15 and 16: the spectrum settings ----------------------------------------------------

void plotList(Works* w, int key) {
    switch (key) {
    case 1:
        if (w->statusFlags.load() & STATUS_PLOT) {
            w->statusFlags.fetch_and(uint8_t(~STATUS_PLOT));
            SetWorkImg(w);
            go(w, PAGE_MENU);
        }
        return;
    case 2:
        // The arguments are level, position, division and offset, as the call in plotEditor shows:
        // level 0, position 10, division 10, offset 0.
        InitPlotterTab(w, 0, 10, 10, 0.0);
        SavePlotterFile(w);
        return;
    case 3:
    case 4:
        w->plotIdx = key == 3 ? prevWrapped(w->plotIdx.load(), 11) : nextWrapped(w->plotIdx.load(), 12);
        w->plotField = 0;
        return;
    case 5:
        // This bit decides what key 6 of plotEditor does: write the selected row when set, or hand
        // the values to InitPlotterTab when clear.
        w->plotFlags.fetch_xor(0x80);
        return;
    case 6: {
        const int i = w->plotIdx.load();
        if (i < 0 || i > 11)
            return;
        w->editPlotOffset = w->plotTable[i].offset;
        w->editPlotLevel = w->plotTable[i].refLevel;
        w->editPlotPos = w->plotTable[i].refPos;
        w->editPlotDiv = w->plotTable[i].pointDiv;
        go(w, PAGE_PLOT_EDITOR);
        return;
    }
    }
}

void plotEditor(Works* w, int key) {
    // A value outside the limits (a row plotter.txt never filled) is taken to the nearest limit
    // before the step, so every key brings it into the range instead of being refused.
    auto bounded = [](std::atomic<int32_t>& v, int delta, int32_t lo, int32_t hi) {
        // Clamped before and after the step. With limits of 0 to 10, a stored 50 becomes 10 first,
        // so minus gives 9 and plus stays at 10.
        const int64_t n = int64_t(std::clamp(v.load(), lo, hi)) + delta;
        v = int32_t(std::clamp<int64_t>(n, lo, hi));
    };
    switch (key) {
    case 1:
        go(w, PAGE_PLOT_LIST);
        return;
    case 2:
        w->plotField = nextWrapped(w->plotField.load(), 4);
        return;
    case 4:
    case 5: {
        const int d = key == 5 ? 1 : -1;
        switch (w->plotField.load()) {
        case 0: {
            const double v = w->editPlotOffset.load();
            // The offset has a lower limit but no upper one. A NaN fails the comparison and is
            // replaced by the minimum before the step of 1.
            w->editPlotOffset = std::max(kPlotOffsetMin, (v >= kPlotOffsetMin ? v : kPlotOffsetMin) + d);
            break;
        }
        case 1:
            bounded(w->editPlotLevel, d, kPlotLevelMin, kPlotLevelMax);
            break;
        case 2:
            bounded(w->editPlotPos, d, kPlotPosMin, kPlotPosMax);
            break;
        case 3:
            bounded(w->editPlotDiv, d, kPlotDivMin, kPlotDivMax);
            break;
        }
        return;
    }
    case 6: {
        const int i = w->plotIdx.load();
        // A row index outside 0 to 11 takes the other branch even with the bit set, so the table
        // is not indexed with it.
        if ((w->plotFlags.load() & 0x80) && i >= 0 && i <= 11) {
            w->plotTable[i].offset = w->editPlotOffset.load();
            w->plotTable[i].refLevel = w->editPlotLevel.load();
            w->plotTable[i].refPos = w->editPlotPos.load();
            w->plotTable[i].pointDiv = w->editPlotDiv.load();
        } else {
            InitPlotterTab(w, w->editPlotLevel.load(), w->editPlotPos.load(), w->editPlotDiv.load(),
                           w->editPlotOffset.load());
        }
        SavePlotterFile(w);
        return;
    }
    }
}

} // namespace

int DecodeTasto(Works* w, int key, int mask) {
    if (key < 1 || key > 6)
        return 0;
    // Once the power-off sequence has started no key acts.
    if (w->shutdownState.load() != 0)
        return 0;
    // Tested before any flag or page is looked at, so the press that wakes the display does
    // nothing else.
    if (DisattivoScreenSave(w)) {
        // The press only woke the display; its "second function" hint must not stay behind.
        w->uiFlags.fetch_and(uint8_t(~UI_SECOND_FUNCTION));
        return 0;
    }
    // Cleared before the handler runs, so a refusal from this very press stays visible.
    w->uiFlags.fetch_and(uint8_t(~UI_LOCKED));

    const bool isLong = longPress(key, mask);
    int result = 0;
    switch (w->menuPage.load()) {
    case PAGE_MAIN:
        mainScreen(w, key, isLong);
        break;
    case PAGE_MENU:
        menuList(w, key);
        break;
    case PAGE_EDITOR:
        result = valueEditor(w, key, isLong);
        break;
    case PAGE_TUNE:
        tuneScreen(w, key, isLong);
        break;
    case PAGE_MANUAL_TUNE:
        result = manualTuneScreen(w, key, isLong);
        break;
    case PAGE_UTILITY:
        utilityScreen(w, key, isLong);
        break;
    case PAGE_BAND_EDITOR:
        bandEditor(w, key);
        break;
    case PAGE_SAVE_TUNE:
        saveTuneScreen(w, key);
        break;
    case PAGE_BANK_UTILS:
        bankUtilities(w, key);
        break;
    case PAGE_BANK_COPY:
        bankCopy(w, key);
        break;
    case PAGE_BANK_RESET:
        bankReset(w, key);
        break;
    case PAGE_FILTER_LIST:
        filterList(w, key);
        break;
    case PAGE_FILTER_EDITOR:
        filterEditor(w, key);
        break;
    case PAGE_STATUS:
        statusScreen(w, key, isLong);
        break;
    case PAGE_PLOT_LIST:
        plotList(w, key);
        break;
    case PAGE_PLOT_EDITOR:
        plotEditor(w, key);
        break;
    default:
        break;
    }
    // Cleared after the handler, so the hint ends with each press that reached a page, even a page
    // or key with no action.
    w->uiFlags.fetch_and(uint8_t(~UI_SECOND_FUNCTION));
    return result;
}
