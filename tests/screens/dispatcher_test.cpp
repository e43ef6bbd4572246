// What each key does on each screen: the screen tree and its pictures, the refusals while the
// amplifier is busy, the tune, bank, filter and plot editors, power off and the waking key.
#include "screens/dispatcher.h"

#include "platform/platform.h"
#include "core/works.h"
#include "display/display_fixtures.h"
#include "errors/errors.h"
#include "screens/menu.h"
#include "screens/picture_fixture.h"
#include "services/captions.h"
#include "services/cmdqueue.h"
#include "settings/banks.h"
#include "settings/setup.h"
#include "settings/sidefiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A mask without any bit set stands for a short press, which is why press() takes it as its
// default.
constexpr int kShort = 0;
// The long-press mask has one bit per key, counted from bit 0 for key 1. Key 6 gives 1 << 5, or
// 0x20.
constexpr int longOf(int key) {
    return 1 << (key - 1);
}

// A record as the key thread finds it after start-up: settings read, menus built, the main screen
// shown, the amplifier idle and the error list live.
class DispatcherTest : public WorkPictureTest {
  protected:
    // The base fixture is set up first, so the values written here are the ones a test starts
    // from. maxPower takes the character '0', not the number 0.
    void SetUp() override {
        WorkPictureTest::SetUp();
        InitMenuNova(w.get());
        w->errorMute = 0;
        w->ModeWorkIdx = 0;
        w->maxPower = '0';
        w->lastActivity = platMonotonicMs();
    }
    // Returns what DecodeTasto returns: 1 asks for the held key to be repeated, 0 ends the press
    // after this one call.
    int press(int key, int mask = kShort) { return DecodeTasto(w.get(), key, mask); }
    int page() const { return w->menuPage.load(); }
    // Bit 0x10 of uiFlags is the message that the amplifier is busy and the key was refused.
    bool locked() const { return w->uiFlags.load() & 0x10; }
    // Takes the commands out of the queue until PopCmdLinear gives a negative number. The queue is
    // empty afterwards, so a later call sees just what was queued since this one.
    std::vector<int> queued() {
        std::vector<int> out;
        for (int c; (c = PopCmdLinear(w.get())) >= 0;)
            out.push_back(c);
        return out;
    }
    // Keys count from 1 but the caption array from 0, so key 6 reads element 5. A line number
    // other than 1 gives the second line.
    std::string caption(int screen, int key, int line) {
        ScreenCaptions c = CopyCaptions(screen);
        return line == 1 ? c.caption[key - 1].line1 : c.caption[key - 1].line2;
    }
};

// A step gives a key, its mask and the page that must follow. The steps of one case build on each
// other, so ASSERT_EQ stops at the first wrong page instead of reporting the later ones too.
TEST_F(DispatcherTest, EveryBackKeyClimbsTheScreenTree) {
    struct Step {
        int key, mask, page;
    };
    struct Case {
        const char* legend;
        std::vector<Step> steps;
    } cases[] = {
        {"menu list and editor", {{5, kShort, 1}, {6, kShort, 2}, {6, kShort, 1}, {1, kShort, 0}}},
        {"tune, manual tune, save",
         {{4, kShort, 3}, {6, kShort, 4}, {1, kShort, 8}, {6, kShort, 3}, {1, kShort, 0}}},
        {"save tune escapes to the main screen",
         {{4, kShort, 3}, {6, kShort, 4}, {1, kShort, 8}, {1, kShort, 0}}},
        {"utility pages",
         {{1, longOf(1), 6},
          {6, kShort, 7},
          {1, kShort, 6},
          {5, kShort, 9},
          {2, kShort, 10},
          {1, kShort, 6},
          {5, kShort, 9},
          {3, kShort, 11},
          {1, kShort, 6},
          {5, kShort, 9},
          {1, kShort, 6},
          {1, kShort, 0}}},
        {"status page", {{6, longOf(6), 14}, {1, kShort, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        w->menuPage = 0;
        w->statusFlags = 0;
        // Manual tuning needs the automatic tune mode enabled. With 0 here, key 6 on page 3 would
        // be refused and page 4 not reached.
        w->autoTuneMode = 1;
        w->manualTune = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            press(s.key, s.mask);
            ASSERT_EQ(page(), s.page) << "after step " << i;
        }
        EXPECT_EQ(w->statusFlags.load(), 0) << "back on the main screen with the work picture";
    }
}

// View 2 is drawn on img3 while view 1 uses img1, so the number in a picture's name is not the
// view number. Bit 0x02 of statusFlags goes with the utility picture and bit 0x01 with the status
// picture.
TEST_F(DispatcherTest, FullScreenPagesLoadTheirPictureAndBackRestoresTheView) {
    w->viewType = 2;
    press(1, longOf(1));
    EXPECT_STREQ(w->imageName, "statusB");
    EXPECT_EQ(w->statusFlags.load(), 0x02);
    press(1);
    EXPECT_STREQ(w->imageName, "img3");

    press(6, longOf(6));
    EXPECT_STREQ(w->imageName, "status");
    EXPECT_EQ(w->statusFlags.load(), 0x01);
    EXPECT_TRUE(showsPicture());
    // On the main screen's keys the first press only closes the overlay.
    w->menuPage = 0;
    // Key 5 would open the menu list on page 1. With the status bit still set, the press is spent
    // on clearing that bit and loading the view's picture, so the page stays 0.
    press(5);
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(w->statusFlags.load(), 0);
    EXPECT_STREQ(w->imageName, "img3");
}

// The status page is left and opened again after the debug mode is switched on, because the
// captions are checked as they stand on entering the page.
TEST_F(DispatcherTest, StatusPageCaptionsFollowTheDebugMode) {
    press(6, longOf(6));
    for (int k = 2; k <= 6; k++)
        EXPECT_EQ(caption(14, k, 1), " ") << k;
    press(1);
    w->enableDebug = 1;
    press(6, longOf(6));
    EXPECT_EQ(caption(14, 3, 1), "SET stBy");
    EXPECT_EQ(caption(14, 4, 1), "SET 5att");
    EXPECT_EQ(caption(14, 5, 1), "SET 0att");
    EXPECT_EQ(caption(14, 6, 1), "Exit dbg");
    press(6);
    EXPECT_EQ(w->enableDebug.load(), 0);
    // Leaving the debug mode has to reach the setup file at once, without a further save.
    EXPECT_NE(root.read("/opt/set/setup.txt").find("EnableDebug: 0"), std::string::npos);
}

// Bits 0, 1 and 2 of ampStatus1 and bit 3 of ampStatus3 each refuse the key alone. The last case
// puts bit 3 into ampStatus1, to show that the two bytes are not tested with one common mask.
TEST_F(DispatcherTest, BusyAmplifierRefusesBankAndAntennaChanges) {
    struct Case {
        const char* legend;
        uint8_t status1, status3, debug;
        bool refused;
    } cases[] = {
        {"idle", 0x00, 0x00, 0, false},         {"transmitting", 0x01, 0x00, 0, true},
        {"high SWR", 0x02, 0x00, 0, true},      {"status bit 2", 0x04, 0x00, 0, true},
        {"state 3 bit 3", 0x00, 0x08, 0, true}, {"bit 3 of status 1 is no reason", 0x08, 0x00, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        w->ampStatus1 = c.status1;
        w->ampStatus3 = c.status3;
        w->antennaIdx = 1;
        press(3);
        // No step of the loop clears the message. The last case follows a refused one and expects
        // it gone, so an accepted press has to clear it.
        EXPECT_EQ(locked(), c.refused);
        // An accepted press moves from antenna index 1 to 2, and a refused one leaves 1.
        EXPECT_EQ(w->antennaIdx.load(), c.refused ? 1 : 2);
        press(1);
        EXPECT_EQ(locked(), c.refused) << "bank key";
    }
    // The debug mode lets the antenna change anyway, and the next press clears the message.
    w->ampStatus1 = 0x01;
    w->enableDebug = 1;
    w->antennaIdx = 2;
    press(3);
    EXPECT_FALSE(locked());
    EXPECT_EQ(w->antennaIdx.load(), 0) << "from the third antenna back to the first";
}

// A full link is a different refusal from a busy amplifier state: here the key press is logged and
// listed as an error, and neither the setting nor the queue may change.
TEST_F(DispatcherTest, KeysThatDriveTheAmplifierAreRefusedWhileTheLinkIsBusy) {
    InitErrorTable(w.get());
    w->errorMute = 0;
    w->attenuatorReq = 1;
    w->antennaIdx = 1;
    // The automation's own commands keep the link busy (the amplifier answers slowly).
    while (PendingCmdLinear(w.get()) < kCmdRequestRoom)
        ASSERT_GE(IncPNTIn_CMDLinear(w.get(), LIN_STATUS), 0);
    struct Case {
        int key;
        const char* logged;
    } cases[] = {{2, "amplifier busy, attenuator key refused"}, {3, "amplifier busy, antenna key refused"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        press(c.key);
        EXPECT_EQ(w->attenuatorReq.load(), 1);
        EXPECT_EQ(w->antennaIdx.load(), 1);
        EXPECT_EQ(PendingCmdLinear(w.get()), kCmdRequestRoom) << "nothing of the refused press queued";
        EXPECT_EQ(ExistError(w.get(), ERR_CMD_NOT_AVAILABLE), 1) << "the refusal is shown on the error key";
        const auto lines = root.logLines();
        // The log keeps the lines of both cases, so the count goes by the text of this case's key.
        // Exactly one line is expected for one refused press.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }),
                  1);
        // The error is taken off the list so that the next case has to raise it itself.
        DeleteErrore(w.get(), ERR_CMD_NOT_AVAILABLE);
    }
    // Once the link has sent them, the keys act again.
    while (PopCmdLinear(w.get()) >= 0) {
    }
    press(2);
    EXPECT_EQ(w->attenuatorReq.load(), 2);
}

// The two keys treat a long press differently: the attenuator key ignores it, while the antenna
// key acts as on a short press. Both return 0, so holding either does not repeat it.
TEST_F(DispatcherTest, LongPressesOfAttenuatorAndAntenna) {
    w->attenuatorReq = 1;
    EXPECT_EQ(press(2, longOf(2)), 0);
    EXPECT_EQ(w->attenuatorReq.load(), 1) << "a long IN-ATT press does nothing";
    press(2);
    EXPECT_EQ(w->attenuatorReq.load(), 2);
    w->antennaIdx = 0;
    EXPECT_EQ(press(3, longOf(3)), 0) << "ANT acts once and does not repeat";
    EXPECT_EQ(w->antennaIdx.load(), 1);
}

// Five presses from view 1 go through 2, 3, 4 and 5 and back to 1. The file and the key's caption
// are checked after every press, because there is no separate save step for the view.
TEST_F(DispatcherTest, ViewKeyCyclesTheViewsAndSavesEachAtOnce) {
    w->viewType = 1;
    for (int want : {2, 3, 4, 5, 1}) {
        press(6);
        ASSERT_EQ(w->viewType.load(), want);
        EXPECT_NE(root.read("/opt/set/setup.txt").find("ViewType: " + std::to_string(want)),
                  std::string::npos);
        EXPECT_EQ(caption(0, 6, 2), "    " + std::to_string(want));
    }
    EXPECT_STREQ(w->imageName, "img1");
}

// Key 6 serves two purposes. While an error is listed it removes the error, drops the fine tune
// and queues protection off, bypass on and the attenuator, in that order. The view stays as it is.
TEST_F(DispatcherTest, ErrorKeyTakesTheViewKeyWhileAnErrorIsListed) {
    w->viewType = 1;
    AddErrore(w.get(), ERR_AUDIO_READ);
    // Set beforehand so that the reset by the error key can be seen.
    w->fineTuneOk = 1;
    press(6);
    EXPECT_EQ(w->viewType.load(), 1) << "the press went to the error list";
    EXPECT_EQ(w->fineTuneOk.load(), 0);
    EXPECT_EQ(ExistError(w.get(), ERR_AUDIO_READ), 0);
    EXPECT_EQ(queued(), (std::vector<int>{LIN_PROT_OFF, LIN_BYPASS_ON, LIN_ATT}));
    press(6);
    EXPECT_EQ(w->viewType.load(), 2) << "with the list empty VIEW is VIEW again";
}

// Entry 36 belongs to the list only while menuUnlock is set. UP from entry 0 therefore lands on 35
// when locked and on 36 when unlocked, and DOWN from there returns to 0.
TEST_F(DispatcherTest, MenuListWrapsOverTheVisibleEntries) {
    press(5);
    struct Case {
        uint8_t unlock;
        int last;
    } cases[] = {{0, 35}, {1, 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.unlock));
        w->menuUnlock = c.unlock;
        w->menuIdx = 0;
        press(3);
        EXPECT_EQ(w->menuIdx.load(), c.last) << "UP on the first entry";
        press(4);
        EXPECT_EQ(w->menuIdx.load(), 0) << "DOWN on the last visible entry";
        press(4);
        EXPECT_EQ(w->menuIdx.load(), 1);
    }
    w->menuIdx = 3; // "Remote Password" is read-only
    press(6);
    EXPECT_EQ(page(), 1);
    w->menuIdx = 2;
    press(6);
    EXPECT_EQ(page(), 2);
}

// Bit 0x08 of serviceFlags holds the user in the menu, both in the editor and on the list. Once it
// is cleared, BACK works again and also removes the message bit 0x08 from uiFlags.
TEST_F(DispatcherTest, ArmedSoftwareUpdateKeepsTheMenuOpen) {
    press(5);
    press(6);
    ASSERT_EQ(page(), 2);
    w->serviceFlags = 0x08;
    press(6);
    EXPECT_EQ(page(), 2) << "ENTER stays in the editor";
    // The page is set by hand, since ENTER has just been shown not to lead back to the list.
    w->menuPage = 1;
    press(1);
    EXPECT_EQ(page(), 1) << "BACK stays on the list";
    w->serviceFlags = 0;
    w->uiFlags = 0x08;
    press(1);
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(w->uiFlags.load() & 0x08, 0);
}

// ENTER in the editor goes on to the page whose bit is set in statusFlags: 0x02 to the utility
// page, 0x04 to the filters, 0x08 to the plots. With 0x0C both table bits are set and the filters
// win. Without a bit it returns to the list.
TEST_F(DispatcherTest, EditorEnterOpensTheSubPageOfItsPageFlag) {
    struct Case {
        uint8_t flags;
        int page;
    } cases[] = {{0x02, 6}, {0x04, 12}, {0x08, 15}, {0x0C, 12}, {0x00, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        w->menuPage = 2;
        w->statusFlags = c.flags;
        press(6);
        EXPECT_EQ(page(), c.page);
    }
}

// The refusals are tested in the order in which they can mask each other: first the bypass, which
// blocks fine tuning, then the disabled tune mode, which blocks bypass and manual tuning, and last
// a running tune, which blocks BACK.
TEST_F(DispatcherTest, TuneScreenRefusals) {
    press(4);
    w->tuneBypass = 1;
    press(2);
    EXPECT_TRUE(w->uiFlags.load() & 0x40) << "ByPass active.";
    w->uiFlags = 0;
    w->tuneBypass = 0;
    w->fineTuneOk = 0;
    press(2);
    EXPECT_EQ(w->fineTuneOk.load(), 1) << "fine tune";
    press(3);
    EXPECT_EQ(w->fineTuneOk.load(), 0) << "complete tune";

    w->autoTuneMode = 0;
    press(4);
    EXPECT_TRUE(w->uiFlags.load() & 0x20) << "TUNE not Enabled.";
    EXPECT_EQ(w->tuneBypass.load(), 0);
    press(6);
    EXPECT_EQ(page(), 3) << "no manual tuning either";

    w->tuneRunning = 1;
    press(1);
    EXPECT_EQ(page(), 3) << "BACK waits for the running tune";
    // The message bits have to go even though the page does not change, or the text would stay for
    // as long as the tune runs.
    EXPECT_EQ(w->uiFlags.load() & (0x02 | 0x20 | 0x40), 0) << "and clears the tune messages";
    w->tuneRunning = 0;
    press(1);
    EXPECT_EQ(page(), 0);
}

// Key 4 is pressed twice with different effects: on the main screen it opens the tune page, and
// there it switches the bypass.
TEST_F(DispatcherTest, TunerBypassToggleQueuesTheBypassCommand) {
    press(4);
    w->autoTuneMode = 1;
    press(4);
    EXPECT_EQ(w->tuneBypass.load(), 1);
    EXPECT_STREQ(w->tuneMessage, "Antenna Tuner Bypassed");
    EXPECT_EQ(queued(), std::vector<int>{LIN_TUNER_BYPASS});
    press(4);
    EXPECT_EQ(w->tuneBypass.load(), 0);
}

// The commands are compared with their order. Mode 1 differs from mode 0 by a single extra
// command, 9, in third place after 13.
TEST_F(DispatcherTest, LongManualKeyResetsTheAmplifierState) {
    struct Case {
        int mode;
        std::vector<int> commands;
    } cases[] = {
        {0, {17, 13, 22, 19, 21, 7, 14}},
        {1, {17, 13, 9, 22, 19, 21, 7, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        w->menuPage = 3;
        w->ModeWorkIdx = c.mode;
        press(6, longOf(6));
        EXPECT_EQ(queued(), c.commands);
        EXPECT_EQ(page(), 3);
    }
}

// Keys 2 and 4 step tuneL and tuneC down by one, keys 3 and 5 step them up, within 0 to 511.
TEST_F(DispatcherTest, ManualTuneStepsRepeatWithinTheRange) {
    w->autoTuneMode = 1;
    press(4);
    press(6);
    ASSERT_EQ(page(), 4);
    EXPECT_EQ(queued(), std::vector<int>{LIN_TUNER_READ});
    struct Case {
        int key;
        int start;
        std::atomic<int32_t> Works::*field;
        int after;
    } cases[] = {
        {2, 10, &Works::tuneL, 9},    {3, 10, &Works::tuneL, 11},   {4, 10, &Works::tuneC, 9},
        {5, 10, &Works::tuneC, 11},   {3, 511, &Works::tuneL, 511}, {2, 0, &Works::tuneL, 0},
        {5, 511, &Works::tuneC, 511}, {4, 0, &Works::tuneC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + " from " + std::to_string(c.start));
        (w.get()->*c.field) = c.start;
        EXPECT_EQ(press(c.key, longOf(c.key)), 1) << "held, the key repeats even at the end of the range";
        EXPECT_EQ((w.get()->*c.field).load(), c.after);
        // A step from 10 to 9 queues one tuner command. At 0 or 511 the value cannot move, so
        // nothing is sent although the key goes on repeating.
        EXPECT_EQ(queued(), c.after != c.start ? std::vector<int>{LIN_TUNER} : std::vector<int>{});
        EXPECT_EQ(press(c.key), 0) << "a short press does not repeat";
        // The short press may have moved the value again, so its command is discarded before the
        // next case compares the queue.
        queued();
    }
    EXPECT_EQ(caption(4, 3, 2), "     0");
}

// Starting the carrier puts the antenna input back from 2 to 0 and sends that to the amplifier.
// The caption of the key changes with the request, so it names what the next press will do.
TEST_F(DispatcherTest, StartTxKeyTogglesTheCarrierRequest) {
    w->menuPage = 4;
    w->ampStatus0 = 0x01;
    w->antennaIn = 2;
    press(6);
    EXPECT_EQ(w->bixTxRequest.load(), 0x13);
    EXPECT_EQ(w->antennaIn.load(), 0);
    EXPECT_EQ(queued(), std::vector<int>{LIN_ANT_IN});
    EXPECT_EQ(caption(4, 6, 1), "StopTX");
    // With this bit added the request is 0x33. Stopping leaves 0x01, so the added bit goes
    // together with 0x10 and 0x02, and bit 0 stays.
    w->bixTxRequest.fetch_or(0x20);
    press(6);
    EXPECT_EQ(w->bixTxRequest.load(), 0x01);
    EXPECT_EQ(caption(4, 6, 1), "StartTX");
}

// The page starts from the bank and antenna in use. With maxBank at 3 the valid banks are 0 to 2,
// so two presses from 1 go to 2 and then to 0. The antenna index wraps from 2 to 0 as well.
TEST_F(DispatcherTest, SaveTuneChoosesBankAndAntennaWithWrap) {
    w->menuPage = 4;
    w->bankIdx = 1;
    w->antennaIdx = 2;
    w->maxBank = 3;
    press(1);
    ASSERT_EQ(page(), 8);
    EXPECT_EQ(w->saveBank.load(), 1);
    EXPECT_EQ(w->saveAntenna.load(), 2);
    press(2);
    press(2);
    EXPECT_EQ(w->saveBank.load(), 0) << "from maxBank back to 0";
    press(3);
    EXPECT_EQ(w->saveAntenna.load(), 0);
}

// Four bands give rows 0 to 3, and the columns run from 0 to 4. Both wrap in either direction.
TEST_F(DispatcherTest, UtilityRowsAndColumnsWrap) {
    w->bandCount = 4;
    press(1, longOf(1));
    w->antRow = 0;
    press(3);
    EXPECT_EQ(w->antRow.load(), 3);
    press(4);
    EXPECT_EQ(w->antRow.load(), 0);
    press(6);
    ASSERT_EQ(page(), 7);
    EXPECT_EQ(w->antCol.load(), 0);
    press(2);
    EXPECT_EQ(w->antCol.load(), 4);
    press(3);
    EXPECT_EQ(w->antCol.load(), 0);
    w->ModeWorkIdx = 2;
    press(1);
    // A column of -1 means that no cell is being edited. It has to return when BACK leaves the
    // cell editor for the rows.
    EXPECT_EQ(w->antCol.load(), -1);
    EXPECT_EQ(caption(6, 2, 2), " FT-817");
}

TEST_F(DispatcherTest, BankCopyAndResetChooseWithinTheBanks) {
    w->maxBank = 3;
    w->bankIdx = 2;
    w->menuPage = 9;
    // This press opens the copy page and takes bankIdx as the source. The next one steps the
    // source from 2 to 0, since maxBank is 3.
    press(2);
    EXPECT_EQ(w->copyFromBank.load(), 2);
    press(2);
    EXPECT_EQ(w->copyFromBank.load(), 0);
    w->copyToBank = 2;
    press(3);
    EXPECT_EQ(w->copyToBank.load(), 0);
    // Three presses lead from the copy page to the utility page, from there to page 9 and on to
    // the reset page.
    press(1);
    press(5);
    press(3);
    ASSERT_EQ(page(), 11);
    EXPECT_EQ(w->resetBank.load(), 2);
    press(2);
    // The reset choice has one position more than the copy choice, 0 to maxBank inclusive, so it
    // wraps one step later.
    EXPECT_EQ(w->resetBank.load(), 3) << "the value maxBank means all banks";
    press(2);
    EXPECT_EQ(w->resetBank.load(), 0);
    w->forceBandUpdate = 0;
    press(6);
    EXPECT_EQ(w->forceBandUpdate.load(), -1);
    EXPECT_EQ(page(), 6);
}

TEST_F(DispatcherTest, AFilterRowWithItsStartAboveItsStopIsNotSavedAsItIs) {
    root.write("/opt/set/filter.txt", "7300000 7000000 1\n");
    LoadTabFiltri(w.get());
    // Read after loading, so that the comparison shows the effect of the two key presses alone.
    const std::string file = root.read("/opt/set/filter.txt");
    w->menuPage = 12;
    w->statusFlags = 0x04;
    w->filterIdx = 0;
    press(6); // open the row as the file has it
    ASSERT_EQ(page(), 13);
    press(6); // and ENTER at once
    EXPECT_EQ(w->filterEditStatus.load(), 3) << "NOT SAVED";
    EXPECT_EQ(root.read("/opt/set/filter.txt"), file);
}

// The presses depend on each other: the chosen field and step size carry over from one block to
// the next, so a press added or removed changes what the later ones act on.
TEST_F(DispatcherTest, FilterEditorStepsChecksAndSaves) {
    w->filterTable[7] = {1800000, 2000000, 1};
    w->menuPage = 12;
    w->statusFlags = 0x04;
    w->filterIdx = 0;
    press(3);
    EXPECT_EQ(w->filterIdx.load(), 7);
    press(6);
    ASSERT_EQ(page(), 13);
    EXPECT_EQ(w->editStart.load(), 1800000);

    press(3);
    press(3); // 1 MHz steps
    press(5);
    // 1800000 plus 1000000 is above the stop of 2000000. The editor accepts the step and marks it
    // with status 2, and it is ENTER that refuses, leaving the table row unchanged.
    EXPECT_EQ(w->editStart.load(), 2800000);
    EXPECT_EQ(w->filterEditStatus.load(), 2) << "start above stop";
    press(6);
    EXPECT_EQ(w->filterEditStatus.load(), 3) << "refused";
    EXPECT_EQ(w->filterTable[7].fStart, 1800000);
    press(4);
    press(4);
    press(4);
    // Three steps down from 2800000 give 1800000, 800000 and then 0 instead of -200000. The start
    // is below the stop again, so the status returns to 0.
    EXPECT_EQ(w->editStart.load(), 0) << "not below 0";
    EXPECT_EQ(w->filterEditStatus.load(), 0);

    press(2);
    press(2); // the enabled field: "-" and "+" both toggle
    press(4);
    EXPECT_EQ(w->editEnabled.load(), 0);
    press(5);
    EXPECT_EQ(w->editEnabled.load(), 1);
    press(4);
    press(6);
    EXPECT_EQ(w->filterEditStatus.load(), 1);
    EXPECT_EQ(w->filterTable[7].fStart, 0);
    EXPECT_EQ(w->filterTable[7].enabled, 0);

    // The largest step cannot carry the stop frequency past the largest value.
    press(2); // the start field
    press(3); // 10 MHz steps
    press(2); // the stop field
    // A step of 10 MHz would give 2150000000, above the 2147483647 an int32_t can hold, so the sum
    // has to be limited before it is stored.
    w->editStop = 2140000000;
    press(5);
    EXPECT_EQ(w->editStop.load(), INT32_MAX);
    press(1);
    EXPECT_EQ(page(), 12);
    press(1);
    EXPECT_EQ(page(), 1);
    EXPECT_EQ(w->statusFlags.load(), 0);
}

// The cases form one sequence: the four values carry over, so each row expects what the rows
// before it left. Reordering them would change the expected numbers.
TEST_F(DispatcherTest, PlotEditorLimitsAndSingleBandSave) {
    w->plotTable[11] = {2.0, 5, 9, 20};
    w->menuPage = 15;
    w->statusFlags = 0x08;
    press(3);
    EXPECT_EQ(w->plotIdx.load(), 11);
    press(5);
    EXPECT_TRUE(w->plotFlags.load() & 0x80) << "single band";
    press(6);
    ASSERT_EQ(page(), 16);
    struct Case {
        int field, key, presses;
        double offset;
        int level, pos, div;
    } cases[] = {
        {0, 4, 5, 0.0, 5, 9, 20}, // offset not below 0
        {0, 5, 3, 3.0, 5, 9, 20}, // no upper bound
        {1, 5, 300, 3.0, 200, 9, 20}, {1, 4, 500, 3.0, -200, 9, 20}, {2, 5, 5, 3.0, -200, 10, 20},
        {3, 5, 5, 3.0, -200, 10, 20}, {3, 4, 30, 3.0, -200, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + "/" + std::to_string(c.key));
        // Key 2 moves on to the next field, so it is pressed until the case's field is selected.
        while (w->plotField.load() != c.field)
            press(2);
        for (int i = 0; i < c.presses; i++)
            press(c.key);
        EXPECT_DOUBLE_EQ(w->editPlotOffset.load(), c.offset);
        EXPECT_EQ(w->editPlotLevel.load(), c.level);
        EXPECT_EQ(w->editPlotPos.load(), c.pos);
        EXPECT_EQ(w->editPlotDiv.load(), c.div);
    }
    press(6);
    EXPECT_DOUBLE_EQ(w->plotTable[11].offset, 3.0);
    EXPECT_EQ(w->plotTable[11].refLevel, -200);
    EXPECT_EQ(w->plotTable[11].pointDiv, 1);
    press(1);
    EXPECT_EQ(page(), 15);
}

// A row plotter.txt did not fill starts with a division of 0, below the editor's range: either
// key brings it in rather than being refused. An offset without upper bound stays as it is.
TEST_F(DispatcherTest, PlotEditorStepsARowFromOutsideItsRangeIntoIt) {
    // Only row 0 is in the file. The offset is its fourth number, although it comes first in the
    // table's struct.
    root.write("/opt/set/plotter.txt", "0 10 10 1e30\n");
    LoadPlotterFile(w.get());
    w->plotFlags = 0x80;
    w->statusFlags = 0x08;
    for (int key : {4, 5}) {
        SCOPED_TRACE(key);
        w->menuPage = 15;
        w->plotIdx = 3;
        press(6);
        ASSERT_EQ(page(), 16);
        ASSERT_EQ(w->editPlotDiv.load(), 0);
        while (w->plotField.load() != 3)
            press(2);
        press(key);
        // The results match a 0 that is first raised to 1, the lowest division: "+" then goes on
        // to 2, and "-" is held at 1.
        EXPECT_EQ(w->editPlotDiv.load(), key == 5 ? 2 : 1);
        // BACK leaves without saving, so the second key also starts from a division of 0.
        press(1);
    }
    w->menuPage = 15;
    w->plotIdx = 0;
    press(6);
    press(5);
    press(4);
    // At this size a step of 1.0 is far below the precision of a double, so adding and subtracting
    // it gives the same number. The expected value goes through float because 1e30 is not exact
    // there.
    EXPECT_DOUBLE_EQ(w->editPlotOffset.load(), double(1e30f));
}

// The same long press that opens the utility page from the main screen requests power off on pages
// 6 and 14. From then on, short and long presses of the six keys must leave the page alone.
TEST_F(DispatcherTest, PowerOffRequestStopsEveryKey) {
    for (int start : {6, 14}) {
        SCOPED_TRACE(start);
        w->shutdownState = 0;
        w->menuPage = start;
        w->statusFlags = start == 14 ? 0x01 : 0x02;
        press(1, longOf(1));
        EXPECT_EQ(w->shutdownState.load(), 1);
        for (int key = 1; key <= 6; key++) {
            press(key);
            press(key, longOf(key));
        }
        EXPECT_EQ(page(), start);
    }
}

// The wake-up leads to the main screen from inside an editor and clears the page's flags. It
// returns 0 even for a long press, so holding the waking key does not start repeating.
TEST_F(DispatcherTest, WakingKeyOnlyWakesTheDisplay) {
    for (int start : {2, 13}) {
        SCOPED_TRACE(start);
        w->menuPage = start;
        w->statusFlags = 0x04;
        w->screenSaverOn = 1;
        w->uiFlags = 0x01;
        w->filterField = 1;
        EXPECT_EQ(press(5, longOf(5)), 0);
        EXPECT_EQ(page(), 0);
        EXPECT_EQ(w->statusFlags.load(), 0);
        EXPECT_EQ(w->filterField.load(), 1) << "the key itself did nothing";
        EXPECT_EQ(w->uiFlags.load(), 0) << "no second-function hint left behind";
    }
}

} // namespace
