// The answers of the amplifier's microcontroller turned into fields of `works`: versions and
// EEPROM texts, confirmations, and the status answer with the status bits, the power, current
// and temperature readings and the fault bits. Each answer also chooses the link's next state.
#pragma once

struct Works;

// Decodes one answer frame without its CRC digits ("ST...;"); length counts the ';'. Frames
// shorter than three characters are ignored. A refused, unknown or malformed answer changes no
// field and has the command sent again. Runs on the link thread only.
void DecodeCatCmd(Works* works, const char* text, int length);
// 0-15 for a hexadecimal digit (either case), else -1.
int charToInt(char c);
