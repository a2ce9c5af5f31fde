#include "link/lowpan.h"

#include "common/address.h"
#include "common/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int lowpan_control(const char *address, bool connect)
{
    descriptor control(open(lowpan_control_path, O_WRONLY));
    if (control.get() < 0) {
        std::perror("Can not open 6lowpan controller\n");
        return 0;
    }

    // The kernel numbers address types differently per command: for connect 1 is LE public,
    // for disconnect 0 is. "disconnect ADDR 1" is refused (ENOENT) for every public node.
    char request[lowpan_request_size] = {};
    if (connect)
        std::snprintf(request, sizeof request, "connect %s 1", address);
    else
        std::snprintf(request, sizeof request, "disconnect %s 0", address);

    ssize_t written = write(control.get(), request, sizeof request);
    return written > 0 ? 1 : 0;
}

bool lscon(const char *)
{
    // One byte more than is read, so the listing is always a terminated string.
    char listing[lowpan_listing_size + 1] = {};
    descriptor control(open(lowpan_control_path, O_RDONLY));
    if (control.get() < 0) {
        std::perror("Can not open 6lowpan controller");
        return false;
    }

    if (read(control.get(), listing, lowpan_listing_size) > 0) {
        for (char *word = std::strtok(listing, " \n"); word != nullptr;
             word = std::strtok(nullptr, " \n")) {
            if (std::strlen(word) == address_text_length)
                std::puts(word);
        }
    }
    return true;
}
