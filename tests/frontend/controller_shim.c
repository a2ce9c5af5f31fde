// SPDX-License-Identifier: GPL-2.0-or-later
// Test-only preload: a controller hci7 that libbluetooth finds and opens, so that the daemon
// gets past its start on a machine without Bluetooth. Its descriptor is one end of a socket pair
// whose other end nobody reads: HCI commands written to it are never answered.
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

enum { fake_id = 7 };

int hci_devid(const char *name)
{
    if (name != NULL && strcmp(name, "hci7") == 0)
        return fake_id;
    errno = ENODEV;
    return -1;
}

int hci_open_dev(int id)
{
    int fds[2];
    if (id != fake_id) {
        errno = ENODEV;
        return -1;
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    // The other end stays open for the life of the process.
    return fds[0];
}
