// The simulator's world: its records, the helpers every slot uses, and what
// tests call (sim.h).
#include "platform/sim/world.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vorn::sim {
namespace detail {

std::mutex g_mu;
World *g_world = new World(0x100);

// clip(all_bytes, 10) and clip(12, 10) give 10, clip(4, 10) gives 4.
DWORD clip(DWORD count, DWORD size) { return count == all_bytes || count > size ? size : count; }

static uint64_t clock_now() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().now;
}

static void check_handle(const Call &c) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (w().objects.closed(c.handle)) w().stale_calls++;
}

const record::Hooks hooks = {clock_now, check_handle};

void finish(Request &r) {
    r.ended = true;
    DWORD n = r.count;
    if (r.op == Op::ReadFile || r.op == Op::DeviceIoControl) {
        if (n && r.buf) std::memcpy(r.buf, r.data.data(), std::min<size_t>(n, r.data.size()));
    } else if (r.op == Op::WriteFile && n) {
        Device &d = *r.dev;
        transmit(d);
        (d.send_bytes_per_ms ? d.unsent : d.received).append(static_cast<const char *>(r.buf), n);
        std::string taken(static_cast<const char *>(r.buf), n);
        if (d.respond) d.input += d.respond(taken);
        if (d.respond_late)
            for (auto &late : d.respond_late(taken)) { // in order: never before a part due earlier
                uint64_t due = w().now + late.after_ms;
                if (!d.arriving.empty()) due = std::max(due, d.arriving.rbegin()->first);
                d.arriving.emplace(due, std::move(late.bytes));
            }
    }
    emulation::write_outcome(*r.ov, {r.code, n});
    if (Object *e = find(r.event, Kind::Event)) e->signalled = true;
    else if (r.event) w().violations.push_back(std::string(op_name(r.op)) + " ended after its event was closed");
}

// Moves what a port's transmit queue has sent by now to its received bytes.
void transmit(Device &d) {
    if (!d.send_bytes_per_ms || d.unsent.empty()) {
        d.sent_until_ms = w().now;
        return;
    }
    // At 10 bytes per ms, 30 bytes can go after 3 ms. A queue of 25 empties; one of 100 keeps 70,
    // and n / 10 moves sent_until_ms on by exactly those 3 ms.
    uint64_t sendable = (w().now - d.sent_until_ms) * d.send_bytes_per_ms;
    size_t n = size_t(std::min<uint64_t>(sendable, d.unsent.size()));
    d.received.append(d.unsent, 0, n);
    d.unsent.erase(0, n);
    // Time the queue had no use for is not saved up for later bytes.
    d.sent_until_ms = d.unsent.empty() ? w().now : d.sent_until_ms + n / d.send_bytes_per_ms;
}

// Ends every request whose deadline has come. A cancelled request is left
// to a wait for it: on the platform the cancel completes asynchronously, so
// a caller that releases the block or the event before waiting must show.
void settle() {
    for (auto &d : w().devices) {
        transmit(*d);
        while (!d->arriving.empty() && d->arriving.begin()->first <= w().now) {
            d->input += d->arriving.begin()->second;
            d->arriving.erase(d->arriving.begin());
        }
    }
    net_settle();
    for (auto &r : w().requests) {
        if (r.ended || r.cancelled) continue;
        if (r.awaits_input && !r.dev->input.empty()) {
            r.data = r.dev->input.substr(0, r.size);
            r.count = DWORD(r.data.size());
            r.dev->input.erase(0, r.count);
            finish(r);
        } else if (!r.awaits_input && r.due <= w().now) {
            finish(r);
        }
    }
}

uint64_t due_of(const Request &r) {
    if (!r.awaits_input) return r.due;
    if (!r.dev->input.empty()) return w().now;
    return r.dev->arriving.empty() ? never_ms : r.dev->arriving.begin()->first;
}

// Ends the cancelled requests that signal event (every one when null).
void end_cancelled(HANDLE event) {
    for (auto &r : w().requests)
        if (!r.ended && r.cancelled && (!event || r.event == event)) finish(r);
}

Request *request_of(OVERLAPPED *ov) {
    // Searches from the newest, since a caller may reuse an OVERLAPPED while an ended request for
    // it is still listed. The pointer holds only until requests grows.
    for (auto it = w().requests.rbegin(); it != w().requests.rend(); ++it)
        if (it->ov == ov) return &*it;
    return nullptr;
}

} // namespace detail

using namespace detail;

void reset() {
    record::install(sim_ops, hooks);
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto &b : w().mem) std::free(b.first);
    for (auto &b : w().heap) std::free(b.first);
    World *fresh = new World(w().objects.next());
    delete g_world;
    g_world = fresh;
    emulation::set_last_error(0);
}

Device &add_device(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Each device has its own allocation, so references and dev pointers to it stay good when the
    // vector grows.
    w().devices.push_back(std::make_unique<Device>());
    w().devices.back()->name = name;
    return *w().devices.back();
}

Device &add_serial(const std::string &name) {
    Device &d = add_device(name);
    d.serial = true;
    d.dcb.DCBlength = sizeof(DCB);
    d.dcb.BaudRate = 38400;
    d.dcb.ByteSize = 8;
    return d;
}

Device &device(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto &d : w().devices)
        if (d->name == name) return *d;
    throw std::logic_error("no simulated device " + name);
}

NetPrinter &add_net_printer(const std::string &host, const std::string &address, uint16_t port) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().printers.push_back(std::make_unique<NetPrinter>());
    NetPrinter &p = *w().printers.back();
    p.host = host;
    p.address = address;
    p.port = port;
    return p;
}

void add_monitor_key(const std::string &port, std::map<std::string, std::pair<DWORD, std::string>> values) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().monitor_keys[lower(port)] = std::move(values);
}

Device &add_usb_interface(const UsbInterface &iface) {
    // Must come before the lock: add_device() takes g_mu itself.
    Device &d = add_device(iface.path);
    std::lock_guard<std::mutex> lock(g_mu);
    w().usb.push_back(iface);
    return d;
}

void set_usb_list_error(DWORD code) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().usb_list_error = code;
}

void set_spooler_ports(std::vector<std::string> ports) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().spooler = std::move(ports);
}

void change_spooler_ports_after_next_call(std::vector<std::string> later) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().spooler_later = std::move(later);
    // Kept apart from the list, so that a change to an empty list can be told from no change.
    w().spooler_change = true;
}

uint64_t now_ms() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().now;
}

void advance(uint64_t ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    w().now += ms;
    // Cancelled requests end whatever their deadline, even with advance(0); settle() passes them
    // over.
    end_cancelled(nullptr);
    settle();
}

std::vector<Box> boxes() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().boxes;
}

namespace {
size_t count_objects(Kind k) {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().objects.count(k);
}
} // namespace

size_t open_ports() { return count_objects(Kind::Device); }
size_t open_events() { return count_objects(Kind::Event); }
size_t open_lists() { return count_objects(Kind::List); }
size_t open_sockets() { return count_objects(Kind::Socket); }
size_t open_keys() { return count_objects(Kind::Key); }

size_t live_address_lists() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().address_lists;
}

size_t live_allocations() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().mem.size();
}

size_t live_heap_blocks() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().heap.size();
}

size_t stale_handle_calls() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().stale_calls;
}

size_t unfinished_requests() {
    std::lock_guard<std::mutex> lock(g_mu);
    // A cancelled request still counts until it has been ended.
    return size_t(std::count_if(w().requests.begin(), w().requests.end(), [](const Request &r) { return !r.ended; }));
}

std::vector<std::string> violations() {
    std::lock_guard<std::mutex> lock(g_mu);
    return w().violations;
}

std::vector<std::string> held(bool with_ports) {
    std::vector<std::string> out;
    auto add = [&out](size_t n, const char *what) {
        if (n) out.push_back(std::to_string(n) + " " + what);
    };
    if (with_ports) add(open_ports(), "port(s)");
    add(open_events(), "event(s)");
    add(open_lists(), "interface list(s)");
    add(live_heap_blocks(), "heap block(s)");
    add(live_allocations(), "C allocation(s)");
    add(unfinished_requests(), "unfinished request(s)");
    if (with_ports) add(open_sockets(), "socket(s)"); // a network port's
    add(open_keys(), "registry key(s)");
    add(live_address_lists(), "address list(s)");
    return out;
}

} // namespace vorn::sim
