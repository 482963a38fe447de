/* A C caller of the installed Linux library: the calls that fail without a
 * port, then a write and a read through a pseudo-terminal that its own port
 * map (VORNUSBCOMM_PORTS) names COM5, checked at the terminal's far end.
 * Prints one line per check and exits 0 only if all passed. */
#include "port/port_api.h"

#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int checks, failures;

static void check(int ok, const char *what) {
    checks++;
    if (!ok) failures++;
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
}

/* Reads from fd until `want` bytes came, half a second passed without any, or
 * a read failed: each read waits in poll first, as fd blocks. */
static size_t read_far_end(int fd, char *buffer, size_t want) {
    size_t got = 0;
    while (got < want) {
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t n;
        if (poll(&p, 1, 500) <= 0) break;
        n = read(fd, buffer + got, want - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    return got;
}

int main(int argc, char **argv) {
    static const char line[] = "receipt from a Debian till\n";
    char map_file[4096], far[64], text[4096];
    int master, slave;
    HANDLE h = NULL;
    DWORD count = 77;
    FILE *map;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer SCRATCH-DIR\n");
        return 2;
    }
    check(!PMOpenPort("NOSUCHPORT", &h) && h == INVALID_HANDLE_VALUE,
          "PMOpenPort of an unknown name returns 0, handle INVALID_HANDLE_VALUE");
    check(!PMClosePort(INVALID_HANDLE_VALUE), "PMClosePort(INVALID_HANDLE_VALUE) returns 0");
    check(PMWritePort(INVALID_HANDLE_VALUE, "x", 1, &count) == 31 && count == 77,
          "PMWritePort(INVALID_HANDLE_VALUE) returns 31, count untouched");

    if (openpty(&master, &slave, far, NULL, NULL) != 0) {
        perror("openpty");
        return 2;
    }
    snprintf(map_file, sizeof map_file, "%s/ports", argv[1]);
    map = fopen(map_file, "w");
    if (!map || fprintf(map, "COM5 %s\n", far) < 0 || fclose(map) != 0) {
        perror(map_file);
        return 2;
    }
    setenv("VORNUSBCOMM_PORTS", map_file, 1);

    check(PMDescribePortMap(text, sizeof text) <= sizeof text && strstr(text, map_file) && strstr(text, "COM5 -> ") &&
              strstr(text, "(present)"),
          "PMDescribePortMap names the map file and COM5 on a present device");
    if (!PMOpenPort("com5", &h) || h == INVALID_HANDLE_VALUE) {
        check(0, "PMOpenPort(com5) opens the terminal the map names");
        return 1;
    }
    check(1, "PMOpenPort(com5) opens the terminal the map names");
    check(PMSetPortTimeOuts(h, MAXDWORD, 0, 0, 0, 2000), "PMSetPortTimeOuts returns 1");
    count = 0;
    check(PMWritePort(h, line, (LONG)strlen(line), &count) == 0 && count == strlen(line),
          "PMWritePort sends the line, every byte counted");
    {
        char got[64] = {0};
        size_t n = read_far_end(master, got, strlen(line));
        check(n == strlen(line) && memcmp(got, line, n) == 0, "the far end received the line, byte for byte");
    }
    {
        char got[16] = {0};
        if (write(master, "OK\x10", 3) != 3) perror("write");
        usleep(100000);
        count = 0;
        check(PMReadPort(h, got, sizeof got, &count) == 0 && count == 3 && memcmp(got, "OK\x10", 3) == 0,
              "PMReadPort returns the far end's three bytes");
    }
    check(PMClosePort(h), "PMClosePort returns 1");
    close(master);
    close(slave);
    printf("consumer: %d checks, %d failed\n", checks, failures);
    return failures ? 1 : 0;
}
