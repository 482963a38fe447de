// The port list against the spooler's own listing. The runner has added
// USB001, com5: and NUL: to the prefix's spooler ports.
#include "tests.h"

#include "api.h"
#include "harness.h"

#include <windows.h>
#include <winspool.h>

#include <string>
#include <vector>

namespace wt {
namespace {

// The prefix must be in capitals, since only the name is folded: "com5:" matches "COM", but a
// prefix "com" would match nothing. A name shorter than the prefix does not match.
bool starts_with_any_case(const std::string &name, const char *prefix) {
    for (size_t i = 0; prefix[i]; i++) {
        if (i >= name.size()) return false;
        char c = name[i] >= 'a' && name[i] <= 'z' ? char(name[i] - 'a' + 'A') : name[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

bool spooler_ports(std::vector<std::string> *out) {
    DWORD needed = 0, returned = 0;
    // This first call has no buffer and is expected to fail; it is made for the size it puts in
    // needed. A port added before the second call can make that one fail, which fails the case.
    EnumPortsA(nullptr, 2, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buffer(needed ? needed : 1);
    if (!EnumPortsA(nullptr, 2, buffer.data(), needed, &needed, &returned)) {
        fail("EnumPortsA level 2: last-error %lu", GetLastError());
        return false;
    }
    const PORT_INFO_2A *ports = reinterpret_cast<const PORT_INFO_2A *>(buffer.data());
    // The names point into buffer, which ends with this function, so they are copied into strings.
    for (DWORD i = 0; i < returned; i++) out->push_back(ports[i].pPortName ? ports[i].pPortName : "");
    return true;
}

// One string lets a single comparison cover names, number and order, and a mismatch shows both
// lists whole.
std::string joined(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

bool contains(const std::vector<std::string> &names, const char *name) {
    for (const std::string &n : names)
        if (n == name) return true;
    return false;
}

// The C runtime the DLL allocates with.
typedef void(__cdecl *FreeFn)(void *);
// Memory must go back to the runtime that allocated it, not to the one this test is linked with.
// GetModuleHandleA finds msvcrt.dll only if it is already loaded; otherwise the result is null.
FreeFn msvcrt_free() {
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    return crt ? reinterpret_cast<FreeFn>(reinterpret_cast<void (*)()>(GetProcAddress(crt, "free"))) : nullptr;
}

// True passes a real pointer for that argument, false passes NULL.
struct NullRow {
    const char *name;
    bool list;
    bool count;
};

const NullRow kNullRows[] = {
    {"NULL list pointer", false, true},
    {"NULL count pointer", true, false},
    {"NULL list and count pointers", false, false},
};

} // namespace

void enumerate_tests() {
    run_case("PMEnumeratePorts lists the spooler's COM, LPT and USB ports in its order", [] {
        std::vector<std::string> spooler, expected;
        if (!spooler_ports(&spooler)) return;
        // The filter keeps the spooler's order and spelling, so the comparison below checks both.
        for (const std::string &n : spooler)
            if (starts_with_any_case(n, "COM") || starts_with_any_case(n, "LPT") || starts_with_any_case(n, "USB"))
                expected.push_back(n);
        // The listing must hold the added ports for the comparison to mean much.
        expect_true("spooler lists USB001", contains(spooler, "USB001"));
        expect_true("spooler lists com5:", contains(spooler, "com5:"));
        expect_true("spooler lists NUL:", contains(spooler, "NUL:"));
        expect_true("spooler lists FILE:", contains(spooler, "FILE:"));

        FreeFn crt_free = msvcrt_free();
        if (!expect_true("msvcrt.dll free found", crt_free != nullptr)) return;
        char **list = reinterpret_cast<char **>(UNSET_HANDLE);
        DWORD count = kCountSentinel;
        Call r = pm_enumerate(&list, &count);
        // Stops here on failure, since list might then hold no array to read or free.
        if (!expect_eq("PMEnumeratePorts result", TRUE, r.ret)) return;
        std::vector<std::string> seen;
        // The cap keeps a wildly wrong count from running the loop on and on. The strings are
        // copies, so the checks do not depend on the DLL's memory.
        for (DWORD i = 0; i < count && i < 1000; i++) seen.push_back(list[i]);
        expect_str("ports listed", joined(expected), joined(seen));
        expect_true("NUL: left out", !contains(seen, "NUL:"));
        expect_true("FILE: left out", !contains(seen, "FILE:"));
        expect_true("com5: spelled as the spooler does", contains(seen, "com5:"));
        // Each name and the array are separate allocations; the names go first because their
        // pointers are read from the array.
        for (DWORD i = 0; i < count && i < 1000; i++) crt_free(list[i]);
        crt_free(list);
    });

    for (const NullRow &row : kNullRows) {
        run_case(std::string("PMEnumeratePorts with a ") + row.name + " fails with 87", [&] {
            // Both start from marker values, so the checks below can tell a variable the call
            // wrote from one it left alone: count must become 0, while list must keep its marker.
            char **list = reinterpret_cast<char **>(UNSET_HANDLE);
            DWORD count = kCountSentinel;
            Call r = pm_enumerate(row.list ? &list : nullptr, row.count ? &count : nullptr);
            expect_eq("PMEnumeratePorts result", FALSE, r.ret);
            expect_eq("last-error", ERROR_INVALID_PARAMETER, r.err);
            if (row.count) expect_eq("count", 0, count);
            if (row.list) expect_eq("list untouched", UNSET_HANDLE, list);
        });
    }
}

} // namespace wt
