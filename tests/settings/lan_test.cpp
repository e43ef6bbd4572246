/*
 * Exercises the network settings: reading an interfaces file, editing the values in memory, saving
 * them back, stepping an address part, and judging the output of a status command. ReadLanParam
 * fills globals such as IP, IP_v and DNS_v from the file under a temporary root; a test then
 * changes the byte arrays and SaveLanParam rewrites the file from them. These globals outlive a
 * single test, so a test that looks at them reads a file first. A script in place of sudo logs its
 * arguments, which shows whether and in what order the network was restarted.
 */
#include "settings/lan.h"

#include "core/works.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct LanTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override { InitGlobalVar(w.get()); }
    // Feeds the text to ParseLanStatus as if a command had printed it. The const_cast is there
    // because fmemopen takes a non-const buffer; a stream opened with "r" does not write to it.
    void status(const char* output) {
        FILE* f = fmemopen(const_cast<char*>(output), strlen(output), "r");
        ParseLanStatus(w.get(), f);
        fclose(f);
    }
};

const char* kInterfaces = "auto eth0\niface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\n"
                          "gateway 192.168.1.1\nnameserver 8.8.4.4\n";

// $0 is the script's own path, usr/bin/sudo under the root, so two levels above its directory is
// the root itself and the log lands in var/log there. A call adds one line.
const char* kSudoRecorder = "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../../var/log/sudo.calls\"\n";

// A file as a Debian system lays it out, longer than fifty lines: indented stanzas, comments,
// carriage returns before the line feeds and no line feed after the last line. The unit's stanza
// comes after line fifty.
std::string debianInterfaces() {
    std::string t = "# interfaces(5) file used by ifup(8) and ifdown(8)\r\n";
    for (int i = 0; i < 50; ++i)
        t += "# line " + std::to_string(i) + " of the notes the installer left\r\n";
    t += "auto lo\r\niface lo inet loopback\r\n\r\nauto eth0\r\niface eth0 inet static\r\n"
         "    address 192.168.1.20\r\n\tnetmask\t255.255.255.0\r\n    gateway 192.168.1.1\r\n"
         "    dns-nameservers 8.8.8.8 8.8.4.4\r\n    # address 10.9.9.9 would be the spare\r\n"
         "    mtu 1500";
    return t;
}

// Replaces the first match. A missing text fails the test here, by name, and the unchanged string
// goes back so that the caller's comparison can still run.
std::string replaced(std::string t, const std::string& from, const std::string& to) {
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
}

TEST_F(LanTest, ReadThenSaveKeepsOtherLinesAndRewritesTheAddresses) {
    root.write("/opt/set/interfaces", kInterfaces);
    root.command("/usr/bin/sudo", kSudoRecorder);
    ASSERT_EQ(ReadLanParam(), 0);
    EXPECT_STREQ(IP, "192.168.1.20");
    EXPECT_EQ(IP_v[0], 192);
    EXPECT_EQ(IP_v[3], 20);
    EXPECT_STREQ(DNS, "8.8.4.4");
    EXPECT_EQ(Gateway_none, 0);
    // The save takes its values from the byte arrays and flags, not from the IP text, so this is
    // where an edit has to go.
    IP_v[3] = 21;
    // With the flag set the save keeps the gateway line but writes no address after the keyword.
    Gateway_none = 1;
    DNS_v[3] = 8;
    w->lanBusy = 1; // a status read is running: the save must not start a second one
    EXPECT_EQ(SaveLanParam(w.get()), 0);
    EXPECT_EQ(root.read("/opt/set/interfaces"),
              "auto eth0\niface eth0 inet static\naddress 192.168.1.21\nnetmask 255.255.255.0\ngateway \n"
              "dns-nameservers 8.8.4.8\n");
    // Down must come before up, and the loopback interface is left out of both.
    EXPECT_EQ(root.read("/var/log/sudo.calls"), "ifdown --exclude=lo -a\nifup --exclude=lo -a\n");
}

TEST_F(LanTest, LongIndentedFileWithCarriageReturnsKeepsEveryLineTheEditLeaves) {
    const std::string file = debianInterfaces();
    root.write("/opt/set/interfaces", file);
    root.command("/usr/bin/sudo", kSudoRecorder);
    ASSERT_EQ(ReadLanParam(), 0);
    EXPECT_STREQ(IP, "192.168.1.20");
    EXPECT_STREQ(NetMask, "255.255.255.0");
    EXPECT_STREQ(Gateway, "192.168.1.1");
    EXPECT_STREQ(DNS, "8.8.8.8");
    EXPECT_EQ(Gateway_none, 0);
    EXPECT_EQ(DNS_none, 0);

    w->lanBusy = 1;
    // Nothing edited: the file comes back byte for byte.
    EXPECT_EQ(SaveLanParam(w.get()), 0);
    EXPECT_EQ(root.read("/opt/set/interfaces"), file);

    IP_v[3] = 30;
    // Changes the first name server alone; the second one on the same line has to survive the
    // save.
    DNS_v[3] = 9;
    EXPECT_EQ(SaveLanParam(w.get()), 0);
    // The search text includes the indent and the line end, so it matches the live address line
    // and not the commented one, and both must still be there after the save.
    std::string want = replaced(file, "    address 192.168.1.20\r\n", "    address 192.168.1.30\r\n");
    want = replaced(want, "dns-nameservers 8.8.8.8 8.8.4.4", "dns-nameservers 8.8.8.9 8.8.4.4");
    EXPECT_EQ(root.read("/opt/set/interfaces"), want);
    ASSERT_EQ(ReadLanParam(), 0);
    EXPECT_STREQ(IP, "192.168.1.30");
}

TEST_F(LanTest, ValuesAsTheLinesHoldThem) {
    struct {
        const char* legend;
        const char* file;
        const char* ip;
        const char* dns;
    } cases[] = {
        {"no line feed after the value", "address 192.168.1.20", "192.168.1.20", ""},
        {"carriage return and line feed", "address 192.168.1.20\r\nnameserver 1.1.1.1\r\n", "192.168.1.20",
         "1.1.1.1"},
        {"lone carriage returns", "address 10.0.0.2\rdns-nameservers 9.9.9.9\r", "10.0.0.2", "9.9.9.9"},
        {"tabs and blanks before and between", " \t address\t \t10.0.0.3  # static\n", "10.0.0.3", ""},
        {"a later line overrides", "address 10.0.0.4\naddress 10.0.0.5\n", "10.0.0.5", ""},
        {"a commented line is no value", "address 10.0.0.6\n#address 10.0.0.7\n# address 10.0.0.8\n",
         "10.0.0.6", ""},
        {"a keyword inside a word is no keyword", "addresses 10.0.0.9\nhwaddress 1\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        root.write("/opt/set/interfaces", c.file);
        ASSERT_EQ(ReadLanParam(), 0);
        EXPECT_STREQ(IP, c.ip);
        EXPECT_STREQ(DNS, c.dns);
        EXPECT_EQ(DNS_none, c.dns[0] ? 0 : 1);
    }
    // A name server of fewer parts than four after one of four: the rest are zeros again.
    root.write("/opt/set/interfaces", "nameserver 9\n");
    ASSERT_EQ(ReadLanParam(), 0);
    EXPECT_EQ(DNS_v[0], 9);
    EXPECT_EQ(DNS_v[1] | DNS_v[2] | DNS_v[3], 0);
}

TEST_F(LanTest, SaveWithoutAnAddressLineFailsAndLeavesTheNetworkAlone) {
    const std::string file = "auto eth0\niface eth0 inet dhcp\n    dns-nameservers 8.8.8.8\n";
    root.write("/opt/set/interfaces", file);
    root.command("/usr/bin/sudo", kSudoRecorder);
    ASSERT_EQ(ReadLanParam(), 0);
    // Gives the save a changed address that it has no line for.
    IP_v[0] = 10;
    EXPECT_EQ(SaveLanParam(w.get()), LAN_SAVE_NO_ADDRESS);
    EXPECT_EQ(root.read("/opt/set/interfaces"), file);
    // The recorder creates this file on its first call, so a missing file means that sudo was not
    // run.
    EXPECT_FALSE(root.exists("/var/log/sudo.calls")) << "the network was restarted";
}

// The first argument picks the action: 4 goes to the next part and 3 to the previous one, wrapping
// between 3 and 0, while 2 adds one and 1 subtracts one, wrapping between 255 and 0. Another value
// such as 9 changes nothing and returns the position it was given.
TEST_F(LanTest, ModifyIPWrapsAndMovesTheCursor) {
    uint8_t parts[4] = {255, 0, 0, 0};
    EXPECT_EQ(ModifyIP(4, 3, parts), 0);
    EXPECT_EQ(ModifyIP(3, 0, parts), 3);
    EXPECT_EQ(ModifyIP(2, 0, parts), 0);
    EXPECT_EQ(parts[0], 0);
    EXPECT_EQ(ModifyIP(1, 1, parts), 1);
    EXPECT_EQ(parts[1], 255);
    EXPECT_EQ(ModifyIP(9, 2, parts), 2);
    char text[32];
    SplitAddrInv(text, parts);
    EXPECT_STREQ(text, "0.255.0.0");
}

TEST_F(LanTest, VersionComparison) {
    struct {
        const char* legend;
        const char* fw;
        const char* output;
        // 0 offers no update, 1 offers one, and 2 says that the firmware is older than the new
        // software requires, as 001.005 is against 001.010.
        int update;
    } cases[] = {
        {"newer software needs newer firmware", "001.005", "01.060  001.010\nBench LAN\n", 2},
        {"firmware already new enough", "001.010", "01.060  001.010\nBench LAN\n", 1},
        {"same software", "001.005", "01.053  001.010\nBench LAN\n", 0},
        {"major 10 counts as 1", "001.005", "10.060  001.000\nBench LAN\n", 1},
        {"no connection", "001.005", "01.060  001.010\nNo Conn\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        memcpy(w->fwVersion, c.fw, sizeof w->fwVersion); // the answer fills the field, no zero
        status(c.output);
        EXPECT_EQ(w->swUpdateAvailable.load(), c.update);
    }
    status("01.060  001.010\nline two\nBench LAN\tx\n");
    EXPECT_STREQ(w->lanText, "Bench LAN"); // the last line, cut at the tab
    EXPECT_EQ(w->fwRequiredMajor.load(), 1);
    EXPECT_EQ(w->fwRequiredMinor.load(), 10);
}

TEST_F(LanTest, StatusCommandThatPrintsNothingKeepsNoConn) {
    status("");
    EXPECT_STREQ(w->lanText, "No Conn");
    // Without a version line there is nothing to compare, so no update may be offered.
    EXPECT_EQ(w->swUpdateAvailable.load(), 0);
}

} // namespace
