/* VornUSBComm port access: the exported PM functions.
 *
 * All are stdcall (WINAPI), exported under these undecorated names, and
 * callable from C and C++. Ports are named by prefix, compared without regard
 * to case: "IRDA..." (the prefix replaced by COM4, the rest kept: "IRDA" opens
 * COM4, "IRDA1" COM41; then fixed line settings), "USB..." (the
 * first present USB device interface that opens, overlapped), "LPT..." and
 * "COM..." (the device of that name). A name that begins with none of these
 * may name a network printer on raw TCP: "TCP:host[:port]" (the prefix in
 * any case; host an IPv4 address, an IPv6 address in brackets or a DNS name;
 * port 9100 when left out), or a port of the Standard TCP/IP port monitor by
 * its name (Windows: its registry key; Linux: a port map line "NAME
 * TCP:host[:port]"). Handles are the platform's (a network port's is its
 * socket); INVALID_HANDLE_VALUE stands for no port. */
#ifndef VORN_PORT_API_H
#define VORN_PORT_API_H

#include "win_types.h" /* installed beside this header */

#ifdef __cplusplus
extern "C" {
#endif

enum {
    WRITE_CHUNK_BYTES = 1024,     /* largest write request */
    WRITE_WAIT_MS = 9000,         /* time a pending write request is given */
    READ_WAIT_MS = 2000,          /* time a pending read request is given */
    PORT_NAME_MAX = 259,          /* longest port name, without its NUL */
    PORT_OPEN_PAUSE_MS = 1000,    /* pause after every COM, LPT or IrDA open */
    STATUS_ANSWER_WAIT_MS = 1000, /* longest wait for one status answer */
    STATUS_LATE_ANSWER_MS = 6000, /* how long after its request an answer may still come */
    CONNECT_WAIT_MS = 3000        /* longest wait for a network printer's connection */
};

/* Opens the port `name` into *handle. Records the name as the last port name
 * first, whatever follows. *handle is INVALID_HANDLE_VALUE unless a port was
 * opened. Returns 1 when opened, else 0 with last-error:
 *   unknown prefix, empty or NULL name:  not set
 *   COM/LPT/IrDA open failed, or no USB interface opened: 1796
 *   network port: a bad TCP: name, a monitor port that is no raw TCP port
 *   (LPR), a host not found, refused, unreachable or not connected within
 *   3000 ms:                             1796 (no pause)
 *   USB interface list unavailable:      as the platform left it
 *   name longer than 259 characters:     1796, the last port name emptied
 *   NULL handle pointer:                 87, nothing opened
 * COM, LPT and IrDA opens pause 1000 ms, failed ones included. */
BOOL WINAPI PMOpenPort(const char *name, HANDLE *handle);

/* Closes a port: unread input is purged and requests in flight end, while
 * every byte a write counted still goes out. A network port's close returns
 * once the printer has received every byte counted (it closes its end on
 * the FIN that follows them), or after 9000 ms at most. Returns 0 with last-error 6 for
 * INVALID_HANDLE_VALUE (no other call made), else 1 whatever the platform
 * reported. */
BOOL WINAPI PMClosePort(HANDLE handle);

/* Writes `length` bytes in requests of at most 1024 bytes, each pending one
 * given 9000 ms; each request's offset is the bytes written before it (so a
 * name that opens a file fills it in order; devices ignore it). Returns 0
 * when all bytes went out, else a status code:
 *   31   INVALID_HANDLE_VALUE or NULL data (count untouched), negative
 *        length (count 0), or no event for a request (count: bytes
 *        written before)
 *   1460 a request was still running after its time (it is cancelled), or a
 *        request succeeded without moving a byte
 *   0xFFFFFFFF (WAIT_FAILED) the wait for a pending request failed; its
 *        bytes are counted if it had ended, else it is cancelled
 *   any other: the platform's code, unchanged.
 * *count (may be NULL) receives the bytes written, also on failure: after a
 * time-out, the bytes of the earlier requests plus those the cancelled one
 * really moved before it ended. A request never counts more than it was
 * given, whatever the platform reports. On a network port a request is the
 * bytes the connection accepted, its send buffer kept to about one request;
 * 1460 when a request did not go within 9000 ms (the reader stopped), 1167
 * when the connection broke, 995 when the port was closed meanwhile. */
DWORD WINAPI PMWritePort(HANDLE handle, const void *data, LONG length, DWORD *count);

/* Reads up to `size` bytes in one request; a pending one is given 2000 ms.
 * *count (may be NULL) is set to 0 first, then to the bytes read, never more
 * than size. Returns 0, or 31 (INVALID_HANDLE_VALUE: count untouched; no
 * event: count 0), 1460 (time ran out, request cancelled; count: the bytes
 * it really moved before it ended), 0xFFFFFFFF (WAIT_FAILED: the wait
 * failed; count as for 1460), or the platform's code unchanged (234
 * ERROR_MORE_DATA with the bytes read so far). A fault while reading shows
 * the error box and returns 0; count: the bytes the ended request moved (0
 * when the fault came before it moved any). On a network port: what the
 * printer sent; 1460 when nothing came within 2000 ms; 1167 at once, every
 * time, once the printer closed or reset the connection. Settings and
 * time-outs fail on a network port with 1 and change nothing. */
DWORD WINAPI PMReadPort(HANDLE handle, void *buffer, DWORD size, DWORD *count);

/* Reads the port's line settings into *dcb. 1 when read, else 0 (also for a
 * NULL dcb, which makes no call). */
BOOL WINAPI PMGetPortProperties(HANDLE handle, DCB *dcb);

/* Applies the line settings `dcb` (the whole record, by value). 1 or 0. */
BOOL WINAPI PMSetPortProperties(HANDLE handle, DCB dcb);

/* Time-out setters: read the port's current COMMTIMEOUTS, overwrite the
 * fields named, apply the record. 0 when the current values cannot be read
 * (nothing applied), else the apply's success flag. No value is checked. */
BOOL WINAPI PMSetPortTimeOuts(HANDLE handle, DWORD read_interval, DWORD read_multiplier, DWORD read_constant,
                              DWORD write_multiplier, DWORD write_constant);
BOOL WINAPI PMSetReadPortTimeOuts(HANDLE handle, DWORD read_interval, DWORD read_multiplier, DWORD read_constant);
BOOL WINAPI PMSetWritePortTimeOuts(HANDLE handle, DWORD write_multiplier, DWORD write_constant);

/* Lists the spooler's ports whose names begin with COM, LPT or USB (any
 * case) and the ports of its Standard TCP/IP port monitor (network
 * printers; on Linux the port map's), in the spooler's order. On 1: *list holds one slot per spooler port,
 * the first *count pointing to name copies. The list and every name copy are
 * the caller's, allocated with malloc of the C runtime the DLL links
 * (msvcrt.dll): give them back with that runtime's free, each name first,
 * then the list. On 0: *count is 0, *list untouched, nothing left allocated;
 * last-error 14 (out of memory), 87 (NULL list or count pointer) or the
 * spooler's code. */
BOOL WINAPI PMEnumeratePorts(char ***list, DWORD *count);

/* Asks the printer on `port` for its real-time status: for n = 1..4 writes
 * DLE EOT n (10 04 n) with PMWritePort and reads its one-byte answer into
 * status[n-1] (1 printer, 2 offline cause, 3 error cause, 4 paper sensor).
 * Works on COM, LPT, IrDA and USB handles (a USB printer answers through
 * its read pipe). Each answer is awaited at most 1000 ms whatever the port's
 * time-outs; a serial port's time-outs are as before when it returns (its
 * writes are given 1000 ms meanwhile, in every record the query sets). What
 * arrived before the first request (read until the line is quiet, 200 ms at
 * most), bytes that are not an answer (automatic status messages) and an
 * answer repeated before the next request are passed over; an answer is
 * told by its fixed bits: bit 0 = 0, bit 1 = 1, bit 4 = 1, bit 7 = 0. An
 * answer that did not come in time is owed: the next query on the port
 * first waits for it, until 6000 ms after its request at most, so that it
 * is never taken for the answer to another request (PMClosePort forgets
 * it). Bytes behind the fourth answer are left for the caller, except on a
 * USB printer, whose read pipe delivers whole packets. *answered (may be
 * NULL) gets the answers read, status the rest 0. Returns 0 when all four
 * answered, else:
 *   1460 ERROR_TIMEOUT      an answer did not come in time
 *   6    ERROR_INVALID_HANDLE  INVALID_HANDLE_VALUE (nothing written)
 *   87   ERROR_INVALID_PARAMETER  NULL status (nothing written)
 *   any other: the code of the failing PMWritePort or read, as it is. */
DWORD WINAPI PMQueryPrinterStatus(HANDLE port, BYTE status[4], DWORD *answered);

#ifndef _WIN32
/* Linux library only. Describes the port map that opens use now, as text:
 * first "port map: FILE" (and why it was not read, if it was not), then one
 * line per name ("COM7 -> /dev/pts/3 (present), default /dev/ttyS6"), one
 * per line of the file that is not a mapping, with its number and why, and
 * the paths of the names the map does not cover. Copies at most size - 1
 * characters and a NUL into buffer (may be NULL when size is 0); returns
 * the size the whole text needs, its NUL included. */
DWORD PMDescribePortMap(char *buffer, DWORD size);

/* Linux library only. The calling thread's last-error as the library set it
 * (on Windows, GetLastError is that): why an open failed, for one. */
DWORD PMGetLastError(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
