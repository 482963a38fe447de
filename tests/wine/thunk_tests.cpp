// The stdcall thunk itself: it must see a correct stdcall callee as leaving
// ESP unchanged and a callee that leaves its arguments as moving it, it must
// push a by-value record in order, and it must hand back both halves of a
// 64-bit result (EDX:EAX).
#include "api.h"

#include <gtest/gtest.h>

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

unsigned long long WINAPI stdcall_wide(DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
}

const uintptr_t args[] = {1, 2, 3};

TEST(Thunk, AStdcallCalleeLeavesEspUnchanged) {
    DWORD result = 0;
    int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(&stdcall_weighted), args, 3, &result, nullptr);
    EXPECT_EQ(moved, 0) << "ESP moved by";
    EXPECT_EQ(result, 321u);
}

TEST(Thunk, ACdeclCalleeIsSeenLeavingIts12ArgumentBytes) {
    DWORD result = 0;
    int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(&cdecl_weighted), args, 3, &result, nullptr);
    EXPECT_EQ(moved, -12) << "ESP moved by";
    EXPECT_EQ(result, 321u);
}

TEST(Thunk, A28ByteRecordGoesByValueAs7DwordsInOrder) {
    Seven s = {{1, 2, 3, 4, 5, 6, 7}};
    uintptr_t pushed[8] = {9};
    std::memcpy(pushed + 1, &s, sizeof s);
    DWORD result = 0;
    int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(&stdcall_record), pushed, 8, &result, nullptr);
    EXPECT_EQ(moved, 0) << "ESP moved by";
    EXPECT_EQ(result, stdcall_record(9, s));
}

TEST(Thunk, A64BitResultComesBackAsEdxEax) {
    const uintptr_t halves[] = {0x89ABCDEF, 0x01234567};
    DWORD low = 0, high = 0;
    int moved = vorn_stdcall_thunk(reinterpret_cast<const void *>(&stdcall_wide), halves, 2, &low, &high);
    EXPECT_EQ(moved, 0) << "ESP moved by";
    EXPECT_EQ(high, 0x89ABCDEFu) << "upper half (EDX)";
    EXPECT_EQ(low, 0x01234567u) << "lower half (EAX)";
}

} // namespace
} // namespace wt
