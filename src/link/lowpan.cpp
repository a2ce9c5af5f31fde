// SPDX-License-Identifier: GPL-2.0-or-later
#include "link/lowpan.h"

#include "common/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int lowpan_control(const char *address, address_type type, bool connect)
{
    descriptor control(open(lowpan_control_path, O_WRONLY));
    if (control.get() < 0) {
        std::perror("Can not open 6lowpan controller\n");
        return 0;
    }

    // The zeros pad the block: "connect 00:aa:01:01:00:01 1" takes 27 characters, so 37 zero bytes
    // follow it in the 64.
    char request[lowpan_request_size] = {};
    if (connect)
        std::snprintf(request, sizeof request, "connect %s %u", address, lowpan_connect_type(type));
    else
        std::snprintf(request, sizeof request, "disconnect %s %u", address,
                      lowpan_disconnect_type(type));

    const ssize_t written = write(control.get(), request, sizeof request);
    // The caller may tell a refusal from a link under way (EALREADY) by the write's errno.
    const int error = errno;
    // Closed by hand before errno is put back: left to the destructor, the close would run after
    // that and could overwrite it.
    close(control.release());
    errno = error;
    return written > 0 ? 1 : 0;
}

lowpan_state lowpan_status(bool over_existing_link)
{
    // Existence alone is tested: a file without write permission passes here and fails at the open
    // in lowpan_control.
    if (access(lowpan_control_path, F_OK) != 0)
        return lowpan_state::no_control_file;
    if (!over_existing_link)
        return lowpan_state::ready;
    descriptor enable(open(lowpan_enable_path, O_RDONLY));
    char value = 0;
    if (enable.get() < 0 || read(enable.get(), &value, 1) != 1)
        return lowpan_state::ready;
    return value == '0' ? lowpan_state::disabled : lowpan_state::ready;
}
