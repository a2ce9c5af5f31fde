// The result lines of link requests. Kept apart from the control file itself so that a test
// can stand in for the requests while the lines are still printed here.
#include "link/lowpan.h"

#include <cstdio>

bool connect_and_report(const char *address)
{
    const bool written = lowpan_control(address, true) == 1;
    std::printf(written ? "Device %s connect ok!\n" : "Device %s connect fail!\n", address);
    return written;
}

bool disconnect_and_report(const char *address)
{
    const bool written = lowpan_control(address, false) == 1;
    std::printf(written ? "Device %s disconnect ok!\n" : "Device %s disconnect fail!\n", address);
    return written;
}
