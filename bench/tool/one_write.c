/* The least a program can do to print a file: one PMOpenPort, one
 * PMWritePort of the whole file, one PMClosePort. The baseline that
 * bench/tool_bench.py holds vorncomm print against.
 *
 *   one_write PORT FILE */
#include "port/port_api.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: one_write PORT FILE\n");
        return 1;
    }
    FILE *f = fopen(argv[2], "rb");
    if (!f) return 2;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *data = malloc(size > 0 ? (size_t)size : 1);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) return 2;
    fclose(f);
    HANDLE port;
    if (!PMOpenPort(argv[1], &port)) return 2;
    DWORD count = 0;
    DWORD status = PMWritePort(port, data, size, &count);
    PMClosePort(port);
    free(data);
    return status == 0 && count == (DWORD)size ? 0 : 3;
}
