#include "tuning/autotune.h"

#include <cmath>

#include "core/tuneword.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/captions.h"
#include "services/cmdqueue.h"
#include "services/thresholds.h"
#include "settings/tunemem.h"

TuneParam tuneParam;
TuneParam miglioretuneParam;
TuneParam starttuneParam;
TuneParam vTuneParam[TUNE_HISTORY];
TuneParam TUNEtableL[TUNE_TABLE_ROWS];
int cnttune = 0;
const int SWRTimeoutCICLI[5] = {600, 400, 300, 200, 100};

void (*tunePause)(int ms) = platSleepMs;

namespace {

constexpr TuneParam kEmpty = {999.0f, 0.0f, 0, 0, 0};
constexpr int kFine = 18; // first row of the refined candidates

// Set while a step runs on the link thread: only there does the end of a tune wait for the
// tuner to settle. An abort from the key or refresh thread must not stall that thread.
thread_local bool inTuneStep = false;

bool isEmpty(const TuneParam& p) {
    return p.swr == kEmpty.swr && p.word == 0;
}

void logWordMode(uint32_t word) {
    if (word & TUNE_BIT_CL)
        platErr(" B ");
    if (word & TUNE_BIT_LC)
        platErr(" A ");
}

void setTuneC(Works* w, int c) {
    w->tuneC = c;
    SetC(w, c);
}

void setTuneL(Works* w, int l) {
    w->tuneL = l;
    SetI(w, l);
}

void applyParam(Works* w, const TuneParam& p) {
    w->tuneL = p.L;
    w->tuneC = p.C;
    w->tuneWord = p.word;
}

void next(Works* w) {
    w->tuneStep = w->tuneStep.load() + 1;
}

void go(Works* w, int state) {
    w->tuneStep = state;
}

// A step is worse when the newest SWR, in hundredths, is above the one before it.
bool worse() {
    return int(vTuneParam[0].swr * 100) > int(vTuneParam[1].swr * 100);
}

bool betterThanBest(const TuneParam& p) {
    return p.swr > 0 && p.swr < miglioretuneParam.swr;
}

// Start of every recorder: the measurement of the setting sent last.
void recordMeasurement(Works* w) {
    const bool high = w->ampStatus1.load() & 0x02;
    float swr = w->swr.load();
    if (high) {
        swr = 100;
        w->tuneRunning = 2;
    }
    tuneParam = {swr, w->fwdPower.load(), w->tuneL.load(), w->tuneC.load(), w->tuneWord.load()};
    platErr("%d-%d) Err ", cnttune, w->tuneStep.load());
    platErr(high ? "1 " : "0 ");
    platErr("SWR %05.2f ", double(tuneParam.swr));
    platErr("FWD %05.2f ", double(tuneParam.fwd));
    platErr("L %04d ", tuneParam.L);
    platErr("C %04d ", tuneParam.C);
    platErr("T %08x ", tuneParam.word);
    logWordMode(tuneParam.word);
    ++cnttune;
}

// The refinement and the hill climb stop at the target, or at 1.1 when no target is set.
int fineTargetReached(Works* w) {
    const float target = w->swrEscAutoTune.load();
    const float swr = tuneParam.swr;
    if (target > 1 && swr < target && swr > 0.01f) {
        platErr("x-ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND!\n", double(swr), double(swr));
        return 1;
    }
    if (target <= 1 && swr <= 1.1f && swr > 0.01f) {
        platErr("y-ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND!\n", double(swr), double(swr));
        return 1;
    }
    return 0;
}

int finishStep(Works* w, int reached) {
    if (reached) {
        TuneEnd(w);
        EscAutoTune(w, 1);
    }
    VerifyStopAutotune(w);
    return reached;
}

void setArrangement(Works* w, uint32_t bit, const char* label) {
    w->uiFlags.fetch_and(uint8_t(~0x80));
    cnttune = 0;
    w->tuneWord = (w->tuneWord.load() & ~TUNE_MODE_BITS) | bit;
    platErr("%s", label);
    setTuneC(w, 0);
    setTuneL(w, 0);
}

// The coarse grid: L doubles from 4 to 256 for each C of 1, 2, 4 ... 256, 511. False once the
// grid of the arrangement is done.
bool nextGridPoint(Works* w) {
    const int l = w->tuneL.load(), c = w->tuneC.load();
    if (l <= 255) {
        setTuneL(w, 2 * l);
    } else if (c != TUNE_VALUE_MAX) {
        setTuneC(w, 2 * c > TUNE_VALUE_MAX ? TUNE_VALUE_MAX : 2 * c);
        setTuneL(w, 4);
    } else {
        return false;
    }
    return true;
}

void startRefinement(Works* w) {
    Clr_vTuneParam_fast(w);
    SetCaption(0, 6, 2, "Off");
    setTuneC(w, tuneParam.C);
    setTuneL(w, tuneParam.L);
}

// One refinement direction of a candidate (states 451-454): delta on C or L, counted on the
// given step counter; true when the direction is exhausted.
bool refine(Works* w, bool onC, int delta, std::atomic<int32_t>& steps) {
    const int v = onC ? w->tuneC.load() : w->tuneL.load();
    const int n = v + delta;
    if (n < 0 || n > TUNE_VALUE_MAX)
        steps = 0;
    else if (onC)
        setTuneC(w, n);
    else
        setTuneL(w, n);
    steps = steps.load() - 1;
    return steps.load() < 0;
}

// One hill-climb step on C (states 204/205, 208/209); true when the direction is exhausted.
bool climbC(Works* w, int delta) {
    const int n = w->tuneC.load() + delta;
    if (worse() || n < 0 || n > TUNE_VALUE_MAX)
        w->tuneCSteps = 0;
    else
        setTuneC(w, n);
    w->tuneCSteps = w->tuneCSteps.load() - 1;
    return w->tuneCSteps.load() < 0;
}

void fineRowFromBest(Works* w) {
    const int row = kFine + w->tuneCounter.load();
    if (row >= kFine && row < TUNE_TABLE_ROWS)
        TUNEtableL[row] = miglioretuneParam;
}

void swapRows(int a, int b) {
    TuneParam t = TUNEtableL[a];
    TUNEtableL[a] = TUNEtableL[b];
    TUNEtableL[b] = t;
}

} // namespace

void Clr_vTuneParam(Works* works) {
    platErr("TUNE CLEAR\n");
    works->tuneEndSwr = 0;
    tuneParam = miglioretuneParam = kEmpty;
    for (auto& p : vTuneParam)
        p = kEmpty;
    for (auto& p : TUNEtableL)
        p = kEmpty;
}

void Clr_vTuneParam_fast(Works* works) {
    platErr("TUNE CLEAR\n");
    for (auto& p : vTuneParam)
        p = kEmpty;
    tuneParam = {works->swr.load(), works->fwdPower.load(), works->tuneL.load(), works->tuneC.load(),
                 works->tuneWord.load()};
    miglioretuneParam = starttuneParam = tuneParam;
    platErr("START : SWRstart %05.2f \n", double(tuneParam.swr));
}

void TuneEnd(Works* works) {
    // Before the first measurement there is nothing better than the setting in the tuner: an
    // empty record would send a word without arrangement.
    if (!isEmpty(miglioretuneParam)) {
        tuneParam = miglioretuneParam;
        works->swr = tuneParam.swr;
        works->fwdPower = tuneParam.fwd;
        applyParam(works, tuneParam);
        works->tuneEndSwr = tuneParam.swr;
    }
    const TuneParam& b = miglioretuneParam;
    platErr("miglioretuneParam %d-%d) SWR %05.2f FRW %05.2f L%4d C%4d T %08x ", cnttune,
            works->tuneStep.load(), double(b.swr), double(b.fwd), b.L, b.C, b.word);
    logWordMode(b.word);
    platErr(" (==>SWR %05.2f) TuneEnd\n", double(b.swr));
}

void CtrlNuovoTune(Works*) {
    if (betterThanBest(tuneParam)) {
        miglioretuneParam = tuneParam;
        platErr("Migliore: SWR %05.2f (L%i C%i) \n", double(tuneParam.swr), tuneParam.L, tuneParam.C);
    }
    for (int i = TUNE_HISTORY - 1; i > 0; --i)
        vTuneParam[i] = vTuneParam[i - 1];
    vTuneParam[0] = tuneParam;
}

void TuneTableSearchL(Works*) {
    const int l = tuneParam.L;
    int i = 0;
    if (l != 0) {
        if ((l & 0x1FF) == 0)
            return;
        while (!(l >> i & 1))
            ++i;
    }
    if (tuneParam.word & TUNE_BIT_CL)
        i += 9;
    if (tuneParam.swr > 0 && tuneParam.swr < TUNEtableL[i].swr) {
        TUNEtableL[i] = tuneParam;
        platErr("\n Insert TuneTable Course %i: SWR %05.2f (L%i C%i)", i, double(tuneParam.swr), tuneParam.L,
                tuneParam.C);
    }
}

void SortTuneTab() {
    for (int pass = 0; pass < kFine; ++pass)
        for (int j = 0; j + 1 < kFine; ++j)
            if (TUNEtableL[j].swr > TUNEtableL[j + 1].swr)
                swapRows(j, j + 1);
}

void SortTuneTab2() {
    for (int pass = 0; pass < kFine; ++pass)
        for (int j = kFine; j + 1 < TUNE_TABLE_ROWS; ++j)
            if (TUNEtableL[j].swr > TUNEtableL[j + 1].swr) {
                swapRows(j, j + 1);
                swapRows(j - kFine, j - kFine + 1);
            }
}

void StampaTuneTabL() {
    for (int i = 0; i < TUNE_TABLE_ROWS; ++i) {
        const TuneParam& p = TUNEtableL[i];
        platErr("TAB %s %2d) SWR %05.2f FWD %05.2f L%4d C%4d T %08x\n", i < kFine ? "COURSE" : "FINE", i,
                double(p.swr), double(p.fwd), p.L, p.C, p.word);
    }
}

void VerifyStopAutotune(Works* works) {
    // A search that has just ended is not ended a second time.
    if (works->ModeWorkIdx.load() == 1 && works->bixTransmitting.load() == 0 &&
        works->tuneRunning.load() != 0) {
        platErr("esc tune TUNEMENU Da BIX\n");
        EscAutoTune(works, 0);
        works->tuneTxFlags.fetch_or(0x08);
    }
}

int TuneStep(Works* works) {
    recordMeasurement(works);
    CtrlNuovoTune(works);
    TuneTableSearchL(works);
    const float target = works->swrEscAutoTune.load();
    platErr(" SWResc  %05.2f ", double(target));
    platErr("SWR[1] %05.2f SWR[0] %05.2f\n", double(vTuneParam[1].swr), double(vTuneParam[0].swr));
    const float swr = tuneParam.swr;
    int reached = 0;
    if (swr < target && swr > 0.01f) {
        platErr("ESC AUTO TUNE TARGET FOUND! %05.2f ( %01.4f) FOUND -> %05.2f!\n", double(swr), double(swr),
                double(target));
        reached = 1;
    }
    return finishStep(works, reached);
}

int TuneStepComplete(Works* works) {
    recordMeasurement(works);
    if (betterThanBest(tuneParam)) {
        miglioretuneParam = tuneParam;
        platErr("MIGLIORE:SWR %05.2f L %04d C %04d\n", double(tuneParam.swr), tuneParam.L, tuneParam.C);
    }
    return finishStep(works, fineTargetReached(works));
}

int TuneStepCompleteFine(Works* works) {
    recordMeasurement(works);
    CtrlNuovoTune(works);
    return finishStep(works, fineTargetReached(works));
}

void WaitTune1(Works* works) {
    const int mode = works->ModeWorkIdx.load();
    if (mode == 0 || mode == 2 || (mode == 1 && works->bixTransmitting.load() == 1)) {
        tunePause(3);
        works->tuneCounter = 3;
        cnttune = 0;
        next(works);
    }
}

void WaitTune2(Works* works) {
    tunePause(10);
    if (works->pwrInRaw.load() > 75) {
        const int before = works->tuneCounter.load();
        works->tuneCounter = before - 1;
        if (before == 1)
            next(works);
    }
    ++cnttune;
    if (cnttune > 30) {
        platErr("ERRORE TUNE PWR IN!!!\n ");
        go(works, 211);
        works->tuneNoDrive = 1;
    }
    platErr("wait tune... %i (%i)\n ", cnttune, works->tuneCounter.load());
    works->uiFlags.fetch_or(0x80);
}

void EscAutoTune(Works* works, int save) {
    const float best = miglioretuneParam.swr;
    // A best SWR of 0 is no measurement (no forward power), and a search that lacked the drive
    // measured nothing worth remembering.
    if (best > 0 && best <= 6 && works->tuneNoDrive.load() == 0) {
        if (save == 1)
            InsertTuneToMem(works, works->bankIdx.load(), works->antennaIdx.load());
    } else {
        AddErrore(works, works->tuneNoDrive.load() == 1 ? ERR_TUNE_LOW_PWR : ERR_TUNE_MAX_SWR);
        platErr("------- ERRORE MAX TUNE (%f)\n", double(tuneParam.swr));
    }
    if (inTuneStep)
        tunePause(1000);
    IncPNTIn_CMDLinear(works, LIN_ATT);
    cnttune = 0;
    if (works->autoTuneMode.load() & 0x01)
        works->tuneTxFlags.fetch_or(0x04);
    // The start raised the input-power threshold to its maximum for the carrier of the search;
    // the band's thresholds go out again now, not only at the next change of frequency.
    works->thrRow = -1;
    SearchCambioSoglie_TS(works);
    platErr("------- Esc AutoTune (0x%x)\n", unsigned(works->tuneTxFlags.load()));
    works->tuneRunning = 0;
    works->uiFlags.fetch_and(uint8_t(~0x80));
    works->tuneNoDrive = 0;
}

namespace {

void stepLimitReached(Works* w) {
    platErr("%d max cicli-> esco\n", cnttune);
    TuneEnd(w);
    EscAutoTune(w, 0);
    AddErrore(w, w->swrEscAutoTune.load() == 0 ? ERR_TUNE_TIMEOUT : ERR_TUNE_SWR);
    AttivaDisattivaProtezione(w, 1);
}

void completeSearch(Works* w, int state) {
    switch (state) {
    case 400:
        w->tuneCounter = 0;
        Clr_vTuneParam(w);
        platErr("--------------------  start auto tune bit combination\n");
        next(w);
        break;
    case 401:
        WaitTune1(w);
        break;
    case 402:
        WaitTune2(w);
        break;
    case 403:
        setArrangement(w, TUNE_BIT_LC, "----> A\n");
        next(w);
        break;
    case 404:
    case 407:
        if (TuneStep(w))
            break;
        setTuneC(w, 1);
        setTuneL(w, 4);
        next(w);
        break;
    case 405:
        if (TuneStep(w))
            break;
        if (!nextGridPoint(w))
            next(w);
        break;
    case 406:
        setArrangement(w, TUNE_BIT_CL, "----> B\n");
        next(w);
        break;
    case 408:
        if (TuneStep(w))
            break;
        if (!nextGridPoint(w)) {
            w->tuneCounter = 0;
            TuneEnd(w);
            next(w);
        }
        break;
    case 409:
        tunePause(100);
        next(w);
        break;
    case 410:
        ImpostaLblManuale(w);
        StampaTuneTabL();
        SortTuneTab();
        StampaTuneTabL();
        w->tuneCounter = 0;
        platErr("------------ end tune bit type------------ START FINE:\n ");
        go(w, 450);
        break;
    case 450:
        next(w);
        startRefinement(w);
        w->tuneCSteps = 3;
        w->tuneLSteps = 20;
        break;
    case 451:
    case 452:
    case 453:
    case 454: {
        if (TuneStepComplete(w)) {
            fineRowFromBest(w);
            go(w, 455);
            break;
        }
        const bool onC = state <= 452;
        const int delta = (state == 451 || state == 453) ? 1 : -1;
        if (!refine(w, onC, delta, onC ? w->tuneCSteps : w->tuneLSteps))
            break;
        if (state == 454) {
            next(w);
            fineRowFromBest(w);
            break;
        }
        applyParam(w, miglioretuneParam);
        w->tuneCSteps = 3;
        w->tuneLSteps = 20;
        next(w);
        break;
    }
    case 455: {
        const int i = w->tuneCounter.load() + 1;
        w->tuneCounter = i;
        if (i <= 2 && TUNEtableL[i].swr < 10) {
            miglioretuneParam = TUNEtableL[i];
            TuneEnd(w);
            platErr("------------ NEXT TUNE FINE %i L%4d C%4d T %08x:\n ", i, TUNEtableL[i].L,
                    TUNEtableL[i].C, TUNEtableL[i].word);
            go(w, 456);
        } else {
            SortTuneTab2();
            miglioretuneParam = TUNEtableL[kFine];
            TuneEnd(w);
            platErr("------------ END TUNE FINE %i) L%4d C%4d T %08x:\n ", i, TUNEtableL[kFine].L,
                    TUNEtableL[kFine].C, TUNEtableL[kFine].word);
            w->tuneCounter = 0;
            go(w, 457);
        }
        break;
    }
    case 456:
        go(w, 450);
        break;
    case 457:
        StampaTuneTabL();
        platErr("------------ START TUNE FINE 2 \n ");
        go(w, 200);
        break;
    }
}

// The fast search. Its grid: every pair of these values of C and L, in each arrangement.
constexpr int kFastGrid[] = {0, 8, 64, 511};
constexpr int kFastGridSize = 4;
constexpr int kFastFirstStep = 64;
// The compass directions on (C, L), the axes first; the direction at index d ^ 1 is the opposite
// of d. The diagonals matter: a match lies in a narrow valley across C and L, along which no
// single axis step goes down.
constexpr int kCompass[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
constexpr int kDirections = int(sizeof kCompass / sizeof kCompass[0]);
// Steps at or below which the diagonals are tried too; above, the axes find the valley faster.
constexpr int kDiagonalStep = 1;


struct FastSearch {
    int grid = 0;          // grid point measured by the present step
    TuneParam centre{};    // best point of the compass search
    int step = 0;          // distance of the neighbours from the centre
    int dir = 0;           // direction of the neighbour measured by the present step
    int tried = 0;         // directions found no better at this centre and step
    int cameFrom = -1;     // direction of the centre the search just left (known no better)
};
FastSearch fast;

int directions() {
    return fast.step <= kDiagonalStep ? kDirections : 4;
}

bool betterThanCentre() {
    return tuneParam.swr > 0 && tuneParam.swr < fast.centre.swr;
}

void setGridPoint(Works* w) {
    setTuneC(w, kFastGrid[fast.grid / kFastGridSize]);
    setTuneL(w, kFastGrid[fast.grid % kFastGridSize]);
}

void fastArrangement(Works* w, uint32_t bit, const char* label) {
    w->tuneWord = (w->tuneWord.load() & ~TUNE_MODE_BITS) | bit;
    platErr("%s", label);
    fast.grid = 0;
    setGridPoint(w);
}

// Puts the next neighbour of the centre into the tuner; false when no step is left. A neighbour
// outside the tuner's range, or the centre the search came from, counts as no better unmeasured.
bool nextNeighbour(Works* w) {
    for (;;) {
        if (fast.tried >= directions()) {
            fast.step /= 2;
            fast.tried = 0;
            fast.cameFrom = -1;
            if (fast.step < 1)
                return false;
            platErr("FAST TUNE step %d\n", fast.step);
        }
        const int c = fast.centre.C + kCompass[fast.dir][0] * fast.step;
        const int l = fast.centre.L + kCompass[fast.dir][1] * fast.step;
        if (c >= 0 && c <= TUNE_VALUE_MAX && l >= 0 && l <= TUNE_VALUE_MAX && fast.dir != fast.cameFrom) {
            applyParam(w, fast.centre);
            setTuneC(w, c);
            setTuneL(w, l);
            return true;
        }
        ++fast.tried;
        fast.dir = (fast.dir + 1) % directions();
    }
}

void startCompass() {
    fast.centre = miglioretuneParam;
    fast.step = kFastFirstStep;
    fast.dir = 0;
    fast.tried = 0;
    fast.cameFrom = -1;
    platErr("FAST TUNE centre SWR %05.2f L%4d C%4d step %d\n", double(fast.centre.swr), fast.centre.L,
            fast.centre.C, fast.step);
}

// Ends the search on the best point; it goes out with the next command and is stored one step
// later, as the other searches end.
void endFast(Works* w) {
    TuneEnd(w);
    go(w, TUNE_FAST_START + 12);
}

void fastSearch(Works* w, int state) {
    switch (state - TUNE_FAST_START) {
    case 0:
        w->tuneCounter = 0;
        Clr_vTuneParam(w);
        platErr("--------------------  start fast auto tune\n");
        next(w);
        break;
    case 1:
        WaitTune1(w);
        break;
    case 2:
        WaitTune2(w);
        break;
    case 3:
        w->uiFlags.fetch_and(uint8_t(~0x80));
        cnttune = 0;
        fastArrangement(w, TUNE_BIT_LC, "----> A\n");
        next(w);
        break;
    case 4:
    case 5:
        if (TuneStepCompleteFine(w))
            break;
        if (++fast.grid < kFastGridSize * kFastGridSize) {
            setGridPoint(w);
        } else if (state == TUNE_FAST_START + 4) {
            fastArrangement(w, TUNE_BIT_CL, "----> B\n");
            next(w);
        } else {
            startCompass();
            if (nextNeighbour(w))
                go(w, TUNE_FAST_START + 10);
            else
                endFast(w);
        }
        break;
    case 10: {
        if (TuneStepCompleteFine(w))
            break;
        if (betterThanCentre()) {
            fast.centre = tuneParam;
            fast.tried = 0;
            fast.cameFrom = fast.dir ^ 1;
        } else {
            ++fast.tried;
            fast.dir = (fast.dir + 1) % directions();
        }
        if (!nextNeighbour(w))
            endFast(w);
        break;
    }
    case 12:
        EscAutoTune(w, 1);
        break;
    }
}

void resetToStartC(Works* w) {
    setTuneC(w, starttuneParam.C);
    w->tuneCSteps = 32;
}

void newC(Works* w) {
    platErr("--- start new C:\n");
    w->tuneCSteps = 32;
}

void fineSearch(Works* w, int state) {
    switch (state) {
    case 200:
        next(w);
        startRefinement(w);
        w->tuneCSteps = 5;
        w->tuneLSteps = 5;
        break;
    case 201:
        WaitTune1(w);
        break;
    case 202:
        WaitTune2(w);
        break;
    case 203:
        w->uiFlags.fetch_and(uint8_t(~0x80));
        Clr_vTuneParam_fast(w);
        w->tuneCSteps = 32;
        w->tuneLSteps = 5;
        next(w);
        break;
    case 204:
    case 205:
    case 208:
    case 209:
        if (TuneStepCompleteFine(w))
            break;
        if (climbC(w, (state == 204 || state == 208) ? 1 : -1)) {
            resetToStartC(w);
            go(w, state == 209 ? 207 : state + 1);
        }
        break;
    case 206: {
        if (TuneStepCompleteFine(w))
            break;
        if (refine(w, false, -1, w->tuneLSteps)) {
            w->tuneLSteps = 5;
            setTuneL(w, starttuneParam.L);
            setTuneC(w, starttuneParam.C);
            next(w);
        } else {
            newC(w);
            go(w, 204);
        }
        break;
    }
    case 207:
        if (TuneStepCompleteFine(w))
            break;
        if (refine(w, false, 1, w->tuneLSteps)) {
            w->tuneLSteps = 5;
            TuneEnd(w);
            go(w, 210);
        } else {
            newC(w);
            setTuneC(w, starttuneParam.C);
            next(w);
        }
        break;
    case 210:
        w->tuneCounter = w->tuneCounter.load() + 1;
        tunePause(100);
        if (w->tuneCounter.load() >= 6)
            next(w);
        break;
    case 211:
        EscAutoTune(w, 1);
        break;
    }
}

} // namespace

void TuneTask(Works* works) {
    if (works->cmdQueueUrgent.load())
        return;
    inTuneStep = true;
    int limitIdx = works->autoTuneMaxCicli.load();
    if (limitIdx < 0 || limitIdx > 4)
        limitIdx = 0;
    if (cnttune > SWRTimeoutCICLI[limitIdx]) {
        stepLimitReached(works);
    } else {
        const int state = works->tuneStep.load();
        if (state >= TUNE_FAST_START)
            fastSearch(works, state);
        else if (state >= 400)
            completeSearch(works, state);
        else
            fineSearch(works, state);
    }
    inTuneStep = false;
}
