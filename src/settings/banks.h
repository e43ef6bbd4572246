// The receive filter table (filter.txt), the band table of each memory bank (its antenna file)
// and the bank operations: load, save, copy, reset, change to the next bank.
#pragma once

#include <cstddef>

struct Works;

constexpr int kBankCount = 20;
constexpr int kBandRows = 11;
constexpr int kFilterRows = 8;

// Interface modes named by the "!" line of an antenna file.
enum WorkMode { MODE_GENERIC = 0, MODE_BIX = 1, MODE_817 = 2 };

// Files of a bank: which 0..2 the tune memory of antenna 1..3, 3 the antenna file. The path is
// built from the two numbers alone; false (and an empty text) when either is out of range.
bool bankFilePath(int bank, int which, char* out, size_t size);

// filter.txt: read at start-up (all filters disabled when it is missing) and written by the
// filter editor with its fixed header.
void LoadTabFiltri(Works* works);
int SaveTabFiltri(Works* works);
// Picks the first enabled filter holding freqHz and queues the filter command when the choice
// changed.
void SetFilterFromfreq(Works* works);

// Default band names and limits, bandCount 11; keepFlags 0 also resets the per-band fields.
void InitTabAntenna(Works* works, int keepFlags);
// Reads the bank's antenna file into bandTable; returns the bank's interface mode (1 when the
// file is missing or names none).
int LoadTabConfig(Works* works, int bank);
// Writes bandTable to the bank's antenna file under the header of ModeWorkIdx; 0 on success.
int SaveTabConfig(Works* works, int bank);
// Records the antenna, tuner bypass, attenuator and operate state in the band row of freqHz,
// then rewrites the file (also when no row holds freqHz).
int SaveToBank(Works* works, int bank, int antennaIdx);
// Debug screens: a uniform table (antenna 1, tuner bypassed, attenuator `step` or standby).
void SaveToBankDebug(Works* works, int bank, int step);
// Band table, the three tune memories and the interface mode of a bank.
void LoadAllBankTable(Works* works, int bank);
// Next memory bank (wrapping after maxBank), saved and loaded.
void ChangeBanco(Works* works);
// First band row holding freqHz (both limits included), or -1.
int SearchBandaIdx(Works* works);
// Deletes one file of a bank (which as in bankFilePath); 0 on success.
int DeleteFileConf(Works* works, int bank, int which);

// Bank copy of the menus: bank `from`'s band table (with its interface mode) and tune memories
// saved as bank `to`; the current bank is loaded again afterwards.
void CopyBank(Works* works, int from, int to);
// Bank reset of the menus: deletes the four files of `bank`, of every bank below maxBank when
// `bank` equals maxBank; then loads the current bank again.
void ResetBank(Works* works, int bank);
