#include "settings/lan.h"

#include "core/works.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

struct LanTest : ::testing::Test {
    TempRoot root;
    std::unique_ptr<Works> w = std::make_unique<Works>();
    void SetUp() override { InitGlobalVar(w.get()); }
    void status(const char* output) {
        FILE* f = fmemopen(const_cast<char*>(output), strlen(output), "r");
        ParseLanStatus(w.get(), f);
        fclose(f);
    }
};

const char* kInterfaces = "auto eth0\niface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\n"
                          "gateway 192.168.1.1\nnameserver 8.8.4.4\n";

TEST_F(LanTest, ReadThenSaveKeepsOtherLinesAndRewritesTheAddresses) {
    root.write("/opt/set/interfaces", kInterfaces);
    root.command("/usr/bin/sudo",
                 "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../../var/log/sudo.calls\"\n");
    ASSERT_EQ(ReadLanParam(), 0);
    EXPECT_STREQ(IP, "192.168.1.20");
    EXPECT_EQ(IP_v[0], 192);
    EXPECT_EQ(IP_v[3], 20);
    EXPECT_STREQ(DNS, "8.8.4.4");
    EXPECT_EQ(Gateway_none, 0);
    IP_v[3] = 21;
    Gateway_none = 1;
    w->lanBusy = 1; // a status read is running: the save must not start a second one
    EXPECT_EQ(SaveLanParam(w.get()), 0);
    EXPECT_EQ(root.read("/opt/set/interfaces"),
              "auto eth0\niface eth0 inet static\naddress 192.168.1.21\nnetmask 255.255.255.0\ngateway \n"
              "dns-nameservers 8.8.4.4\n");
    EXPECT_EQ(root.read("/var/log/sudo.calls"), "ifdown --exclude=lo -a\nifup --exclude=lo -a\n");
}

TEST_F(LanTest, MissingInterfaceFile) {
    EXPECT_EQ(ReadLanParam(), -1);
    EXPECT_EQ(SaveLanParam(w.get()), -1);
}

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
    EXPECT_EQ(w->swUpdateAvailable.load(), 0);
}

} // namespace
