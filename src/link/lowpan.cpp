#include "link/lowpan.h"

#include "common/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int lowpan_control(const char *address, address_type type, bool connect)
{
    descriptor control(open(lowpan_control_path, O_WRONLY));
    if (control.get() < 0) {
        std::perror("Can not open 6lowpan controller\n");
        return 0;
    }

    char request[lowpan_request_size] = {};
    if (connect)
        std::snprintf(request, sizeof request, "connect %s %u", address, lowpan_connect_type(type));
    else
        std::snprintf(request, sizeof request, "disconnect %s %u", address,
                      lowpan_disconnect_type(type));

    ssize_t written = write(control.get(), request, sizeof request);
    return written > 0 ? 1 : 0;
}
