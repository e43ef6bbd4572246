// The power controller's model, written from the controller's side of the wire: it knows the
// chip's register layout and the link's pins, and nothing of the program's code.
#include "platform/host/powerctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Word indices of the registers the chip's pins are seen through.
constexpr int kFsel0 = 0x00 / 4, kSet0 = 0x1C / 4, kClr0 = 0x28 / 4, kLev0 = 0x34 / 4;
constexpr int kDataPin = 4, kClockPin = 6;
constexpr int kReplyPulses = 12;
// The first four reply pulses carry nothing; the line stays at its idle level for them.
constexpr uint16_t kReplyLead = 0xF00;

// Writes the data pin's bit of the level word through the byte that holds it, so the key bits
// the bench writes into the upper bytes of the same word are never raced with.
void putDataLevel(volatile uint32_t* regs, bool high) {
    volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(regs + kLev0);
    int idx = std::endian::native == std::endian::little ? kDataPin / 8 : 3 - kDataPin / 8;
    uint8_t mask = uint8_t(1u << (kDataPin % 8));
    uint8_t old = bytes[idx];
    uint8_t now = high ? uint8_t(old | mask) : uint8_t(old & ~mask);
    if (now != old)
        bytes[idx] = now;
}

// A reply value: decimal digits, or "0x" and hex digits; 0 to 255.
bool parseValue(const std::string& v, uint8_t* out) {
    const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    const size_t first = hex ? 2 : 0;
    if (v.size() <= first)
        return false;
    unsigned n = 0;
    for (size_t i = first; i < v.size(); ++i) {
        const char c = v[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        n = n * (hex ? 16 : 10) + unsigned(d);
        if (n > 255)
            return false;
    }
    *out = uint8_t(n);
    return true;
}

// The bench writes a few short lines; anything this long is no reply file.
constexpr size_t kFileMax = 512;

PowerCtlFileSeen identity(const struct stat& st) {
    PowerCtlFileSeen s;
    s.valid = true;
    s.dev = uint64_t(st.st_dev);
    s.ino = uint64_t(st.st_ino);
    s.size = int64_t(st.st_size);
    s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

bool sameFile(const PowerCtlFileSeen& a, const PowerCtlFileSeen& b) {
    return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

} // namespace

uint8_t powerCtlAnswer(PowerCtlReplies* r, uint8_t command) {
    if (command == 0x95)
        r->state |= 1;
    else if (command == 0xA5)
        r->state &= uint8_t(~1u);
    switch (command & 7) {
    case 0:
        return r->version;
    case 1:
        return r->v12;
    case 2:
        return r->v15;
    case 3:
        return r->vamp;
    case 5:
        return r->state;
    default:
        return 0xFF;
    }
}

bool powerCtlPeriodic(uint8_t command) {
    switch (command) {
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3:
    case 0xD5:
        return true;
    default:
        return false;
    }
}

void powerCtlStep(PowerCtlModel* m, volatile uint32_t* regs) {
    m->latch = (m->latch | regs[kSet0]) & ~regs[kClr0];
    bool dataOutput = ((regs[kFsel0] >> (3 * kDataPin)) & 7) == 1;
    bool clockHigh = (m->latch >> kClockPin) & 1;
    if (dataOutput != m->dataOutput) {
        m->dataOutput = dataOutput;
        if (dataOutput) {
            // The program takes the line back: whatever came before is over.
            m->commandBits = 0;
            m->command = 0;
            m->replyPulse = -1;
            m->lineLow = false;
        } else {
            // Turn-around: a reply follows only a whole command.
            m->replyPulse = m->commandBits == 8 ? 0 : -1;
        }
    }
    if (m->clockHigh && !clockHigh) {
        if (dataOutput) {
            if (m->commandBits < 8) {
                m->command = uint8_t((m->command << 1) | ((m->latch >> kDataPin) & 1));
                if (++m->commandBits == 8) {
                    if (m->onCommand)
                        m->onCommand(m, m->command, m->ctx);
                    uint8_t reply = powerCtlAnswer(&m->replies, m->command);
                    if (m->onReply)
                        m->onReply(m, m->command, reply, m->ctx);
                    m->replyBits = uint16_t(kReplyLead | reply);
                }
            }
        } else if (m->replyPulse >= 0 && m->replyPulse < kReplyPulses) {
            m->lineLow = !((m->replyBits >> (kReplyPulses - 1 - m->replyPulse)) & 1);
            ++m->replyPulse;
        }
    }
    m->clockHigh = clockHigh;
    // An input reads what the model puts on the line, or the pull-up's idle high.
    putDataLevel(regs, dataOutput ? ((m->latch >> kDataPin) & 1) : !m->lineLow);
}

bool powerCtlParse(const char* text, size_t len, PowerCtlReplies* out) {
    static const struct {
        const char* name;
        uint8_t PowerCtlReplies::*field;
    } names[] = {
        {"version", &PowerCtlReplies::version}, {"v12", &PowerCtlReplies::v12},
        {"v15", &PowerCtlReplies::v15},         {"vamp", &PowerCtlReplies::vamp},
        {"state", &PowerCtlReplies::state},
    };
    PowerCtlReplies next = *out;
    std::string all(text, len);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            return false;
        std::string name = line.substr(0, sp);
        uint8_t v;
        if (!parseValue(line.substr(sp + 1), &v))
            return false;
        bool known = false;
        for (const auto& n : names) {
            if (name == n.name) {
                next.*n.field = v;
                known = true;
            }
        }
        if (!known)
            return false;
    }
    *out = next;
    return true;
}

PowerCtlFileResult powerCtlReadFile(const char* path, PowerCtlFileSeen* seen, PowerCtlReplies* replies) {
    struct stat st {};
    if (stat(path, &st) != 0)
        return POWERCTL_FILE_UNCHANGED;
    PowerCtlFileSeen now = identity(st);
    if (sameFile(now, *seen))
        return POWERCTL_FILE_UNCHANGED;
    *seen = now;
    if (!S_ISREG(st.st_mode))
        return POWERCTL_FILE_REFUSED;
    // Non-blocking, and checked again once open: the name may have been replaced in between.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return POWERCTL_FILE_REFUSED;
    char buf[kFileMax];
    size_t n = 0;
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (whole) {
        ssize_t r = read(fd, buf + n, sizeof buf - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            whole = r == 0;
            break;
        }
        n += size_t(r);
        if (n == sizeof buf)
            whole = false;
    }
    close(fd);
    if (!whole || !powerCtlParse(buf, n, replies))
        return POWERCTL_FILE_REFUSED;
    return POWERCTL_FILE_TAKEN;
}
