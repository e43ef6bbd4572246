// The host profile's simulated USB transceiver, against a scripted peer on a socket pair.
#include "platform/host/usbsim.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string answer(int32_t status, const std::string& data = "") {
    std::string a(4, '\0');
    memcpy(a.data(), &status, 4); // the test machine is little-endian, as the wire
    return a + data;
}

struct Done {
    std::vector<std::pair<libusb_transfer_status, std::string>> got;
};

void LIBUSB_CALL onDone(libusb_transfer* t) {
    static_cast<Done*>(t->user_data)
        ->got.emplace_back(t->status,
                           std::string(reinterpret_cast<char*>(t->buffer), size_t(t->actual_length)));
}

struct UsbSimTest : ::testing::Test {
    const PlatUsbOps* usb = usbSimOps();
    libusb_context* ctx = nullptr;
    int peer = -1;
    Done done;
    std::vector<libusb_transfer*> transfers;
    std::vector<std::vector<unsigned char>> buffers;

    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        ASSERT_EQ(usb->init(&ctx), 0);
        usbSimAttach(sv[0]);
    }
    void TearDown() override {
        usb->exit(ctx);
        for (auto* t : transfers)
            usb->free_transfer(t);
        if (peer >= 0)
            close(peer);
    }
    void say(const std::string& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    std::string heard(size_t n) {
        std::string s(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(peer, s.data() + got, n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        s.resize(got);
        return s;
    }
    // The device list with the simulator answering the descriptor request.
    void plugIn() {
        unsigned char d[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0xC0, 0xB1, 0, 1, 1, 2, 3, 1};
        say(answer(18, std::string(reinterpret_cast<char*>(d), 18)));
        libusb_device** list = nullptr;
        ASSERT_EQ(usb->get_device_list(ctx, &list), 1);
        // It asked for the device descriptor: GET_DESCRIPTOR, type 1, 18 bytes.
        EXPECT_EQ(heard(9), std::string("C\x80\x06\x00\x01\x00\x00\x12\x00", 9));
        libusb_device_descriptor desc{};
        ASSERT_EQ(usb->get_device_descriptor(list[0], &desc), 0);
        EXPECT_EQ(desc.idVendor, 0x1209);
        EXPECT_EQ(desc.idProduct, 0xB1C0);
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(usb->open(list[0], &h), 0);
        usb->free_device_list(list, 1);
    }
    libusb_transfer* bulk(int length, unsigned timeoutMs = 0) {
        libusb_transfer* t = usb->alloc_transfer(0);
        transfers.push_back(t);
        buffers.emplace_back(size_t(length));
        libusb_fill_bulk_transfer(t, nullptr, 0x86, buffers.back().data(), length, onDone, &done, timeoutMs);
        EXPECT_EQ(usb->submit_transfer(t), 0);
        EXPECT_EQ(heard(6), std::string("B\x86", 2) + std::string(reinterpret_cast<char*>(&length), 4));
        return t;
    }
    void events(int ms) {
        timeval tv{0, ms * 1000};
        usb->handle_events_timeout_completed(ctx, &tv, nullptr);
    }
};

TEST_F(UsbSimTest, ControlAnswersAndFailures) {
    plugIn();
    unsigned char buf[32] = {};
    say(answer(2, "\x03\x01"));
    EXPECT_EQ(usb->control_transfer(nullptr, 0xC0, 0xFF, 0, 0, buf, 2, 0), 2);
    EXPECT_EQ(heard(9), std::string("C\xC0\xFF\0\0\0\0\x02\0", 9));
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], 1);
    // A stalled request fails alone; the link stays.
    say(answer(LIBUSB_ERROR_PIPE));
    EXPECT_EQ(usb->control_transfer(nullptr, 0xC0, 0xA2, 0x4028, 0x0151, buf, 4, 0), LIBUSB_ERROR_PIPE);
    heard(9);
    // A short answer is a short answer.
    say(answer(1, "\xE9"));
    EXPECT_EQ(usb->control_transfer(nullptr, 0xC0, 0xE1, 1, 0xE900, buf, 4, 0), 1);
    heard(9);
    // More bytes than were asked for: the device is taken as gone.
    say(answer(8, "12345678"));
    EXPECT_EQ(usb->control_transfer(nullptr, 0xC0, 0xA2, 0x4000, 0x0151, buf, 4, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(usb->control_transfer(nullptr, 0xC0, 0xFF, 0, 0, buf, 2, 0), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(UsbSimTest, NoDescriptorNoDevice) {
    say(answer(LIBUSB_ERROR_PIPE));
    libusb_device** list = nullptr;
    EXPECT_EQ(usb->get_device_list(ctx, &list), 0);
    EXPECT_EQ(list[0], nullptr);
}

TEST_F(UsbSimTest, BulkCompletionsInOrderWithStallTimeoutAndCancel) {
    plugIn();
    bulk(8);
    bulk(8, 100);
    libusb_transfer* c = bulk(8);
    libusb_transfer* d = bulk(8);
    // Nothing is delivered outside the event handling.
    say(answer(8, "AAAAAAAA"));
    EXPECT_TRUE(done.got.empty());
    events(50);
    ASSERT_EQ(done.got.size(), 1u);
    EXPECT_EQ(done.got[0], std::make_pair(LIBUSB_TRANSFER_COMPLETED, std::string("AAAAAAAA")));
    // b's time runs out; its late answer is dropped and c gets the next one.
    for (int i = 0; i < 10 && done.got.size() < 2; ++i)
        events(50);
    ASSERT_EQ(done.got.size(), 2u);
    EXPECT_EQ(done.got[1].first, LIBUSB_TRANSFER_TIMED_OUT);
    say(answer(3, "bbb") + answer(LIBUSB_ERROR_PIPE));
    events(50);
    ASSERT_EQ(done.got.size(), 3u);
    EXPECT_EQ(done.got[2].first, LIBUSB_TRANSFER_STALL);
    EXPECT_EQ(c->actual_length, 0);
    // Cancelled while waiting; its answer, when it comes, goes nowhere.
    EXPECT_EQ(usb->cancel_transfer(d), 0);
    EXPECT_EQ(usb->cancel_transfer(d), LIBUSB_ERROR_NOT_FOUND);
    events(10);
    ASSERT_EQ(done.got.size(), 4u);
    EXPECT_EQ(done.got[3].first, LIBUSB_TRANSFER_CANCELLED);
    say(answer(2, "dd"));
    bulk(8);
    say(answer(4, "eeee"));
    events(50);
    ASSERT_EQ(done.got.size(), 5u);
    EXPECT_EQ(done.got[4], std::make_pair(LIBUSB_TRANSFER_COMPLETED, std::string("eeee")));
}

TEST_F(UsbSimTest, UnpluggedFailsWhatWaitsAndWhatComes) {
    plugIn();
    bulk(8);
    bulk(8);
    close(peer);
    peer = -1;
    events(50);
    ASSERT_EQ(done.got.size(), 2u);
    EXPECT_EQ(done.got[0].first, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(done.got[1].first, LIBUSB_TRANSFER_NO_DEVICE);
    libusb_transfer* t = usb->alloc_transfer(0);
    transfers.push_back(t);
    unsigned char buf[8];
    libusb_fill_bulk_transfer(t, nullptr, 0x86, buf, 8, onDone, &done, 0);
    EXPECT_EQ(usb->submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
}

TEST(UsbSimAnswer, Framing) {
    int32_t status = 0;
    const uint8_t* data = nullptr;
    const uint8_t whole[] = {3, 0, 0, 0, 'a', 'b', 'c', 'x'};
    EXPECT_EQ(usbSimAnswer(whole, 3, 8, &status, &data), 0); // status incomplete
    EXPECT_EQ(usbSimAnswer(whole, 6, 8, &status, &data), 0); // data incomplete
    EXPECT_EQ(usbSimAnswer(whole, 8, 8, &status, &data), 7); // the rest is the next answer's
    EXPECT_EQ(status, 3);
    EXPECT_EQ(data, whole + 4);
    EXPECT_EQ(usbSimAnswer(whole, 8, 2, &status, &data), -1); // more than wanted
    const uint8_t stall[] = {0xF7, 0xFF, 0xFF, 0xFF};         // -9
    EXPECT_EQ(usbSimAnswer(stall, 4, 8, &status, &data), 4);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);
    const uint8_t wild[] = {0x00, 0x00, 0x00, 0x80}; // no libusb code
    EXPECT_EQ(usbSimAnswer(wild, 4, 8, &status, &data), -1);
}

} // namespace
