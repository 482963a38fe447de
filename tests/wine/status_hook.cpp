#include "status_hook.h"

#include <cstdio>
#include <cstring>
#include <deque>

namespace wt {
namespace {

constexpr DWORD kStatusRequest = 0x220030;

typedef BOOL(WINAPI *DeviceIoControlFn)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
DeviceIoControlFn g_original = nullptr; // the trampoline: the copied instructions, then a jump back

CRITICAL_SECTION g_lock;
std::deque<StatusAnswer> g_script; // guarded by g_lock
unsigned long g_answered = 0;      // guarded by g_lock
volatile LONG g_pending = 0;       // pending answers not yet ended

#if defined(__x86_64__)
constexpr bool kRipRelative = true;
constexpr size_t kPatchSize = 12; // mov rax, imm64; jmp rax
#else
constexpr bool kRipRelative = false;
constexpr size_t kPatchSize = 5; // jmp rel32
#endif

// Length of the ModRM operand at p (the ModRM byte, SIB and displacement);
// 0 for an operand addressed relative to the instruction pointer.
size_t operand_length(const unsigned char *p) {
    unsigned mod = p[0] >> 6, rm = p[0] & 7;
    size_t n = 1;
    if (mod == 3) return n;
    if (rm == 4) {
        unsigned base = p[1] & 7;
        n++;
        if (mod == 0 && base == 5) n += 4;
    } else if (mod == 0 && rm == 5) {
        if (kRipRelative) return 0;
        n += 4;
    }
    if (mod == 1) n += 1;
    if (mod == 2) n += 4;
    return n;
}

// Length of one instruction that runs the same wherever it is placed; 0 for
// any other.
size_t instruction_length(const unsigned char *p) {
    size_t prefix = 0;
#if defined(__x86_64__)
    if ((p[0] & 0xF0) == 0x40) prefix = 1; // REX
#endif
    const unsigned char *op = p + prefix;
    size_t operand;
    switch (op[0]) {
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x53:
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x57: // push reg
        return prefix + 1;
    case 0x6A: return prefix + 2; // push imm8
    case 0x68: return prefix + 5; // push imm32
    case 0x89:
    case 0x8B:
    case 0x8D: // mov r/m, reg; mov reg, r/m; lea
        operand = operand_length(op + 1);
        return operand ? prefix + 1 + operand : 0;
    case 0x83: // and/sub/add... r/m, imm8
        operand = operand_length(op + 1);
        return operand ? prefix + 1 + operand + 1 : 0;
    case 0x81: // the same with imm32
        operand = operand_length(op + 1);
        return operand ? prefix + 1 + operand + 4 : 0;
    case 0xFF: // push r/m only
        if (((op[1] >> 3) & 7) != 6) return 0;
        operand = operand_length(op + 1);
        return operand ? prefix + 1 + operand : 0;
    default: return 0;
    }
}

void write_jump(unsigned char *at, const void *to) {
#if defined(__x86_64__)
    at[0] = 0x48, at[1] = 0xB8; // mov rax, imm64
    std::memcpy(at + 2, &to, 8);
    at[10] = 0xFF, at[11] = 0xE0; // jmp rax
#else
    at[0] = 0xE9;                // jmp rel32
    LONG rel = LONG(reinterpret_cast<const unsigned char *>(to) - (at + 5));
    std::memcpy(at + 1, &rel, 4);
#endif
}

struct Completion {
    LPOVERLAPPED ov;
    unsigned char *out;
    unsigned char status;
    DWORD after_ms;
};

// Ends a pending answer after its time, as a driver would: the byte, then
// the request block, then the event. The device's latency, not a wait for
// anything.
DWORD WINAPI complete_later(LPVOID p) {
    Completion c = *static_cast<Completion *>(p);
    delete static_cast<Completion *>(p);
    Sleep(c.after_ms);
    if (c.out) *c.out = c.status;
    c.ov->InternalHigh = c.out ? 1 : 0;
    c.ov->Internal = 0;     // STATUS_SUCCESS
    SetEvent(c.ov->hEvent); // the request's owner may free its block from here on
    InterlockedDecrement(&g_pending);
    return 0;
}

BOOL WINAPI hooked_device_io_control(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                     LPDWORD returned, LPOVERLAPPED ov) {
    if (code != kStatusRequest) return g_original(h, code, in, in_size, out, out_size, returned, ov);
    EnterCriticalSection(&g_lock);
    bool scripted = !g_script.empty();
    StatusAnswer a;
    if (scripted) {
        a = g_script.front();
        g_script.pop_front();
        g_answered++;
    }
    LeaveCriticalSection(&g_lock);
    if (!scripted) return g_original(h, code, in, in_size, out, out_size, returned, ov);

    unsigned char *byte = out && out_size >= 1 ? static_cast<unsigned char *>(out) : nullptr;
    switch (a.kind) {
    case StatusAnswer::Byte:
        if (byte) *byte = a.status;
        if (returned) *returned = byte ? 1 : 0;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    case StatusAnswer::Fail:
        if (returned) *returned = 0;
        SetLastError(a.code);
        return FALSE;
    case StatusAnswer::Pending: break;
    }
    if (!ov || !ov->hEvent) { // only an overlapped request can go pending
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ov->Internal = 0x103; // STATUS_PENDING
    ov->InternalHigh = 0;
    ResetEvent(ov->hEvent);
    InterlockedIncrement(&g_pending);
    HANDLE t = CreateThread(nullptr, 0, complete_later, new Completion{ov, byte, a.status, a.after_ms}, 0, nullptr);
    if (!t) {
        InterlockedDecrement(&g_pending);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    CloseHandle(t);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

std::string hex(const unsigned char *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x ", p[i]);
        s += b;
    }
    return s;
}

} // namespace

bool install_status_hook(std::string *why) {
    if (g_original) return true;
    auto *target = reinterpret_cast<unsigned char *>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "DeviceIoControl")));
    if (!target) {
        *why = "kernel32 has no DeviceIoControl";
        return false;
    }
    size_t copied = 0;
    while (copied < kPatchSize) {
        size_t n = instruction_length(target + copied);
        if (n == 0) {
            *why = "DeviceIoControl begins with an instruction the trampoline cannot move: " + hex(target, 16) +
                   "(at offset " + std::to_string(copied) + ")";
            return false;
        }
        copied += n;
    }
    auto *trampoline = static_cast<unsigned char *>(
        VirtualAlloc(nullptr, 64, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    if (!trampoline) {
        *why = "VirtualAlloc for the trampoline failed";
        return false;
    }
    std::memcpy(trampoline, target, copied);
#if defined(__x86_64__)
    // Back with jmp [rip+0] and the address behind it: no register changes.
    unsigned char *back = trampoline + copied;
    back[0] = 0xFF, back[1] = 0x25;
    std::memset(back + 2, 0, 4);
    const unsigned char *resume = target + copied;
    std::memcpy(back + 6, &resume, 8);
#else
    write_jump(trampoline + copied, target + copied);
#endif
    FlushInstructionCache(GetCurrentProcess(), trampoline, 64);
    InitializeCriticalSection(&g_lock);
    g_original = reinterpret_cast<DeviceIoControlFn>(reinterpret_cast<void *>(trampoline));

    DWORD old = 0;
    if (!VirtualProtect(target, kPatchSize, PAGE_EXECUTE_READWRITE, &old)) {
        *why = "VirtualProtect on DeviceIoControl failed";
        g_original = nullptr;
        return false;
    }
    write_jump(target, reinterpret_cast<void *>(hooked_device_io_control));
    VirtualProtect(target, kPatchSize, old, &old);
    FlushInstructionCache(GetCurrentProcess(), target, kPatchSize);
    return true;
}

void script_status(const std::vector<StatusAnswer> &answers) {
    EnterCriticalSection(&g_lock);
    g_script.assign(answers.begin(), answers.end());
    LeaveCriticalSection(&g_lock);
}

unsigned long status_requests_answered() {
    EnterCriticalSection(&g_lock);
    unsigned long n = g_answered;
    LeaveCriticalSection(&g_lock);
    return n;
}

unsigned long status_answers_left() {
    EnterCriticalSection(&g_lock);
    unsigned long n = g_script.size();
    LeaveCriticalSection(&g_lock);
    return n;
}

bool pending_answers_ended(DWORD ms) {
    for (DWORD waited = 0; g_pending != 0; waited++) {
        if (waited >= ms) return false;
        Sleep(1);
    }
    return true;
}

} // namespace wt
