// The menu model: the flat table of the settings a user can change on the unit itself, the
// caption table of the key bar (two lines for each of the six keys on every screen), and the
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

struct CaptionLines {
    char line1[12];
    char line2[12];
};

struct ScreenCaptions {
    CaptionLines caption[6]; // keys 1 to 6
    uint8_t longMarks;       // bit 0: key 1 has a long-press action; bit 5: key 6 has one
};

// Indexed by the screen number; rows 5 and 17 to 19 stay empty.
constexpr int kCaptionScreens = 20;
extern ScreenCaptions Novamenu[kCaptionScreens];

// Attenuator steps; index 4 is the stand-by state.
extern const char AttVectStr[5][8];
// Auto-tune time-outs; index 0 is the longest.
extern const char SWRTimeout[5][8];

// Caption texts change from the key thread, the refresh loop and the amplifier link while the
// refresh loop draws them, so every write and the copy taken for drawing go through these.
// `key` is 1 to 6 and `line` 1 or 2; anything out of range changes nothing.
void SetCaption(int screen, int key, int line, const char* text);
void SetCaptionf(int screen, int key, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// A consistent copy of one screen's captions (an empty record for an unknown screen).
ScreenCaptions CopyCaptions(int screen);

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
