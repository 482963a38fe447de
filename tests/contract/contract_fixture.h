// The contract suite's fixture: a fresh world per test from the binding, the
// handles a test opened closed after it, and helpers over the port functions.
#ifndef VORN_TESTS_CONTRACT_FIXTURE_H
#define VORN_TESTS_CONTRACT_FIXTURE_H

#include "binding.h"
#include "platform/platform.h"
#include "port/port_api.h"
#include "tests/support/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace vorn::contract {

// Slack allowed on a real clock above a wait's own length, and the longest
// a call that should not wait may take there.
inline constexpr uint64_t real_slack_ms = 1500;
inline constexpr uint64_t prompt_ms = 250;

using testsupport::pattern;

inline size_t first_difference(const std::string &a, const std::string &b) {
    return size_t(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin());
}

// DCB fields <-> the line settings a far end sees.
inline Line line_of(const DCB &d) {
    static const char parities[] = "NOEMS";
    Line l;
    l.baud = d.BaudRate;
    l.bits = d.ByteSize;
    l.parity = d.Parity < 5 ? parities[d.Parity] : '?';
    l.stop = d.StopBits == 0 ? 1 : 2;
    l.rtscts = d.fOutxCtsFlow;
    l.xon = d.fOutX;
    l.xoff = d.fInX;
    return l;
}

inline void set_line(DCB &d, const Line &l) {
    d.BaudRate = l.baud;
    d.ByteSize = BYTE(l.bits);
    d.Parity = BYTE(std::string("NOEMS").find(l.parity));
    d.fParity = l.parity != 'N';
    d.StopBits = l.stop == 2 ? 2 : 0;
    d.fOutxCtsFlow = l.rtscts;
    d.fRtsControl = l.rtscts ? 2 /* handshake */ : 1 /* enable */;
    d.fOutX = l.xon;
    d.fInX = l.xoff;
}

class ContractTest : public ::testing::Test {
protected:
    void SetUp() override { binding().begin(); }
    void TearDown() override {
        for (HANDLE h : opened_) PMClosePort(h);
        opened_.clear();
        binding().end();
    }

    static FarEnd &port(const std::string &name, const Line &initial = Line{}) {
        return binding().serial(name, initial);
    }
    static uint64_t now() { return binding().now_ms(); }
    static bool network() { return binding().traits().network_ports; }

    // Opens one of the suite's ports by its name (binding.h).
    HANDLE open(const std::string &suite_name) {
        std::string name = binding().name_of(suite_name);
        HANDLE h = INVALID_HANDLE_VALUE;
        EXPECT_EQ(PMOpenPort(name.c_str(), &h), TRUE) << name << ": last-error " << os().GetLastError();
        track(h);
        return h;
    }
    void track(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) opened_.push_back(h);
    }
    void close(HANDLE h) {
        EXPECT_EQ(PMClosePort(h), TRUE);
        opened_.erase(std::remove(opened_.begin(), opened_.end(), h), opened_.end());
    }

    static DWORD write(HANDLE h, const std::string &data) {
        DWORD count = 0;
        DWORD status = PMWritePort(h, data.data(), LONG(data.size()), &count);
        EXPECT_EQ(count, data.size()) << "status " << status;
        return status;
    }
    static std::string read(HANDLE h, DWORD size) {
        std::string buf(size, '\0');
        DWORD count = 0;
        EXPECT_EQ(PMReadPort(h, &buf[0], size, &count), 0u);
        return buf.substr(0, std::min(count, size));
    }
    static DCB properties(HANDLE h) {
        DCB d{};
        d.DCBlength = sizeof d;
        EXPECT_EQ(PMGetPortProperties(h, &d), TRUE);
        return d;
    }
    // From now on reads on h return at once with what has arrived (a
    // network port's reads do so by themselves once something is there).
    static void reads_return_at_once(HANDLE h) {
        if (!network()) {
            ASSERT_EQ(PMSetReadPortTimeOuts(h, MAXDWORD, 0, 0), TRUE);
        }
    }
    // Nothing waits to be read on h (after reads_return_at_once): a read
    // returns nothing, at once on a serial port, after READ_WAIT_MS with
    // ERROR_TIMEOUT on a network port.
    static void expect_nothing_to_read(HANDLE h, const std::string &what) {
        char buf[64];
        DWORD count = 777;
        EXPECT_EQ(PMReadPort(h, buf, sizeof buf, &count), network() ? DWORD(ERROR_TIMEOUT) : 0u) << what;
        EXPECT_EQ(count, 0u) << what;
    }
    static std::array<DWORD, 5> timeouts(HANDLE h) {
        COMMTIMEOUTS t{};
        EXPECT_EQ(os().GetCommTimeouts(h, &t), TRUE);
        return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    }

    // A wait of ms: exactly that in virtual time, at least that (and not
    // much more) on a real clock.
    static void expect_lasts(uint64_t elapsed, uint64_t ms, const std::string &what) {
        if (binding().traits().virtual_time) {
            EXPECT_EQ(elapsed, ms) << what;
        } else {
            EXPECT_GE(elapsed, ms) << what;
            EXPECT_LT(elapsed, ms + real_slack_ms) << what;
        }
    }
    static void expect_prompt(uint64_t elapsed, const std::string &what) {
        EXPECT_LT(elapsed, binding().traits().virtual_time ? 1 : prompt_ms) << what << " should not wait";
    }
    // An open, made or failed: PORT_OPEN_PAUSE_MS, or no pause on a network
    // port (refused or connected at once on loopback).
    static void expect_open_time(uint64_t elapsed, const std::string &what) {
        if (network()) expect_prompt(elapsed, what);
        else expect_lasts(elapsed, PORT_OPEN_PAUSE_MS, what);
    }

private:
    std::vector<HANDLE> opened_;
};

} // namespace vorn::contract

#endif
