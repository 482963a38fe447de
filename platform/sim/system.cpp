// The simulator's memory, thread state, pause, message box and fault guard.
#include "platform/sim/world.h"

#include <cstdlib>
#include <cstring>

namespace vorn::sim::detail {

HANDLE WINAPI GetProcessHeap() {
    std::lock_guard<std::mutex> lock(g_mu);
    return emulation::process_heap;
}

// Blocks come from malloc so that the sanitizers watch them; unzeroed ones
// are filled with a pattern so that reliance on zeroes shows.
static void *tracked_alloc(std::map<void *, size_t> &blocks, size_t size, bool zero) {
    void *p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    std::memset(p, zero ? 0 : 0xCD, size ? size : 1);
    blocks[p] = size;
    return p;
}

static bool tracked_free(std::map<void *, size_t> &blocks, void *p, const char *what) {
    auto it = blocks.find(p);
    if (it == blocks.end()) {
        w().violations.push_back(std::string(what) + " of a block it did not hand out");
        return false;
    }
    blocks.erase(it);
    std::free(p);
    return true;
}

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (heap != emulation::process_heap) w().violations.push_back("HeapAlloc on a heap that is not the process heap");
    return tracked_alloc(w().heap, size, flags & HEAP_ZERO_MEMORY);
}

BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID p) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!p) return TRUE;
    return tracked_free(w().heap, p, "HeapFree");
}

void *mem_alloc(size_t size) {
    std::lock_guard<std::mutex> lock(g_mu);
    return tracked_alloc(w().mem, size, false);
}

void mem_free(void *p) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (p) tracked_free(w().mem, p, "mem_free");
}

// Thread state is not recorded as calls.
DWORD WINAPI GetLastError() { return emulation::last_error(); }
void WINAPI SetLastError(DWORD code) { emulation::set_last_error(code); }

// Time is virtual: Sleep advances the clock that GetTickCount reads.
void WINAPI Sleep(DWORD ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().now += ms;
    settle();
}

DWORD WINAPI GetTickCount() {
    std::lock_guard<std::mutex> lock(g_mu);
    return DWORD(w().now);
}

// Records the box (boxes()) and returns IDOK at once.
int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().boxes.push_back({text ? text : "", caption ? caption : "", style, owner});
    return IDOK;
}

bool run_guarded(void (*fn)(void *), void *ctx) {
    // Only the simulated processor fault is caught: the simulator's own
    // reports of misuse must reach the test, not become an error box.
    try {
        fn(ctx);
        return false;
    } catch (const Fault &) {
        return true;
    }
}

std::string port_map_text() {
    // Names open the simulator's devices; there is no map file.
    return "port map: none (the simulator's devices)\n";
}

} // namespace vorn::sim::detail
