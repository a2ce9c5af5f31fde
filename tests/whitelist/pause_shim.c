// SPDX-License-Identifier: GPL-2.0-or-later
// Test-only preload: stops quillond at one chosen call, so that a race or a crash at exactly
// that point happens on every run.
//   QUILLON_SHIM_AT   setlk:N  the Nth record-lock request (fcntl F_SETLK), before it is made
//                     open:N   the Nth open of the whitelist, before it is made
//                     rename   the first rename, before it is made
//   QUILLON_SHIM_DO   pause    (default) create DIR/paused, then wait until DIR/resume exists
//                     kill     SIGKILL, as a crash or power cut would stop it there
//   QUILLON_SHIM_DIR  the directory for pause
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int setlk_calls;
static int open_calls;
static int rename_calls;

static int chosen(const char *call, int count)
{
    const char *at = getenv("QUILLON_SHIM_AT");
    size_t length = strlen(call);
    if (at == NULL || strncmp(at, call, length) != 0)
        return 0;
    if (at[length] == '\0')
        return count == 1;
    return at[length] == ':' && atoi(at + length + 1) == count;
}

static void stop_here(void)
{
    const char *action = getenv("QUILLON_SHIM_DO");
    if (action != NULL && strcmp(action, "kill") == 0)
        raise(SIGKILL);
    const char *dir = getenv("QUILLON_SHIM_DIR");
    if (dir == NULL)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/paused", dir);
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
    snprintf(path, sizeof path, "%s/resume", dir);
    while (access(path, F_OK) != 0)
        usleep(1000);
}

static int forward_fcntl(const char *name, int fd, int cmd, void *arg)
{
    int (*real)(int, int, ...);
    *(void **)(&real) = dlsym(RTLD_NEXT, name);
    if (cmd == F_SETLK && chosen("setlk", ++setlk_calls))
        stop_here();
    return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return forward_fcntl("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return forward_fcntl("fcntl64", fd, cmd, arg);
}

static int forward_open(const char *name, const char *path, int flags, mode_t mode)
{
    int (*real)(const char *, int, ...);
    *(void **)(&real) = dlsym(RTLD_NEXT, name);
    if (strcmp(path, "/etc/bluetooth/quillond.conf") == 0 && chosen("open", ++open_calls))
        stop_here();
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return forward_open("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return forward_open("open64", path, flags, mode);
}

int rename(const char *from, const char *to)
{
    int (*real)(const char *, const char *);
    *(void **)(&real) = dlsym(RTLD_NEXT, "rename");
    if (chosen("rename", ++rename_calls))
        stop_here();
    return real(from, to);
}
