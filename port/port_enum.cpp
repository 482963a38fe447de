// The spooler's COM, LPT and USB ports and network printers, as a list the
// caller owns.
#include "port/port_api.h"

#include "platform/platform.h"
#include "protocol/port_names.h"

#include <cstdint>
#include <cstring>

using vorn::os;

namespace {

const char tcp_monitor[] = "Standard TCP/IP Port";

bool is_printer_port(const char *name) {
    using vorn::protocol::has_prefix;
    return has_prefix(name, "COM") || has_prefix(name, "LPT") || has_prefix(name, "USB");
}

// A record's name lies in the block the spooler filled, NUL included.
bool inside(const char *name, const char *begin, const char *end) {
    uintptr_t at = reinterpret_cast<uintptr_t>(name);
    if (!name || at < reinterpret_cast<uintptr_t>(begin) || at >= reinterpret_cast<uintptr_t>(end)) return false;
    return std::memchr(name, '\0', size_t(end - name)) != nullptr;
}

} // namespace

extern "C" BOOL WINAPI PMEnumeratePorts(char ***list, DWORD *count) {
    vorn::PlatformOps &p = os();
    if (count) *count = 0;
    if (!list || !count) {
        p.SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    DWORD needed = 0, listed = 0;
    p.EnumPortsA(nullptr, 2, nullptr, 0, &needed, &listed); // reports the size needed
    HANDLE heap = p.GetProcessHeap();
    BYTE *spool = static_cast<BYTE *>(p.HeapAlloc(heap, HEAP_ZERO_MEMORY, needed));
    if (!spool) {
        p.SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    listed = 0;
    DWORD filled = needed;
    if (!p.EnumPortsA(nullptr, 2, spool, filled, &needed, &listed)) {
        DWORD code = p.GetLastError();
        p.HeapFree(heap, 0, spool);
        p.SetLastError(code);
        return FALSE;
    }
    // Never read records, or names, past the block the spooler filled.
    if (listed > filled / sizeof(PORT_INFO_2A)) listed = DWORD(filled / sizeof(PORT_INFO_2A));

    // One slot per spooler port; at least one byte so that an empty list is
    // still a block the caller owns and frees.
    size_t slots = size_t(listed) * sizeof(char *);
    char **names = static_cast<char **>(p.mem_alloc(slots ? slots : 1));
    bool out_of_memory = names == nullptr;
    DWORD made = 0;
    const PORT_INFO_2A *ports = reinterpret_cast<const PORT_INFO_2A *>(spool);
    const char *block_end = reinterpret_cast<const char *>(spool) + filled;
    for (DWORD i = 0; i < listed && !out_of_memory; i++) {
        const char *name = ports[i].pPortName;
        if (!inside(name, reinterpret_cast<const char *>(spool), block_end)) continue;
        const char *monitor = ports[i].pMonitorName;
        bool network = inside(monitor, reinterpret_cast<const char *>(spool), block_end) &&
                       std::strcmp(monitor, tcp_monitor) == 0;
        if (!is_printer_port(name) && !network) continue;
        size_t size = std::strlen(name) + 1;
        char *copy = static_cast<char *>(p.mem_alloc(size));
        if (!copy) {
            out_of_memory = true;
            break;
        }
        std::memcpy(copy, name, size);
        names[made++] = copy;
    }
    p.HeapFree(heap, 0, spool);

    if (out_of_memory) { // give back everything this call made
        for (DWORD i = 0; i < made; i++) p.mem_free(names[i]);
        p.mem_free(names);
        p.SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    *count = made;
    *list = names;
    return TRUE;
}
