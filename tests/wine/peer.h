// The test program's side of the far ends: the pseudo-terminal peer
// (pty_peer.py, reached through files under Z:\) and named pipes.
#ifndef VORN_TESTS_WINE_PEER_H
#define VORN_TESTS_WINE_PEER_H

#include "tests/support/pattern.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wt {

// Line settings as the peer reads them from the terminal.
struct LineSettings {
    unsigned long baud = 0, bits = 0, stop = 0, crtscts = 0, ixon = 0, ixoff = 0;
    std::string parity;
};

// The settings as peer_reset takes them: "BAUD,BITS,PARITY,STOP,FLOW", FLOW
// "none" or the flags on joined by '+' (crtscts, ixon, ixoff).
std::string setup_of(const LineSettings &line);

// Requests to the pty peer; each waits (bounded) for the peer's answer and
// fails the current case when none comes.
void set_peer_dir(const std::string &windows_dir);
bool peer_send(const char *port, const std::string &bytes); // returns once readable on the terminal side
bool peer_line_settings(const char *port, LineSettings *out);
// Bytes the peer sent that are still waiting on the terminal side (not read
// through the port, not purged); -1 when the peer did not answer.
long peer_queued(const char *port);
// Drops what is queued either way on the terminal, gives it the settings
// "BAUD,BITS,PARITY,STOP,FLOW" (pty_peer.py) and returns the size of what the
// peer has received so far; -1 when the peer did not answer.
long peer_reset(const char *port, const std::string &setup);
// From now on the peer reads what the port writes at this rate at most.
bool peer_read_slowly(const char *port, unsigned bytes_per_s);
// From now until the next reset the port answers DLE EOT n with `before`,
// then answers[n-1] (n past the end: no answer).
bool peer_answer_status(const char *port, const std::string &answers, const std::string &before);
// Bytes the peer has received from the port so far.
unsigned long peer_received_size(const char *port);
// Waits until the peer has received offset + length bytes; returns the
// bytes from offset on (fewer when they did not come in time): only length
// of them, or all of them with peer_received_from.
std::string peer_received(const char *port, unsigned long offset, unsigned long length);
std::string peer_received_from(const char *port, unsigned long offset, unsigned long length);

// A connected pipe: server end for the test, client end (overlapped, as a
// USB port is opened) for the DLL. Message mode also switches the client to
// message reads. in_quota is the server's input buffer: what a client may
// write before its writes go pending.
struct Pipe {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    bool open(bool message_mode, DWORD in_quota = 65536);
    ~Pipe();
};

// A message-mode named pipe that a device name reaches: while this lives,
// the NT symbolic link \??\<device> points at the pipe, so that CreateFileA
// of the device name (or of \\?\<device>) opens its client end. The server
// end (overlapped) shows each write request as one message; in_quota as for
// Pipe.
class PipeAsDevice {
  public:
    bool open(const std::string &device, DWORD in_quota = 65536);
    ~PipeAsDevice();
    HANDLE server = INVALID_HANDLE_VALUE;

  private:
    HANDLE link_ = nullptr;
};

// Server-side requests. server_read waits up to wait_ms (then cancels) and
// returns 0 or the request's code (234 for a longer message, 1460 on time-out).
bool server_write(HANDLE server, const std::string &bytes);
DWORD server_read(HANDLE server, std::string *out, DWORD size, DWORD wait_ms = 5000);
// Bytes waiting to be read at this end of a pipe.
DWORD bytes_waiting(HANDLE pipe_end);

using vorn::testsupport::pattern;

// Serial handles the process holds: character devices whose line settings
// can be read. Wine hands out handle values in steps of 4 from the bottom
// of a small table, so a scan of the low values sees every one.
inline std::vector<HANDLE> serial_handle_list() {
    std::vector<HANDLE> found;
    for (uintptr_t value = 4; value < 0x4000; value += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(value);
        if (GetFileType(h) != FILE_TYPE_CHAR) continue;
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(h, &dcb)) found.push_back(h);
    }
    return found;
}

inline unsigned long serial_handles() { return serial_handle_list().size(); }

// The serial handle the process holds that is not among before (the last
// one found when there are more): a device the DLL opened since before was
// taken; INVALID_HANDLE_VALUE when there is none.
HANDLE new_serial_handle(const std::vector<HANDLE> &before);

} // namespace wt

#endif
