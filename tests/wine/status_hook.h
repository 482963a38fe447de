// Answers the USB printer status request (DeviceIoControl 0x220030) inside
// the test process, which no file, pty or pipe under Wine can: a trampoline
// on kernel32's DeviceIoControl takes every call in the process, answers
// that code from a script, and hands every other call (and the status
// request once the script is used up) to the original.
//
// The DLL copies DeviceIoControl's address out of its import table into its
// own platform table when it loads, so the import table cannot be hooked
// after the load; the function itself is patched instead. Its first
// instructions are copied into the trampoline and a jump to the hook written
// over them (x86: jmp rel32, 5 bytes; x86-64: mov rax, imm64; jmp rax, 12
// bytes, rax being free at a call). Only instructions known to run the same
// anywhere are copied (pushes, moves, lea, and/sub on registers or memory
// not addressed relative to the instruction pointer); any other prologue is
// refused, and the group fails, rather than guessed at.
#ifndef VORN_TESTS_WINE_STATUS_HOOK_H
#define VORN_TESTS_WINE_STATUS_HOOK_H

#include <windows.h>

#include <string>
#include <vector>

namespace wt {

// One scripted answer to a status request.
struct StatusAnswer {
    enum Kind { Byte, Fail, Pending } kind = Byte;
    unsigned char status = 0; // Byte, Pending: the status byte
    DWORD code = 0;           // Fail: the request's error
    DWORD after_ms = 0;       // Pending: the request ends this long after it started

    static StatusAnswer byte(unsigned char status) { return {Byte, status, 0, 0}; }
    static StatusAnswer fail(DWORD code) { return {Fail, 0, code, 0}; }
    // Goes pending (ERROR_IO_PENDING), then ends with the byte: the byte in
    // the buffer, the request block written, its event set, in that order.
    static StatusAnswer pending(DWORD after_ms, unsigned char status) { return {Pending, status, 0, after_ms}; }
};

// Installs the trampoline once per process; false, with the reason in
// *why, when the function's first instructions are not understood.
bool install_status_hook(std::string *why);
// Replaces the script: the next status requests get these answers in order.
void script_status(const std::vector<StatusAnswer> &answers);
// Status requests answered from the script so far, and the ones left.
unsigned long status_requests_answered();
unsigned long status_answers_left();
// Waits (at most ms) until no pending answer is still to end.
bool pending_answers_ended(DWORD ms);

} // namespace wt

#endif
