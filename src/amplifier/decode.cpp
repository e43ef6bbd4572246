/*
 * Decodes one amplifier answer into works and decides what the link sends next. DecodeCatCmd finds
 * the end of the payload, sends refusals to the retry path and splits the rest into status,
 * multiplier and other answers. A status answer is checked whole before its first field is stored,
 * so its decoder reads the positions without testing again. Other accepted answers ask for a
 * status poll next, and the status answer in turn takes the next queued command, so polls and
 * commands alternate. Readings are stored only once the multiplier answer has set ampInitDone.
 */
#include "amplifier/decode.h"

#include "amplifier/conversions.h"
#include "amplifier/temperature.h"
#include "core/works.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "services/captions.h"
#include "services/cmdqueue.h"
#include "settings/sidefiles.h"
#include "tuning/autotune.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The frame as the decoder sees it: the characters before the first ';' (the payload).
struct Answer {
    // Points into the caller's buffer, so an Answer must not outlive the call.
    const char* text;
    // Equals length when the frame has no ';'.
    int payload; // index of the ';'
    int length;
};

bool isDec(char c) {
    return c >= '0' && c <= '9';
}

// Decimal number of n digits at pos, -1 when a digit is missing or is not one.
long long decField(const Answer& a, int pos, int n) {
    if (pos + n > a.payload)
        return -1;
    // The frequency field has eleven digits, more than 32 bits can hold.
    long long v = 0;
    for (int i = pos; i < pos + n; i++) {
        if (!isDec(a.text[i]))
            return -1;
        v = v * 10 + (a.text[i] - '0');
    }
    return v;
}

// A raw reading of the status answer: four decimal digits of a 12-bit value.
bool isReading(const Answer& a, int pos) {
    long long v = decField(a, pos, 4);
    return v >= 0 && v <= 4095;
}

// A position past the payload gives -1 just like a bad character, so callers need one test for
// both.
int hexAt(const Answer& a, int pos) {
    return pos < a.payload ? charToInt(a.text[pos]) : -1;
}

// Bytes of an EEPROM page: pairs of hex digits from position 6, high nibble first.
bool eepromBytes(const Answer& a, int count, char* out) {
    // The characters "41" become the byte 0x41. On failure the earlier bytes are already written,
    // so callers decode into a local buffer and copy only after success.
    for (int k = 0; k < count; k++) {
        int hi = hexAt(a, 6 + 2 * k), lo = hexAt(a, 7 + 2 * k);
        if (hi < 0 || lo < 0)
            return false;
        out[k] = char(hi * 16 + lo);
    }
    return true;
}

void rejectAnswer(Works* w, const Answer& a) {
    platErr("---------------------------------------cmd non riconosciuto:%.*s\n", a.length, a.text);
    GestRetrayCMD(w);
    platSleepMs(20);
}

// The page answers of the amplifier's EEPROM; false when the page or its data are malformed.
bool decodeEeprom(Works* w, const Answer& a) {
    char bytes[32];
    // The sixth character is the page digit, the last one of the "ER000n" command. A payload too
    // short to hold it falls into the default case and is refused.
    switch (a.payload > 5 ? a.text[5] : 0) {
    case '0':
        if (!eepromBytes(a, 32, bytes))
            return false;
        // The size of the field decides how many of the 32 decoded bytes are kept, so it must not
        // exceed 32. The same holds for companyName.
        setSharedBytes(w, w->serialNumber, bytes, sizeof w->serialNumber);
        platErr("EE0:%.*s\n", int(sizeof w->serialNumber), w->serialNumber);
        return true;
    case '1':
        if (!eepromBytes(a, 32, bytes))
            return false;
        setSharedBytes(w, w->companyName, bytes, sizeof w->companyName);
        platErr("EE1:%.*s \n", int(sizeof w->companyName), w->companyName);
        return true;
    case '2':
        if (!eepromBytes(a, 8, bytes))
            return false;
        w->ampType = bytes[0];
        w->maxPower = bytes[1];
        setSharedBytes(w, w->hwVersion, bytes + 2, sizeof w->hwVersion);
        // maxPower holds a character, so the comparison is with '1' and not with 1. The same test
        // selects the peak power limit in decodeStatus.
        number_ofStep_meter_FWD = w->maxPower.load() == '1' ? 120 : 60;
        platErr("EE2: %x %x %.*s\n", unsigned((unsigned char)w->ampType.load()),
                unsigned((unsigned char)w->maxPower.load()), int(sizeof w->hwVersion), w->hwVersion);
        return true;
    case '3': {
        if (!eepromBytes(a, 11, bytes))
            return false;
        char num[12];
        memcpy(num, bytes, 11);
        num[11] = 0;
        double v = strtod(num, nullptr);
        // Text that is no number parses as 0 and fails this test. The old multiplier then stays,
        // but the answer still counts as good and is not requested again.
        if (v > 0 && v < 2)
            w->powerMultiplier = v;
        platErr("EE3: %01.09f (%s , %.*s)\n", w->powerMultiplier.load(), num, a.length, a.text);
        return true;
    }
    default:
        return false;
    }
}

// The amplifier's status answer has fixed positions; one that does not is not decoded at all.
bool statusWellFormed(Works* w, const Answer& a) {
    // Position 30 is the last one needed: status digits at 2 and 3, six readings of four digits
    // from 4 to 27, fault digits at 28 and 29, and one more status digit. The optional peak
    // reading starts at 32.
    if (a.payload < 31)
        return false;
    for (int pos : {2, 3, 28, 29, 30})
        if (hexAt(a, pos) < 0)
            return false;
    for (int pos = 4; pos < 28; pos += 4)
        if (!isReading(a, pos))
            return false;
    if (w->enablePwrPeak.load() == 1 && !isReading(a, 32))
        return false;
    return true;
}

// The pending flag is dropped only after the display has been cleared, and both flags go together,
// ready for the next fault.
void clearProtectionFlagsIfCleared(Works* w) {
    if (w->errorFlags.load() & ERRSTATE_DISPLAY_CLEARED)
        w->errorFlags.fetch_and(uint8_t(~(ERRSTATE_PROTECTION_PENDING | ERRSTATE_DISPLAY_CLEARED)));
}

// A previous value of 0 means no reading yet, so the first one is taken whole. Later ones count
// for a tenth: 40 followed by 50 gives 41.
float smooth(float previous, float t) {
    return previous == 0.0f ? t : (9.0f * previous + t) / 10.0f;
}

void decodeStatus(Works* w, const Answer& a) {
    if (w->ampInitDone.load() == 1) {
        if (w->errorResend.load() == 2) {
            if (auto serial = GetErrorRecovery().GestErroreSerial)
                serial(w);
            platErr(">>> ERRORI: End Gest Errori!!\n");
            w->errorResend = 0;
        }

        uint8_t s0 = uint8_t(hexAt(a, 2)), s1 = uint8_t(hexAt(a, 3));
        // The low digit comes first here, the reverse of the EEPROM pages: "08" means 0x80.
        uint8_t faults = uint8_t(hexAt(a, 28) + 16 * hexAt(a, 29));
        w->ampStatus0 = s0;
        w->ampStatus1 = s1;
        w->ampFaults = faults;
        w->ampStatus3 = uint8_t(hexAt(a, 30));

        // The amplifier may change its bypass by itself, so its status bit overrides the local
        // state.
        if ((s1 & 0x08) && w->ampBypass.load() == 0) {
            platErr("--------------- AMPL ERRORE : bypass on %.*s\n", a.length, a.text);
            w->ampBypass = 1;
        } else if (!(s1 & 0x08) && w->ampBypass.load() == 1) {
            platErr("--------------- AMPL ERRORE : bypass off %.*s\n", a.length, a.text);
            w->ampBypass = 0;
        }

        // The two values differ while an attenuator command is not yet confirmed by its AT answer.
        // Taking the status bits then would undo the new choice with the old step; during a tune
        // the attenuator may be set differently on purpose.
        if (w->tuneRunning.load() == 0 && w->attenuatorAmp.load() == w->attenuator.load()) {
            static const char* const kPadText[4] = {"STATE DA ERRORE : attenuatore 3dB=off 2dB=off\n",
                                                    "STATE DA ERRORE : attenuatore 3dB=off 2dB=on\n",
                                                    "STATE DA ERRORE : attenuatore 3dB=on 2dB=off\n",
                                                    "STATE DA ERRORE : attenuatore 3dB=on 2dB=on\n"};
            // Bit 3 is the 3 dB pad and counts 2, bit 2 is the 2 dB pad and counts 1, so both bits
            // together give step 3.
            uint8_t used = (s0 & 0x08) ? ((s0 & 0x04) ? 3 : 2) : ((s0 & 0x04) ? 1 : 0);
            if (used != w->attenuator.load()) {
                w->attenuator = used;
                w->attenuatorAmp = used;
                w->attenuatorReq = used;
                SetAttenuatorLabel(w);
                platErr("%s", kPadText[used]);
            }
        }

        uint8_t mr = w->microResetFlags.load();
        // Bit 0 is set by an MR0 answer and bit 1 marks the reset as reported, so the error is
        // added once and not at every poll.
        if ((faults & 0x80) && (mr & 0x01) && !(mr & 0x02)) {
            AddErrore(w, ERR_MICRO_RESET);
            w->microResetFlags.fetch_or(0x02);
            platErr("Add Err RESET MICRO\n");
        }

        // The mask leaves out 0x20, handled on its own below, and 0x80, the reset handled above.
        if (faults & 0x5F) {
            // This bit takes precedence: when it is set, the other fault bits are not named.
            if (faults & 0x40) {
                AddErrore(w, ERR_BAND_STDBY);
            } else {
                static const char* const kFaultName[5] = {"I OUT", "REFL", "FWD", "SENS PW", "FILTER TX"};
                // Several causes can be named at once: 0x06 gives both REFL and FWD.
                for (int bit = 0; bit < 5; bit++)
                    if (faults & (1 << bit))
                        SetErrorCaption2(w, ERR_AMP_FAULT, kFaultName[bit]);
                AddErrore(w, ERR_AMP_FAULT);
            }
        } else {
            DeleteErrore(w, ERR_AMP_FAULT);
            clearProtectionFlagsIfCleared(w);
        }

        if (faults & 0x20)
            AddErrore(w, ERR_PWR_IN);

        if (s1 & 0x02) {
            AddErrore(w, ERR_HI_SWR);
        } else {
            DeleteErrore(w, ERR_HI_SWR);
            clearProtectionFlagsIfCleared(w);
        }
        if (!(s1 & 0x04))
            clearProtectionFlagsIfCleared(w);

        // tempLogReset keeps the restart of the log to the first transmitting status; without it
        // each poll would remove the file again.
        if (w->enableLogTemp.load() == 1 && (s1 & 0x01) && w->tempLogReset.load() == 0) {
            platErr("REMOVE file LOG \n");
            LogTempFunction(w, -1);
            LogTempFunction(w, 0);
            w->tempLogReset = 1;
        }

        // statusWellFormed has limited these to 0..4095, so they fit 16 bits and -1 cannot occur.
        int16_t pwrInRaw = int16_t(decField(a, 4, 4)), fwdRaw = int16_t(decField(a, 8, 4)),
                reflRaw = int16_t(decField(a, 12, 4));
        w->pwrInRaw = pwrInRaw;
        w->fwdRaw = fwdRaw;
        w->reflRaw = reflRaw;
        float pwrIn = CalcolaWatt(unsigned(w->KostPWRIN.load()), unsigned(pwrInRaw), SearchK(w, 2));
        float fwd = CalcolaWatt(unsigned(w->KostFORW.load()), unsigned(fwdRaw), SearchK(w, 0));
        float refl =
            CalcolaWatt(unsigned(w->KostREFL.load()), unsigned(reflRaw), SearchK(w, 1)) + SearchK(w, 3) * fwd;
        // The correction by the forward power can push the sum below zero, and the square root
        // further down needs a value of zero or more.
        if (refl < 0)
            refl = 0;
        float swr = 0;
        // At 0.3 W or less of forward power the ratio is not computed. Reflected power above 0.5 W
        // then counts as the worst case, 100, and otherwise the SWR is 0, meaning no measurement.
        if (fwd > 0.3f) {
            if (fwd < refl) {
                swr = 100;
            } else {
                float rho = sqrtf(refl / fwd);
                // With 100 W forward and 4 W reflected, rho is 0.2 and the SWR 1.2 / 0.8 = 1.5.
                // Equal powers would divide by zero, so they give 100 directly.
                swr = rho == 1.0f ? 100.0f : (1 + rho) / (1 - rho);
            }
        } else if (refl > 0.5f) {
            swr = 100;
        }
        if (swr > 100)
            swr = 100;
        w->pwrIn = pwrIn;
        w->fwdPower = fwd;
        w->reflPower = refl;
        w->swr = swr;

        w->ampCurrentRaw = float(decField(a, 16, 4));
        w->tempBoard = smooth(w->tempBoard.load(), CalcolaTemp(uint16_t(decField(a, 20, 4))));
        w->tempHeatsink = smooth(w->tempHeatsink.load(), CalcolaTemp(uint16_t(decField(a, 24, 4))));

        if (w->enablePwrPeak.load() == 1) {
            float r = float(decField(a, 32, 4));
            // The peak is the plain square law without the zero offset that fwd uses, limited to
            // 130 or 70 W by model.
            float peak = SearchK(w, 0) * r * r;
            float limit = w->maxPower.load() == '1' ? 130.0f : 70.0f;
            w->fwdPeakPower = peak > limit ? limit : peak;
        }

        searchPercentVentola(w);
        GestTemperatureFunction(w, ERR_TEMP1_HIGH, ERR_TEMP1_WAS_HIGH, ERR_TEMP1_WARN, w->tempBoard.load(),
                                w->maxTemperature.load());
        GestTemperatureFunction(w, ERR_TEMP2_HIGH, ERR_TEMP2_WAS_HIGH, ERR_TEMP2_WARN, w->tempHeatsink.load(),
                                w->maxTemperature2.load());
    }

    // Runs even before ampInitDone, because the command queue has to advance during initialisation
    // as well.
    switch (w->tuneRunning.load()) {
    case 1:
        // With an SWR of 10 or less, the first status after the new tuner word is skipped through
        // state 3 and the one after it is used; a higher SWR uses the very next status. The state
        // is stored before TuneTask runs, so whatever TuneTask writes to it stands.
        if (w->swr.load() <= 10)
            w->tuneRunning = 3;
        TuneTask(w);
        linearProcessStatus = LIN_TUNER;
        break;
    case 2:
        // State 2 inserts one clearing of the protections before the tune goes on.
        linearProcessStatus = LIN_CLEAR_PROT;
        w->tuneRunning = 1;
        break;
    case 3:
        linearProcessStatus = LIN_STATUS;
        w->tuneRunning = 1;
        platSleepMs(10);
        break;
    default: {
        int cmd = PopCmdLinear(w);
        // An empty queue gives a negative number; the link then reads the frequency, so it is
        // never idle.
        linearProcessStatus = cmd < 0 ? LIN_FREQ_READ : cmd;
        break;
    }
    }
    platSleepMs(10);
}

// Decodes the answers other than the status answer; false when the answer is unknown or malformed.
bool decodeOther(Works* w, const Answer& a) {
    const char* t = a.text;
    // DecodeCatCmd passes on at least three characters, so t[0] to t[2] can be read without a
    // length test.
    char l1 = t[0], l2 = t[1];
    auto is = [&](const char* s) { return l1 == s[0] && l2 == s[1]; };
    if (is("VS")) {
        // The version is always seven characters; a shorter answer would copy the ';' and
        // whatever follows it.
        if (a.payload - 3 < int(sizeof w->fwVersion))
            return false;
        setSharedBytes(w, w->fwVersion, t + 3, sizeof w->fwVersion);
    } else if (is("TU")) {
        if (!isDec(t[2]))
            return false;
        w->tuAnswer = uint8_t(t[2] - '0');
    } else if (is("SA")) {
        // antennaIdx indexes the three antennas' tables: any other digit would reach past them.
        if (t[2] < '1' || t[2] > '3')
            return false;
        w->antennaIdx = t[2] - '1';
    } else if (is("FM")) {
        long long f = decField(a, 3, 11);
        if (f < 0)
            return false;
        // Zero or a value beyond 32 signed bits is accepted as an answer but leaves the last
        // frequency in place.
        if (f > 0 && f <= 0x7FFFFFFF)
            w->freqAmpHz = int32_t(f);
    } else if (is("FA") || is("MT") || is("FS") || is("MP") || is("TS")) {
        // confirmation only
    } else if (is("CP")) {
        w->errorMute.fetch_and(uint8_t(~0x01));
    } else if (is("AT")) {
        // The inverse of SetAttenuatorCMD: "AT10" gives 2. decodeStatus waits for this value to
        // equal attenuator before it trusts the status bits.
        if (a.payload >= 4 && (t[2] == '0' || t[2] == '1') && (t[3] == '0' || t[3] == '1'))
            w->attenuatorAmp = uint8_t((t[2] - '0') * 2 + (t[3] - '0'));
        platErr("ATTENUATORE SET: %x (%x)\n", unsigned(w->attenuatorAmp.load()),
                unsigned(w->attenuator.load()));
    } else if (is("AB")) {
        platErr(">> ByPass Ampl: %.*s\n", a.length, t);
        if (t[2] == '1')
            w->ampBypass = 1;
        else if (t[2] == '0')
            w->ampBypass = 0;
    } else if (is("AN")) {
        if (!isDec(t[2]))
            return false;
        platErr("read antenna %.*s\n", a.length, t);
        w->antennaIn = t[2] - '0';
        platErr("N Used Antenna: %i\n", w->antennaIn.load() + 1);
        // Marks the input antenna as read, but only for a request that is waiting for it.
        if (w->bixTxRequest.load() & 0x10)
            w->bixTxRequest.fetch_or(0x20);
    } else if (is("FN")) {
        platErr("Ventola: %.*s\n", a.length, t);
    } else if (is("PS")) {
        platErr("Protezioni automatiche setted : %.*s\n", a.length, t);
    } else if (is("SF")) {
        platErr("Pilotaggio Relè : %.*s\n", a.length, t);
    } else if (is("SE")) {
        platErr("SERVICE ATTIVO!! : %.*s\n", a.length, t);
    } else if (is("MR")) {
        platErr("RESET MICRO: %.*s\n", a.length, t);
        // Arms the reset detection again: bit 0 enables it, and clearing bit 1 lets decodeStatus
        // report the next reset.
        if (t[2] == '0') {
            w->microResetFlags.fetch_or(0x01);
            w->microResetFlags.fetch_and(uint8_t(~0x02));
        }
        platErr("RESET MICRO ----------------------------------  %x\n", unsigned(w->microResetFlags.load()));
    } else if (is("GM")) {
        platErr("Impostazioni Generic mode : %.*s\n", a.length, t);
    } else if (is("GS")) {
        int n = 0;
        // At most ten characters and the terminator are stored, so the field needs eleven bytes. A
        // shorter text is logged but kept, since LIN_SETTINGS sends this text back.
        while (n < 10 && 2 + n < a.length && t[2 + n] != ';') {
            w->generalSettings[n] = t[2 + n];
            n++;
        }
        w->generalSettings[n] = 0;
        if (n < 10)
            platErr("ERRORE!! Impostazioni Generali\n");
        platErr("Impostazioni Generali : %s (%.*s)\n", w->generalSettings, a.length, t);
    } else if (is("ER")) {
        if (!decodeEeprom(w, a))
            return false;
    } else {
        return false;
    }
    return true;
}

} // namespace

int charToInt(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void DecodeCatCmd(Works* w, const char* text, int length) {
    if (!text || length < 3)
        return;
    Answer a{text, 0, length};
    while (a.payload < length && text[a.payload] != ';')
        a.payload++;
    char mark = text[2];
    // Tested before the letters, because a refusal carries its mark in the third position whatever
    // command it answers.
    if (mark == '?' || mark == '!' || mark == '&') {
        platErr("---------------------------------------CMD Errato:%.*s\n", length, text);
        GestRetrayCMD(w);
        platSleepMs(20);
        return;
    }
    if (text[0] == 'S' && text[1] == 'T') {
        if (!statusWellFormed(w, a)) {
            rejectAnswer(w, a);
            return;
        }
        decodeStatus(w, a);
        return;
    }
    // The answer to LIN_MULTIPLIER ends the initialisation: from the next status answer on,
    // decodeStatus stores readings and faults.
    if (text[0] == 'C' && text[1] == 'M') {
        platErr("!!!!!!!!!!!!!!!!!!Impostazioni Moltiplicatore OK: %.*s\n", length, text);
        NextCmdPriority(w, LIN_STATUS);
        platSleepMs(20);
        w->ampInitDone = 1;
        return;
    }
    if (!decodeOther(w, a)) {
        rejectAnswer(w, a);
        return;
    }
    // Polling the status after each accepted answer is what brings the link back to the queue,
    // which only decodeStatus empties here.
    NextCmdPriority(w, LIN_STATUS);
    platSleepMs(20);
}
