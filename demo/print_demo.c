/* Prints a short receipt through VornUSBComm from plain C: opens the port
 * named on the command line (COM5 by default), sends the lines, reads what
 * the printer answered, lists the spooler's printer ports, closes. */
#include "port/port_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char receipt[] = "\x1b@" /* initialise the printer */
                              "VORN DEMO STORE\n"
                              "1 x Coffee          2.50\n"
                              "1 x Croissant       1.80\n"
                              "TOTAL               4.30\n"
                              "Thank you!\n";

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "COM5";
    HANDLE port;
    DWORD written = 0, got = 0, status, i;
    char reply[64];
    char **ports;
    DWORD nports;

    if (!PMOpenPort(name, &port)) {
        printf("cannot open %s (error %lu)\n", name, (unsigned long)GetLastError());
        return 1;
    }
    /* Reads on a serial port return at once with what has arrived. */
    PMSetReadPortTimeOuts(port, MAXDWORD, 0, 0);

    status = PMWritePort(port, receipt, (LONG)(sizeof receipt - 1), &written);
    printf("wrote %lu of %lu bytes to %s, status %lu\n", (unsigned long)written, (unsigned long)(sizeof receipt - 1),
           name, (unsigned long)status);

    status = PMReadPort(port, reply, sizeof reply, &got);
    printf("read status %lu, %lu bytes from the printer\n", (unsigned long)status, (unsigned long)got);

    if (PMEnumeratePorts(&ports, &nports)) {
        printf("spooler printer ports:");
        for (i = 0; i < nports; i++) {
            printf(" %s", ports[i]);
            free(ports[i]); /* each name, then the list, with the C runtime's free */
        }
        free(ports);
        printf("\n");
    }

    PMClosePort(port);
    return status == 0 && written == sizeof receipt - 1 ? 0 : 1;
}
