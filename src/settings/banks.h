// The receive filter table (filter.txt), the band table of each memory bank (its antenna file)
// and the bank operations: load, save, copy, reset, change to the next bank.
#pragma once

#include <cstddef>

struct Works;

constexpr int kBandRows = 11;
constexpr int kFilterRows = 8;

// Interface modes named by the "!" line of an antenna file.
enum WorkMode { MODE_GENERIC = 0, MODE_BIX = 1, MODE_817 = 2 };

// filter.txt: read at start-up (all filters disabled when it is missing) and written by the
// filter editor with its fixed header.
void LoadTabFiltri(Works* works);
int SaveTabFiltri(Works* works);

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
// Band table, the three tune memories and the interface mode of a bank, then the mode applied.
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

// Applying the interface mode of a loaded bank starts and stops transceiver links and tells the
// amplifier, which belongs above the files; start-up hands that step over here. Without it a
// load, copy or reset of a bank only reads the files.
struct BankHooks {
    void (*applyWorkMode)(Works* works);
};
void SetBankHooks(const BankHooks& hooks);
