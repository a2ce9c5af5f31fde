#include "frontend/daemon.h"

#include <cstdio>
#include <cstdlib>

// Placeholder until the scan and connect cycle is built: say so and fail loudly.
void run_daemon(const char *, bool)
{
    std::fputs("quillond: the daemon cycle is not built yet\n", stderr);
    std::exit(1);
}
