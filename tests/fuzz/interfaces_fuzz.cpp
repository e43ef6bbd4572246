// The interface file's reader on arbitrary text, and the save's rewrite of what it read: with
// nothing edited the text comes back byte for byte; with edited values only the lines of the four
// keywords differ, line for line, and the text reads back as the values edited.
#include "fuzz/fuzz_support.h"
#include "settings/lan.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

void parse(const std::string& text) {
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!in) {
        // fmemopen refuses an empty buffer: an empty file.
        in = fmemopen(const_cast<char*>(""), 1, "r");
        fgetc(in);
    }
    ParseLanParam(in);
    fclose(in);
}

// The lines with their line ends, as a reader of the file splits them.
std::vector<std::string> linesOf(const std::string& t) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < t.size()) {
        size_t end = t.find_first_of("\r\n", p);
        if (end == std::string::npos)
            end = t.size();
        if (end < t.size() && t[end] == '\r')
            ++end;
        if (end < t.size() && t[end] == '\n')
            ++end;
        lines.push_back(t.substr(p, end - p));
        p = end;
    }
    return lines;
}

bool keywordLine(const std::string& line) {
    const size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos)
        return false;
    const size_t end = line.find_first_of(" \t\r\n", at);
    const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return word == "address" || word == "netmask" || word == "gateway" || word == "nameserver" ||
           word == "dns-nameservers";
}

bool same(const uint8_t a[4], const uint8_t b[4]) {
    return memcmp(a, b, 4) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last 17 bytes, when there are that many, are the edit: four addresses and the two
    // "none" marks; the rest is the file.
    const size_t editSize = size >= 17 ? 17 : 0;
    const std::string file(reinterpret_cast<const char*>(data), size - editSize);
    parse(file);
    // Every address text stays terminated inside its field.
    for (const char* t : {IP, NetMask, Gateway, DNS})
        if (strnlen(t, 32) == 32)
            fuzzFail("an address text fills its field", t);
    const bool hadNetmask = NetMask[0] != '\0', hadGateway = Gateway[0] != '\0', hadDns = DNS[0] != '\0';

    std::string out;
    const bool ok = RewriteLanText(file, out);
    if (ok && out != file)
        fuzzFail("a save with nothing edited changed the file", out);
    if (!ok && !out.empty())
        fuzzFail("a refused save gave a text", out);
    if (!ok || editSize == 0)
        return 0;

    const uint8_t* e = data + size - editSize;
    memcpy(IP_v, e, 4);
    memcpy(NetMask_v, e + 4, 4);
    memcpy(Gateway_v, e + 8, 4);
    memcpy(DNS_v, e + 12, 4);
    Gateway_none = e[16] & 1;
    DNS_none = (e[16] >> 1) & 1;
    uint8_t ip[4], mask[4], gateway[4], dns[4];
    memcpy(ip, IP_v, 4);
    memcpy(mask, NetMask_v, 4);
    memcpy(gateway, Gateway_v, 4);
    memcpy(dns, DNS_v, 4);
    const uint8_t gatewayNone = Gateway_none, dnsNone = DNS_none;
    if (!RewriteLanText(file, out))
        fuzzFail("a save refused a file it took before", "");

    const std::vector<std::string> before = linesOf(file), after = linesOf(out);
    if (before.size() != after.size())
        fuzzFail("a save changed the number of lines", out);
    int changed = 0;
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) {
            ++changed;
            if (!keywordLine(before[i]) || !keywordLine(after[i]))
                fuzzFail("a save changed a line it does not edit", before[i] + "\n->\n" + after[i]);
        }
    if (changed > 4)
        fuzzFail("a save changed more lines than there are values", out);

    // Saved again with the same values, nothing changes; read again, the values are the edited ones.
    std::string again;
    if (!RewriteLanText(out, again) || again != out)
        fuzzFail("a second save of the same values changed the file", again);
    parse(out);
    if (!same(IP_v, ip) || (hadNetmask && !same(NetMask_v, mask)))
        fuzzFail("the saved address or netmask reads back otherwise", IP);
    if ((hadGateway && Gateway_none != gatewayNone) || (hadGateway && !gatewayNone && !same(Gateway_v, gateway)))
        fuzzFail("the saved gateway reads back otherwise", Gateway);
    if ((hadDns && DNS_none != dnsNone) || (hadDns && !dnsNone && !same(DNS_v, dns)))
        fuzzFail("the saved name server reads back otherwise", DNS);
    return 0;
}
