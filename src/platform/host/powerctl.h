// Host profile: a model of the power controller on the two-wire link. It stands where the
// controller's chip would and sees only what the chip sees: the output latch, the direction of
// the data pin and the clock edges the program makes in the mapped GPIO block. It answers on the
// data pin's bit of the level word, so the program's bit-level code runs as it does on the board.
//
// The bench sets the replies in ROOT/run/powerctl.txt, one "name value" pair a line (names
// version, v12, v15, vamp, state; values 0 to 255, decimal or 0x hex); the file is read again
// whenever it changes. Every command that is not a periodic read is appended to
// ROOT/var/log/powerctl.log as "<seconds since the epoch> cmd <hex> reply <hex>", which is how the
// bench learns of a power-off command.
#pragma once

#include <cstddef>
#include <cstdint>

// What the controller answers, by the low three bits of a command.
struct PowerCtlReplies {
    uint8_t version = 0x0C;
    uint8_t v12 = 141;  // about 12 V with the small amplifier's divider
    uint8_t v15 = 177;  // about 15 V
    uint8_t vamp = 163; // about 13.8 V
    uint8_t state = 0;  // bit 0: remote mode
};

// The wire side of the model.
struct PowerCtlModel {
    PowerCtlReplies replies;
    uint32_t latch = 0;     // output levels as the set and clear writes leave them
    bool clockHigh = false; // clock line at the last look
    bool dataOutput = true; // the program drives the data pin
    int commandBits = 0;    // bits of the command clocked in so far
    uint8_t command = 0;
    int replyPulse = -1;    // clock pulses of the reply given so far; -1 outside a reply
    uint16_t replyBits = 0; // twelve bits to put out, most significant first
    bool lineLow = false;   // the model pulls the data line low
    // Called with each whole command before it is answered (the bench's file, the command log).
    void (*onCommand)(PowerCtlModel* model, uint8_t command, void* ctx) = nullptr;
    void* ctx = nullptr;
    // Called after the reply is chosen.
    void (*onReply)(PowerCtlModel* model, uint8_t command, uint8_t reply, void* ctx) = nullptr;
};

// The reply byte to a command, and its effect: 0x95 puts the controller in remote mode (state
// bit 0 set), 0xA5 in local mode. Slots 4, 6 and 7 have no reading and answer the idle level.
uint8_t powerCtlAnswer(PowerCtlReplies* replies, uint8_t command);
// Looks at the block once: follows the latch, the data pin's direction and the clock, takes a
// command bit on a falling clock edge, and puts the next reply bit on the line on a falling edge
// while the data pin is an input. Writes only the data pin's bit of the level word.
void powerCtlStep(PowerCtlModel* model, volatile uint32_t* regs);
// Reads the bench's reply file text. The whole text is checked first: false, and replies
// unchanged, when a line is not "name value" (one blank between, none around) with a known name
// and a value of 0 to 255 in decimal digits or "0x" and hex digits (leading zeros are decimal).
bool powerCtlParse(const char* text, size_t len, PowerCtlReplies* replies);

// Identity of the reply file last looked at, so that it is read again only once it changed.
struct PowerCtlFileSeen {
    bool valid = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0;
};
enum PowerCtlFileResult { POWERCTL_FILE_UNCHANGED, POWERCTL_FILE_TAKEN, POWERCTL_FILE_REFUSED };
// Reads the reply file at `path` when it changed since `seen`. Only a regular file of less than
// 512 bytes is taken, and it is opened without blocking: a FIFO or a device put there must never
// hold the key thread. No file: unchanged, the replies stay as they are.
PowerCtlFileResult powerCtlReadFile(const char* path, PowerCtlFileSeen* seen, PowerCtlReplies* replies);
// True for the periodic reads, which the command log leaves out.
bool powerCtlPeriodic(uint8_t command);
