/* PMClosePort leaves the output a write counted to go out, but a return from
 * the close does not say it has arrived. A program that must know its bytes
 * reached the far end waits for the far end; here the far end is a test peer
 * that appends what it receives to a file. */
#ifndef VORN_CONSUMER_FAR_END_H
#define VORN_CONSUMER_FAR_END_H

#include <windows.h>

/* Waits up to 5 s until the file `record` (NULL: nothing to wait for) holds
 * at least `size` bytes; returns whether it does. */
static int far_end_holds(const char *record, unsigned long size) {
    int i;
    if (!record) return 1;
    for (i = 0; i < 500; i++) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExA(record, GetFileExInfoStandard, &data) && data.nFileSizeLow >= size) return 1;
        Sleep(10);
    }
    return 0;
}

#endif
