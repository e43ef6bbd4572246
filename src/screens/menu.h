// The menu model: the flat table of the settings a user can change on the unit itself and the
// value texts the menu list and the editor show.
#pragma once

#include <cstddef>
#include <cstdint>

struct Works;

struct MenuItem {
    char label[24];     // room for the longest label, "Bix PttOut (menu 56)", with its terminator
    uint8_t readOnly;   // cannot be opened in the editor; the list shows no ENTER caption
    uint8_t cursorEdit; // an address edited one octet at a time ("<" and ">" are shown)
};

struct MenuEntry {
    int32_t id; // the number shown in front of the entry
    char section[20];
    MenuItem items[10]; // only item 0 is filled and used
    int32_t itemCount;
};

constexpr int kMenuEntries = 37;
extern MenuEntry menuPar[kMenuEntries];

// Auto-tune time-outs; index 0 is the longest.
extern const char SWRTimeout[5][8];

// The item menuIdx / menuItemIdx selects, or nullptr when they point outside the table.
const MenuItem* SelectedMenuItem(Works* works);

// Fills the menu table, the error descriptors and the caption table; once, at start-up.
void InitMenuNova(Works* works);

// Room for any value text of the menu.
constexpr size_t kMenuValueSize = 128;
// The value text of entry `index` as the menu shows it; nothing is written for an item other
// than 0 or an unknown entry (out stays as it was). `out` holds `outSize` bytes.
void LoadParameterMenu(Works* works, char* out, int index, int item, size_t outSize = kMenuValueSize);
// The octets and cursor of the LAN address the last value text showed, for the page's cursor.
extern uint8_t* LAN_vect;
extern int LAN_idx;
