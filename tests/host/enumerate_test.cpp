// The port listing, against the simulated spooler.
#include "sim_fixture.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using vorn::os;
namespace sim = vorn::sim;
using sim::Op;

namespace {

using Names = std::vector<std::string>;

// What the caller's variables hold before the call, so that an untouched
// list and a cleared count show.
char **const kUntouched = reinterpret_cast<char **>(uintptr_t(0x5EED0));
constexpr DWORD kStaleCount = 7;

struct Outcome {
    BOOL result;
    char **list;
    DWORD count;
    DWORD error;
};

Outcome enumerate() {
    Outcome o{-1, kUntouched, kStaleCount, 0};
    os().SetLastError(0);
    o.result = PMEnumeratePorts(&o.list, &o.count);
    o.error = os().GetLastError();
    return o;
}

// Copies the listed names and gives the list back as its owner must: each
// name, then the list.
Names take(const Outcome &o) {
    Names names;
    for (DWORD i = 0; i < o.count; i++) names.emplace_back(o.list[i]);
    for (DWORD i = 0; i < o.count; i++) os().mem_free(o.list[i]);
    os().mem_free(o.list);
    return names;
}

// The size the spooler reports for a listing of the current ports.
DWORD reported_size() {
    DWORD needed = 0, listed = 0;
    os().EnumPortsA(nullptr, 2, nullptr, 0, &needed, &listed);
    return needed;
}

std::vector<DWORD> mem_alloc_sizes() { return sim::sizes_of(Op::mem_alloc); }

// A failed call: count cleared, list untouched, nothing left held.
void expect_failed(const Outcome &o, DWORD code) {
    EXPECT_EQ(o.result, FALSE);
    EXPECT_EQ(o.count, 0u);
    EXPECT_EQ(o.list, kUntouched);
    EXPECT_EQ(o.error, code);
    EXPECT_THAT(sim::held(), ::testing::IsEmpty());
}

class EnumeratePorts : public vorn::test::SimTest {};

TEST_F(EnumeratePorts, ListsPrinterPortsInSpoolerOrder) {
    sim::set_spooler_ports({"COM1:", "LPT1:", "FILE:", "USB001", "NUL:"});
    const DWORD size = reported_size();
    const size_t first_call = sim::calls().size();

    Outcome o = enumerate();

    ASSERT_EQ(o.result, TRUE);
    ASSERT_EQ(o.count, 3u);
    ASSERT_NE(o.list, kUntouched);
    EXPECT_EQ(sim::live_heap_blocks(), 0u);
    // One slot per spooler port, then a copy of each listed name.
    EXPECT_EQ(mem_alloc_sizes(), (std::vector<DWORD>{DWORD(5 * sizeof(char *)), 6, 6, 7}));
    EXPECT_EQ(sim::live_allocations(), 4u);
    EXPECT_EQ(take(o), (Names{"COM1:", "LPT1:", "USB001"}));

    // The spooler's records go into a zeroed process-heap block of exactly
    // the size it reported, listed at level 2.
    auto heap = sim::calls_of(Op::HeapAlloc);
    ASSERT_EQ(heap.size(), 1u);
    EXPECT_NE(heap[0].arg[0] & HEAP_ZERO_MEMORY, 0u);
    EXPECT_EQ(heap[0].arg[1], size);
    std::vector<sim::Call> spooler;
    for (size_t i = first_call; i < sim::calls().size(); i++)
        if (sim::calls()[i].op == Op::EnumPortsA) spooler.push_back(sim::calls()[i]);
    ASSERT_EQ(spooler.size(), 2u);
    for (const auto &c : spooler) EXPECT_EQ(c.arg[0], 2u);
    EXPECT_EQ(spooler[1].arg[1], size);
}

// Which names are listed, and that every one is copied whole.
struct FilterCase {
    const char *name;
    Names ports, listed;
};

std::ostream &operator<<(std::ostream &os, const FilterCase &c) { return os << c.name; }

class Filter : public EnumeratePorts, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, ListsNamesBeginningWithComLptOrUsb) {
    const FilterCase &c = GetParam();
    sim::set_spooler_ports(c.ports);

    Outcome o = enumerate();

    ASSERT_EQ(o.result, TRUE);
    EXPECT_EQ(o.count, c.listed.size());
    ASSERT_NE(o.list, kUntouched);
    ASSERT_NE(o.list, nullptr);
    std::vector<DWORD> sizes = {DWORD(c.ports.size() * sizeof(char *))};
    for (const auto &n : c.listed) sizes.push_back(DWORD(n.size() + 1));
    EXPECT_EQ(mem_alloc_sizes(), sizes);
    EXPECT_EQ(sim::live_allocations(), 1 + c.listed.size()); // the list is the caller's even when empty
    EXPECT_EQ(take(o), c.listed);
}

const std::string kLongName = "COM" + std::string(997, 'x');

INSTANTIATE_TEST_SUITE_P(
    Names, Filter,
    ::testing::Values(
        FilterCase{"spelling_kept", {"com5:", "Lpt2:", "uSb003"}, {"com5:", "Lpt2:", "uSb003"}},
        FilterCase{"bare_prefixes", {"COM", "LPT", "USB"}, {"COM", "LPT", "USB"}},
        FilterCase{"order_kept", {"USB001", "FILE:", "COM2:", "LPT3:", "COM1:"}, {"USB001", "COM2:", "LPT3:", "COM1:"}},
        FilterCase{"none_matching",
                   {"IRDA", "IR", "CO", "LP", "US", "C", "", "COX1:", "XCOM1:", "FILE:", "NUL:", "IRDA1"},
                   {}},
        FilterCase{"long_name", {"FILE:", kLongName, "LPT1:"}, {kLongName, "LPT1:"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EnumeratePorts, NoPortsGiveAnEmptyListTheCallerFrees) {
    sim::set_spooler_ports({});

    Outcome o = enumerate();

    ASSERT_EQ(o.result, TRUE);
    EXPECT_EQ(o.count, 0u);
    ASSERT_NE(o.list, kUntouched);
    ASSERT_NE(o.list, nullptr);
    EXPECT_EQ(sim::live_allocations(), 1u);
    EXPECT_EQ(sim::live_heap_blocks(), 0u);
    // A runtime may answer malloc(0) with NULL, which would read as out of memory.
    ASSERT_EQ(mem_alloc_sizes().size(), 1u);
    EXPECT_GT(mem_alloc_sizes()[0], 0u);
    EXPECT_TRUE(take(o).empty());
}

// The ports change between the size query and the listing.
struct ChangeCase {
    const char *name;
    Names before, after;
    bool fits;
};

std::ostream &operator<<(std::ostream &os, const ChangeCase &c) { return os << c.name; }

class PortsChange : public EnumeratePorts, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(PortsChange, ListingNeedsTheReportedSizeToSuffice) {
    const ChangeCase &c = GetParam();
    sim::set_spooler_ports(c.before);
    const DWORD size = reported_size();
    sim::change_spooler_ports_after_next_call(c.after);

    Outcome o = enumerate();

    auto heap = sim::calls_of(Op::HeapAlloc);
    ASSERT_EQ(heap.size(), 1u);
    EXPECT_EQ(heap[0].arg[1], size);
    if (!c.fits) {
        expect_failed(o, ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    ASSERT_EQ(o.result, TRUE);
    EXPECT_EQ(take(o), c.after);
}

INSTANTIATE_TEST_SUITE_P(Spooler, PortsChange,
                         ::testing::Values(ChangeCase{"more_ports", {"COM1:"}, {"COM1:", "COM2:", "LPT1:"}, false},
                                           ChangeCase{"longer_name", {"COM1:"}, {"COM10:"}, false},
                                           ChangeCase{"fewer_ports", {"COM1:", "COM2:", "LPT1:"}, {"LPT1:"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The spooler refuses a call: its code is what the caller sees, even though
// freeing the records in between disturbs last-error.
struct SpoolerCase {
    const char *name;
    Names ports;
    int failing_call;
    bool succeeds;
    DWORD code; // when it fails
};

std::ostream &operator<<(std::ostream &os, const SpoolerCase &c) { return os << c.name; }

class SpoolerFailure : public EnumeratePorts, public ::testing::WithParamInterface<SpoolerCase> {};

BOOL(WINAPI *g_heap_free)(HANDLE, DWORD, LPVOID);

BOOL WINAPI heap_free_clearing_last_error(HANDLE heap, DWORD flags, LPVOID p) {
    BOOL ok = g_heap_free(heap, flags, p);
    os().SetLastError(0);
    return ok;
}

TEST_P(SpoolerFailure, ReportsTheSpoolersCode) {
    const SpoolerCase &c = GetParam();
    sim::set_spooler_ports(c.ports);
    sim::fail_nth(Op::EnumPortsA, c.failing_call, 1722);
    g_heap_free = sim::table().HeapFree;
    sim::set_op<Op::HeapFree>(heap_free_clearing_last_error);

    Outcome o = enumerate();

    if (!c.succeeds) {
        expect_failed(o, c.code);
        return;
    }
    ASSERT_EQ(o.result, TRUE);
    EXPECT_EQ(o.count, 0u);
    ASSERT_NE(o.list, kUntouched);
    EXPECT_TRUE(take(o).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Spooler, SpoolerFailure,
    ::testing::Values(
        // A size query that fails reports no size: the listing then fails for
        // want of room, unless there is nothing to list.
        SpoolerCase{"size_query_with_ports", {"COM1:", "LPT1:"}, 1, false, ERROR_INSUFFICIENT_BUFFER},
        SpoolerCase{"size_query_without_ports", {}, 1, true, 0},
        SpoolerCase{"listing", {"COM1:", "LPT1:"}, 2, false, 1722}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EnumeratePorts, NullPointersAreRefusedBeforeAnyCall) {
    sim::set_spooler_ports({"COM1:"});
    char **list = kUntouched;
    DWORD count = kStaleCount;

    os().SetLastError(0);
    EXPECT_EQ(PMEnumeratePorts(nullptr, &count), FALSE);
    EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(count, 0u);

    os().SetLastError(0);
    EXPECT_EQ(PMEnumeratePorts(&list, nullptr), FALSE);
    EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(list, kUntouched);

    os().SetLastError(0);
    EXPECT_EQ(PMEnumeratePorts(nullptr, nullptr), FALSE);
    EXPECT_EQ(os().GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    EXPECT_TRUE(sim::calls().empty()) << sim::op_name(sim::calls().front().op);
}

// Fails the 1st, 2nd, ... allocation of one kind until the call succeeds.
// Every failure must leave nothing behind, and every allocation must have
// been failed once.
struct SweepCase {
    const char *name;
    Op op;
    size_t allocations; // of this kind in a successful call
};

std::ostream &operator<<(std::ostream &os, const SweepCase &c) { return os << c.name; }

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AllocationSweep, EachFailureLeavesNothingBehind) {
    const SweepCase &c = GetParam();
    const Names ports = {"COM1:", "FILE:", "lpt1:", "USB001", "NUL:"};
    const Names listed = {"COM1:", "lpt1:", "USB001"};
    size_t failures = 0;
    bool succeeded = false;
    for (int n = 1; n <= 20 && !succeeded; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        sim::reset();
        sim::set_spooler_ports(ports);
        sim::fail_nth(c.op, n, 0);

        Outcome o = enumerate();

        if (o.result == TRUE) {
            succeeded = true;
            EXPECT_EQ(sim::count(c.op), c.allocations);
            EXPECT_EQ(take(o), listed);
        } else {
            failures++;
            expect_failed(o, ERROR_OUTOFMEMORY);
        }
        EXPECT_THAT(sim::held(), ::testing::IsEmpty());
        EXPECT_THAT(sim::violations(), ::testing::IsEmpty());
    }
    ASSERT_TRUE(succeeded);
    EXPECT_EQ(failures, c.allocations);
}

INSTANTIATE_TEST_SUITE_P(Allocators, AllocationSweep,
                         ::testing::Values(SweepCase{"list_and_names", Op::mem_alloc, 1 + 3},
                                           SweepCase{"spooler_records", Op::HeapAlloc, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
