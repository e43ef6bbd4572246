// The commands whose answers the decoder reads, with the letters the link records when it sends
// them. A fuzz input names the command it answers by its first byte, so that most inputs reach
// the decoding of a matching answer rather than the refusal of a foreign one.
#pragma once

#include "amplifier/linear.h"
#include "core/works.h"
#include "errors/errors.h"
#include "screens/errorkeys.h"
#include "settings/calibration.h"
#include "settings/setup.h"

#include <cstdint>

struct SentCommand {
    int number;
    char letters[3];
};

inline constexpr SentCommand kSentCommands[] = {
    {LIN_VERSION, "VS"},    {LIN_STATUS, "ST"},     {LIN_ANTENNA, "SA"},       {LIN_FREQ_READ, "FM"},
    {LIN_FREQ, "FA"},       {LIN_TUNER_READ, "MT"}, {LIN_TUNER, "MT"},         {LIN_FREQ_SENSE, "FS"},
    {LIN_CLEAR_PROT, "CP"}, {LIN_ATT, "AT"},        {LIN_ATT_MAX, "AT"},       {LIN_PROT_OFF, "MP"},
    {LIN_PROT_ON, "MP"},    {LIN_BYPASS_OFF, "AB"}, {LIN_BYPASS_ON, "AB"},     {LIN_ANT_IN, "AN"},
    {LIN_THRESHOLDS, "TS"}, {LIN_FAN, "FN"},        {LIN_PROT_PARAMS, "PS"},   {LIN_FILTER, "SF"},
    {LIN_RESET_READ, "MR"}, {LIN_GENERIC, "GM"},    {LIN_SETTINGS_READ, "GS"}, {LIN_EEPROM0, "ER"},
    {LIN_EEPROM1, "ER"},    {LIN_EEPROM2, "ER"},    {LIN_EEPROM3, "ER"},       {LIN_TUNER_DEFAULT, "CL"},
    {LIN_MULTIPLIER, "CM"}, {LIN_TUNER_MEM, "MT"},  {LIN_FAN_CPU, "FN"},       {LIN_ATT_TUNE, "AT"},
};
inline constexpr int kSentCommandCount = int(sizeof kSentCommands / sizeof kSentCommands[0]);

// The record as the link thread has it once the amplifier is set up: the settings' defaults, the
// error descriptors, one calibration row for every frequency, and `sent` as the last command.
inline void prepareAnsweredRecord(Works* w, SetupRecord* setup, CalibRow (&rows)[2],
                                  const SentCommand& sent) {
    w->setup = setup;
    initSetup(w);
    setup->EnableLinear = '1';
    w->runFlag = 1;
    w->linFD = -1;
    InitErrorTable(w);
    w->errorMute = 0;
    RegisterErrorRecovery();
    w->ampInitDone = 1;
    w->powerMultiplier = 1.0;
    rows[0].freqStart = 0;
    rows[0].kFwd = rows[0].kRefl = 1e-4f;
    rows[0].kPwin = 1e-6f;
    rows[1].freqStart = 100000000;
    w->calibTable = rows;
    w->calibRows = 2;
    w->freqHz = 14070000;
    linearProcessStatus = LIN_STATE_DECODE;
    LastCmdSent(w, sent.letters[0], sent.letters[1], sent.number);
}
