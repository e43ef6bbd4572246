// The USB transport that is libusb itself, for both profiles.
#include "platform/platform.h"

#include <libusb.h>

const PlatUsbOps kPlatLibusb = {
    libusb_init,
    libusb_exit,
    [](libusb_context* ctx, int level) { libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, level); },
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_open,
    libusb_close,
    libusb_kernel_driver_active,
    libusb_detach_kernel_driver,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_control_transfer,
    libusb_alloc_transfer,
    libusb_free_transfer,
    libusb_submit_transfer,
    libusb_cancel_transfer,
    libusb_handle_events_timeout_completed,
};
