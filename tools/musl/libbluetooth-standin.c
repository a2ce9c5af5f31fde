// SPDX-License-Identifier: GPL-2.0-or-later
/* A link-time stand-in for libbluetooth (libbluetooth.so.3) in the musl compile check: no musl
 * build of the library is to be had on this machine. It has the functions quillond calls, with
 * the prototypes of the library's own headers; the device calls fail with ENOSYS, so a binary
 * linked against it and run by mistake says so at once. It is never shipped. */
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>

#include <errno.h>
#include <stdio.h>

int ba2str(const bdaddr_t *ba, char *str)
{
    return sprintf(str, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", ba->b[5], ba->b[4], ba->b[3],
                   ba->b[2], ba->b[1], ba->b[0]);
}

int str2ba(const char *str, bdaddr_t *ba)
{
    unsigned int b[6];
    if (sscanf(str, "%2x:%2x:%2x:%2x:%2x:%2x", &b[5], &b[4], &b[3], &b[2], &b[1], &b[0]) != 6) {
        bacpy(ba, BDADDR_ANY);
        return -1;
    }
    for (int i = 0; i < 6; i++)
        ba->b[i] = (uint8_t)b[i];
    return 0;
}

static int unavailable(void)
{
    errno = ENOSYS;
    return -1;
}

int hci_devid(const char *str)
{
    (void)str;
    return unavailable();
}

int hci_open_dev(int dev_id)
{
    (void)dev_id;
    return unavailable();
}

int hci_close_dev(int dd)
{
    (void)dd;
    return unavailable();
}

int hci_le_set_scan_parameters(int dev_id, uint8_t type, uint16_t interval, uint16_t window,
                               uint8_t own_type, uint8_t filter, int to)
{
    (void)dev_id, (void)type, (void)interval, (void)window, (void)own_type, (void)filter, (void)to;
    return unavailable();
}

int hci_le_set_scan_enable(int dev_id, uint8_t enable, uint8_t filter_dup, int to)
{
    (void)dev_id, (void)enable, (void)filter_dup, (void)to;
    return unavailable();
}

#if defined(__mips__) && __SIZEOF_POINTER__ == 4
/* zig 0.11's link-time stub of musl's libc.so for 32-bit MIPS lacks the 64-bit time entry
 * points (musl 1.2 renames stat, clock_gettime, ppoll, nanosleep ... to them on every 32-bit
 * target), so the link would fail although the router's musl has them. They are named here for
 * the link only: at run time the dynamic linker finds them in libc.so, never in this file. */
#define LINK_ONLY(name)                                                                            \
    int name(void);                                                                                \
    int name(void)                                                                                 \
    {                                                                                              \
        return unavailable();                                                                      \
    }
LINK_ONLY(__stat_time64)
LINK_ONLY(__fstat_time64)
LINK_ONLY(__lstat_time64)
LINK_ONLY(__clock_gettime64)
LINK_ONLY(__nanosleep_time64)
LINK_ONLY(__ppoll_time64)
LINK_ONLY(__timerfd_settime64)
#endif
