// The stdcall thunk itself: it must see a correct stdcall callee as leaving
// ESP unchanged and a callee that leaves its arguments as moving it, and it
// must push a by-value record in order.
#include "tests.h"

#include "api.h"
#include "harness.h"

#include <cstring>

namespace wt {
namespace {

DWORD WINAPI stdcall_weighted(DWORD a, DWORD b, DWORD c) { return a + 10 * b + 100 * c; }
DWORD __cdecl cdecl_weighted(DWORD a, DWORD b, DWORD c) { return a + 10 * b + 100 * c; }

struct Seven {
    DWORD d[7];
};
DWORD WINAPI stdcall_record(DWORD first, Seven s) {
    DWORD sum = first;
    for (int i = 0; i < 7; i++) sum = sum * 3 + s.d[i];
    return sum;
}

} // namespace

void thunk_tests() {
    const DWORD args[] = {1, 2, 3};
    run_case("thunk: a stdcall callee leaves ESP unchanged", [&] {
        DWORD result = 0;
        int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(&stdcall_weighted), args, 3, &result);
        expect_eq("ESP moved by", 0, moved);
        expect_eq("result", 321, result);
    });

    run_case("thunk: a cdecl callee is seen leaving its 12 argument bytes", [&] {
        DWORD result = 0;
        int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(&cdecl_weighted), args, 3, &result);
        expect_eq("ESP moved by", DWORD(-12), DWORD(moved));
        expect_eq("result", 321, result);
    });

    run_case("thunk: a 28-byte record goes by value as 7 dwords in order", [] {
        Seven s = {{1, 2, 3, 4, 5, 6, 7}};
        DWORD pushed[8] = {9};
        std::memcpy(pushed + 1, &s, sizeof s);
        DWORD result = 0;
        int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(&stdcall_record), pushed, 8, &result);
        expect_eq("ESP moved by", 0, moved);
        expect_eq("result", stdcall_record(9, s), result);
    });
}

} // namespace wt
