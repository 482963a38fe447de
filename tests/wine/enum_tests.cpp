// The port list against the spooler's own listing. The runner has added
// USB001, com5: and NUL: to the prefix's spooler ports.
#include "api.h"
#include "tests.h"

#include <gtest/gtest.h>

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
    EnumPortsA(nullptr, 2, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buffer(needed ? needed : 1);
    if (!EnumPortsA(nullptr, 2, buffer.data(), needed, &needed, &returned)) {
        ADD_FAILURE() << "EnumPortsA level 2: last-error " << GetLastError();
        return false;
    }
    const PORT_INFO_2A *ports = reinterpret_cast<const PORT_INFO_2A *>(buffer.data());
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

TEST(Enumerate, ListsTheSpoolersComLptAndUsbPortsInItsOrder) {
    std::vector<std::string> spooler, expected;
    ASSERT_TRUE(spooler_ports(&spooler));
    for (const std::string &n : spooler)
        if (starts_with_any_case(n, "COM") || starts_with_any_case(n, "LPT") || starts_with_any_case(n, "USB"))
            expected.push_back(n);
    // The listing must hold the added ports for the comparison to mean much.
    for (const char *name : {"USB001", "com5:", "NUL:", "FILE:"})
        EXPECT_TRUE(contains(spooler, name)) << "the spooler lists " << name << ": " << joined(spooler);

    FreeFn crt_free = msvcrt_free();
    ASSERT_NE(crt_free, nullptr) << "msvcrt.dll's free";
    char **list = reinterpret_cast<char **>(UNSET_HANDLE);
    DWORD count = kCountSentinel;
    Call r = pm_enumerate(&list, &count);
    ASSERT_EQ(r.ret, DWORD(TRUE)) << "PMEnumeratePorts, last-error " << r.err;
    std::vector<std::string> seen;
    for (DWORD i = 0; i < count && i < 1000; i++) seen.push_back(list[i]);
    EXPECT_EQ(joined(seen), joined(expected)) << "ports listed";
    EXPECT_FALSE(contains(seen, "NUL:")) << "NUL: left out";
    EXPECT_FALSE(contains(seen, "FILE:")) << "FILE: left out";
    EXPECT_TRUE(contains(seen, "com5:")) << "com5: spelled as the spooler does";
    for (DWORD i = 0; i < count && i < 1000; i++) crt_free(list[i]);
    crt_free(list);
}

TEST(Enumerate, NullPointersFailWith87) {
    for (const NullRow &row : kNullRows) {
        SCOPED_TRACE(row.name);
        char **list = reinterpret_cast<char **>(UNSET_HANDLE);
        DWORD count = kCountSentinel;
        Call r = pm_enumerate(row.list ? &list : nullptr, row.count ? &count : nullptr);
        EXPECT_EQ(r.ret, DWORD(FALSE));
        EXPECT_EQ(r.err, DWORD(ERROR_INVALID_PARAMETER)) << "last-error";
        if (row.count) {
            EXPECT_EQ(count, 0u) << "count";
        }
        if (row.list) {
            EXPECT_EQ(reinterpret_cast<HANDLE>(list), UNSET_HANDLE) << "list untouched";
        }
    }
}

} // namespace
} // namespace wt
