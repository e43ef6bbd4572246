// The layer over everything the system image provides: file paths, shell commands, the system
// log, the framebuffer device, the GPIO register block, serial ports, the USB transport and thread
// scheduling.
// Two backends implement it (platform/device and platform/host); the build picks one. Code
// outside this folder names paths and commands exactly as the system image has them.
#pragma once

#include <linux/fb.h>
#include <pthread.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <cstdio>
#include <string>

// Log levels of the system log (the two the program uses).
enum PlatLogLevel { PLAT_LOG_ERR = 3, PLAT_LOG_INFO = 6 };

// --- paths -------------------------------------------------------------------------------------

// The file actually opened for an absolute system path ("/opt/set/setup.txt"). Relative paths
// (background pictures) are returned unchanged: they are relative to the working directory.
std::string platPath(const char* sysPath);
FILE* platFopen(const char* sysPath, const char* mode);
int platOpen(const char* sysPath, int flags, mode_t mode = 0);
int platRename(const char* fromSysPath, const char* toSysPath);
int platUnlink(const char* sysPath);
int platMkdir(const char* sysPath, mode_t mode);

// --- commands of the system image ------------------------------------------------------------

// The command line the shell actually runs for a command of the system image.
std::string platCommand(const char* cmd);
// Runs a command through the system shell; returns its exit status, or -1 when it could not run
// or was killed by a signal.
int platSystem(const char* cmd);
// popen/pclose for commands of the system image.
FILE* platPopen(const char* cmd, const char* mode);
int platPclose(FILE* f);

// --- logging -----------------------------------------------------------------------------------

// One line for the system log at the given level (no trailing line feed needed).
void platLogFrom(const char* site, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define BIXZAL_STRINGIFY2(x) #x
#define BIXZAL_STRINGIFY(x) BIXZAL_STRINGIFY2(x)
// The call site (file and line) is part of a line's identity for the repeat limit: the same text
// logged from two places is two lines.
#define platLog(level, ...) platLogFrom(__FILE__ ":" BIXZAL_STRINGIFY(__LINE__), level, __VA_ARGS__)
// Peer bytes as they may go into a log line: printable ASCII as it is, any other byte as \xNN,
// at most maxBytes of the input, "..." when there was more. Returns the length written to out.
size_t platExcerpt(char* out, size_t cap, const void* data, size_t n, size_t maxBytes);
// Diagnostic text for standard error, written as given (most callers end it with a line feed).
void platErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The repeat limit of the system log: the same text from the same call site goes out at most once a
// second, and one call site writes at most ten lines a second whatever their texts (after a first
// burst of a hundred). The site is
// the call site's "file:line" text (platLog passes it). True when a line is to be written;
// *repeats is then how many lines of its text were held back since the last one that went out
// (0 for most), and *siteHeld, when given, how many lines of the site its budget held back.
// nowMs is a monotonic time.
bool platLogRepeatPass(const void* site, const char* text, int64_t nowMs, int* repeats,
                       int* siteHeld = nullptr);
// Forgets every line seen: the log of a fresh run (a new root on the host) starts afresh.
void platLogRepeatReset();

// --- framebuffer -------------------------------------------------------------------------------

// Opens the framebuffer device "/dev/fb0"; returns a descriptor or -1 (errno set).
int platFbOpen();
int platFbGetVar(int fd, fb_var_screeninfo* var);
int platFbPutVar(int fd, const fb_var_screeninfo* var);
int platFbGetFix(int fd, fb_fix_screeninfo* fix);
// Maps the screen memory shared and read-write; MAP_FAILED on failure.
void* platFbMap(int fd, size_t size);
// Pixels of the mapped screen changed. The host profile moves the screen file's modification
// time forward, so a watcher sees a new frame from the file's status without reading it; the
// device has no one to tell.
void platFbShown();

// --- GPIO --------------------------------------------------------------------------------------

// Maps the 4096-byte GPIO register block; nullptr on failure (errno set). When openFailed is given
// it tells a device that could not be opened from a mapping that failed.
volatile uint32_t* platGpioMap(bool* openFailed = nullptr);
// Pause of a bit-banged line's timing, in microseconds. The host profile also lets the power
// controller's model follow the pins the program drives in the mapped block.
void platDelayUs(int us);

// --- serial ports ------------------------------------------------------------------------------

// Opens a serial device (system path) and puts it in raw 8N1 mode at the given speed constant
// (B9600, B115200 ...), receiver on, no modem control. Returns a descriptor or -1.
int platSerialOpenRaw(const char* sysPath, speed_t speed, int extraOpenFlags);
// Raw 8N1 set-up of an already open descriptor; 0 on success.
int platSerialSetRaw(int fd, speed_t speed);

// --- USB transport -----------------------------------------------------------------------------

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_device_descriptor;
struct libusb_transfer;
struct timeval;

// The USB calls of the spectrum reader, with libusb's own signatures. The device profile is
// libusb itself. The host profile is libusb too, unless the root holds the socket "/dev/TARQUSB"
// of a simulated transceiver: then the same calls reach it (one device; control and bulk IN
// requests; completions delivered from handle_events as libusb delivers them).
struct PlatUsbOps {
    int (*init)(libusb_context** ctx);
    void (*exit)(libusb_context* ctx);
    void (*set_log_level)(libusb_context* ctx, int level);
    ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
    void (*free_device_list)(libusb_device** list, int unref);
    int (*get_device_descriptor)(libusb_device* dev, libusb_device_descriptor* desc);
    int (*open)(libusb_device* dev, libusb_device_handle** handle);
    void (*close)(libusb_device_handle* handle);
    int (*kernel_driver_active)(libusb_device_handle* handle, int interface);
    int (*detach_kernel_driver)(libusb_device_handle* handle, int interface);
    int (*claim_interface)(libusb_device_handle* handle, int interface);
    int (*release_interface)(libusb_device_handle* handle, int interface);
    int (*control_transfer)(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int timeoutMs);
    libusb_transfer* (*alloc_transfer)(int isoPackets);
    void (*free_transfer)(libusb_transfer* transfer);
    int (*submit_transfer)(libusb_transfer* transfer);
    int (*cancel_transfer)(libusb_transfer* transfer);
    int (*handle_events_timeout_completed)(libusb_context* ctx, timeval* tv, int* completed);
};
// libusb itself.
extern const PlatUsbOps kPlatLibusb;
// The transport in force now (looked at each time the reader starts).
const PlatUsbOps* platUsb();

// --- scheduling --------------------------------------------------------------------------------

// Requests a real-time policy and priority for a running thread. Returns 0 or an error code as
// pthread_setschedparam does. The host profile never makes a thread real-time.
int platSetThreadSched(pthread_t thread, int policy, int priority);
// Stores a priority in thread attributes before creation; 0 or an error code.
int platAttrSetPriority(pthread_attr_t* attr, int priority);

// --- time --------------------------------------------------------------------------------------

// Milliseconds of a monotonic clock, for intervals that must not stretch when the process idles
// and that a clock step (set by hand, by time sync) neither stalls nor fires.
int64_t platMonotonicMs();
// Microseconds of the same clock, for key timing and pauses measured in fractions of a second.
int64_t platMonotonicUs();
// Seconds since the epoch on the wall clock, which steps when the clock is set: only for the
// time shown and time stamps, never for an interval.
time_t platWallClock();
// Sleeps the calling thread for ms milliseconds, the whole time: a signal handled meanwhile does
// not end the sleep early.
void platSleepMs(int ms);
