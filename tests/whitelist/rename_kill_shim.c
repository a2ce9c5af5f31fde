// SPDX-License-Identifier: GPL-2.0-or-later
// Test-only preload: the process dies by SIGKILL the moment rename() has returned, the way a
// crash or power cut would stop it before anything else reaches the disk.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

int rename(const char *from, const char *to)
{
    int (*real_rename)(const char *, const char *);
    *(void **)(&real_rename) = dlsym(RTLD_NEXT, "rename");
    int result = real_rename(from, to);
    raise(SIGKILL);
    return result;
}
