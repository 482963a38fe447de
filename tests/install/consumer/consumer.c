/* A C caller of every PM function, linked through the installed import
 * library. First the calls that must fail without touching a port, then
 * the successful paths on the serial port named by argv[1]; argv[2] and
 * argv[3], when given, are the file where its far end records what it
 * received and that file's size before this run (far_end.h). Values read back through the
 * platform prove each argument arrived where the prototype put it; the run
 * reaching its end proves the stack stayed balanced. Prints one line per
 * check and exits 0 only if all passed. */
#include "port/port_api.h"

#include "far_end.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int checks, failures;

static void check(int ok, const char *what) {
    checks++;
    if (!ok) failures++;
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
}

static int has_port_prefix(const char *name) {
    static const char *const prefixes[] = {"COM", "LPT", "USB"};
    size_t i, j;
    for (i = 0; i < sizeof prefixes / sizeof prefixes[0]; i++) {
        for (j = 0; j < 3 && name[j] && (name[j] & ~0x20) == prefixes[i][j]; j++)
            ;
        if (j == 3) return 1;
    }
    return 0;
}

static void calls_without_a_port(void) {
    char **list = NULL, buffer[8];
    DWORD n = 5, i, count;
    int named = 1;
    HANDLE h;
    BOOL ok;
    DCB dcb;

    ok = PMEnumeratePorts(&list, &n);
    check(ok && n > 0, "PMEnumeratePorts lists ports");
    printf("ports:");
    for (i = 0; ok && i < n; i++) {
        named = named && list[i] && has_port_prefix(list[i]);
        printf(" %s", list[i] ? list[i] : "(null)");
        free(list[i]); /* each name, then the list */
    }
    printf("\n");
    if (ok) free(list);
    check(named, "every listed name begins with COM, LPT or USB");

    n = 5;
    SetLastError(0);
    check(!PMEnumeratePorts(NULL, &n) && n == 0 && GetLastError() == ERROR_INVALID_PARAMETER,
          "PMEnumeratePorts(NULL list) fails with count 0, last-error 87");

    h = NULL;
    check(!PMOpenPort("NOSUCHPORT", &h) && h == INVALID_HANDLE_VALUE,
          "PMOpenPort of an unknown name returns 0, handle INVALID_HANDLE_VALUE");
    h = NULL;
    SetLastError(0);
    check(!PMOpenPort("COM99", &h) && h == INVALID_HANDLE_VALUE && GetLastError() == 1796,
          "PMOpenPort(COM99) returns 0 with last-error 1796");

    SetLastError(0);
    check(!PMClosePort(INVALID_HANDLE_VALUE) && GetLastError() == ERROR_INVALID_HANDLE,
          "PMClosePort(INVALID_HANDLE_VALUE) returns 0 with last-error 6");
    count = 77;
    check(PMReadPort(INVALID_HANDLE_VALUE, buffer, sizeof buffer, &count) == 31 && count == 77,
          "PMReadPort(INVALID_HANDLE_VALUE) returns 31, count untouched");
    count = 77;
    check(PMWritePort(INVALID_HANDLE_VALUE, "x", 1, &count) == 31 && count == 77,
          "PMWritePort(INVALID_HANDLE_VALUE) returns 31, count untouched");

    check(!PMGetPortProperties(INVALID_HANDLE_VALUE, NULL), "PMGetPortProperties(NULL dcb) returns 0");
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    check(!PMGetPortProperties(INVALID_HANDLE_VALUE, &dcb), "PMGetPortProperties(no port) returns 0");
    check(!PMSetPortProperties(INVALID_HANDLE_VALUE, dcb), "PMSetPortProperties(no port) returns 0");
    check(!PMSetPortTimeOuts(INVALID_HANDLE_VALUE, 1, 2, 3, 4, 5), "PMSetPortTimeOuts(no port) returns 0");
    check(!PMSetReadPortTimeOuts(INVALID_HANDLE_VALUE, 1, 2, 3), "PMSetReadPortTimeOuts(no port) returns 0");
    check(!PMSetWritePortTimeOuts(INVALID_HANDLE_VALUE, 4, 5), "PMSetWritePortTimeOuts(no port) returns 0");
}

static int timeouts_are(HANDLE h, DWORD ri, DWORD rm, DWORD rc, DWORD wm, DWORD wc) {
    COMMTIMEOUTS t;
    return GetCommTimeouts(h, &t) && t.ReadIntervalTimeout == ri && t.ReadTotalTimeoutMultiplier == rm &&
           t.ReadTotalTimeoutConstant == rc && t.WriteTotalTimeoutMultiplier == wm && t.WriteTotalTimeoutConstant == wc;
}

static void calls_on_a_port(const char *name, const char *record, unsigned long recorded) {
    static const char line[] = "consumer_c\n";
    HANDLE h = NULL;
    DWORD count, speed;
    char buffer[16];
    DCB dcb;

    if (!PMOpenPort(name, &h) || h == INVALID_HANDLE_VALUE) {
        check(0, "PMOpenPort of the serial port");
        printf("  last-error %lu\n", (unsigned long)GetLastError());
        return;
    }
    check(1, "PMOpenPort of the serial port");

    memset(&dcb, 0, sizeof dcb);
    check(PMGetPortProperties(h, &dcb) && dcb.BaudRate != 0, "PMGetPortProperties reads the line speed");
    /* A speed the port is not at yet, so that the read-back shows the change. */
    speed = dcb.BaudRate == CBR_9600 ? CBR_19200 : CBR_9600;
    dcb.BaudRate = speed;
    dcb.StopBits = TWOSTOPBITS;
    check(PMSetPortProperties(h, dcb), "PMSetPortProperties(new speed, two stop bits) returns 1");
    memset(&dcb, 0, sizeof dcb);
    check(PMGetPortProperties(h, &dcb) && dcb.BaudRate == speed && dcb.StopBits == TWOSTOPBITS,
          "the port reads back the new speed, two stop bits");

    check(PMSetPortTimeOuts(h, 1, 2, 3, 4, 5) && timeouts_are(h, 1, 2, 3, 4, 5),
          "PMSetPortTimeOuts sets all five fields in order");
    check(PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0) && timeouts_are(h, MAXDWORD, 0, 0, 4, 5),
          "PMSetReadPortTimeOuts sets the read fields only");
    check(PMSetWritePortTimeOuts(h, 0, 3000) && timeouts_are(h, MAXDWORD, 0, 0, 0, 3000),
          "PMSetWritePortTimeOuts sets the write fields only");

    count = 99;
    check(PMWritePort(h, line, (LONG)strlen(line), &count) == 0 && count == strlen(line),
          "PMWritePort sends the line, count 11");
    count = 99;
    check(PMReadPort(h, buffer, sizeof buffer, &count) == 0 && count == 0,
          "PMReadPort returns at once with nothing, count 0");

    check(far_end_holds(record, recorded + strlen(line)), "the far end took the line before the close");
    check(PMClosePort(h), "PMClosePort of the serial port returns 1");
}

int main(int argc, char **argv) {
    calls_without_a_port();
    calls_on_a_port(argc > 1 ? argv[1] : "COM5", argc > 3 ? argv[2] : NULL, argc > 3 ? strtoul(argv[3], NULL, 10) : 0);
    printf("consumer_c: %d checks, %d failed\n", checks, failures);
    return failures ? 1 : 0;
}
