/*
 * Serves the live page over HTTP and passes state and commands between the server's threads and
 * the printer loop. State flows out: publish() stores a snapshot and raises a version, and each
 * event stream sends the snapshot when that version differs from the one it last sent. Commands
 * flow in: a control request queues its line under a ticket, wakes the loop through a pipe and
 * sleeps until run_controls() reports the ticket applied. One mutex and one condition variable
 * serve both directions. start() must come before requests can arrive, and stop() wakes the
 * sleepers before it joins the listener.
 */
#include "live_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "control.h"
#include "live_page.h"

namespace vprinter {

namespace {

// Each live page holds one event stream and one server thread; the pool
// keeps threads over for the pages' other requests.
constexpr int MAX_EVENT_STREAMS = 8;
// With all 8 streams open, 8 of these 16 threads are left for pages, receipts and control
// requests.
constexpr size_t SERVER_THREADS = 16;
// A stream with nothing to say sends a comment this often, so that a page
// that went away is noticed and its slot freed.
constexpr auto EVENT_HEARTBEAT = std::chrono::seconds(2);
// How long a control request waits for the printer loop to apply it.
constexpr auto CONTROL_WAIT = std::chrono::seconds(5);
constexpr size_t MAX_CONTROL_BODY = 256;

// Decides whether publish() tells the pages anything: a change in a field not compared here stays
// unseen until a compared one changes too.
bool same(const ViewStatus &a, const ViewStatus &b) {
    return a.state.offline == b.state.offline && a.state.cover_open == b.state.cover_open &&
           a.state.paper == b.state.paper && a.silent == b.silent && a.reports_offline == b.reports_offline &&
           a.receipts == b.receipts;
}

// False if the file cannot be opened, leaving *out as it was, or if reading breaks off; an empty
// file is a success with empty text.
bool read_whole(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

}  // namespace

// Pads to at least three digits and never cuts: 7 gives "007", 1234 gives "1234".
std::string receipt_number(int n) {
    char s[16];
    std::snprintf(s, sizeof s, "%03d", n);
    return s;
}

// Silent outranks offline: a silent printer with its cover open has the state "silent". The result
// must stay on one line, since events() sends it as a single data line, and paper_name() must
// return text that needs no JSON escaping, as none is done here.
std::string status_json(const ViewStatus &s) {
    const char *state = s.silent ? "silent" : s.reports_offline ? "offline" : "ready";
    return std::string("{\"state\": \"") + state + "\", \"paper\": \"" + paper_name(s.state.paper) +
           "\", \"cover\": \"" + (s.state.cover_open ? "open" : "closed") +
           "\", \"offline\": " + (s.state.offline ? "true" : "false") +
           ", \"silent\": " + (s.silent ? "true" : "false") + ", \"receipts\": " + std::to_string(s.receipts) + "}";
}

struct LiveView::Impl {
    std::string dir;
    httplib::Server server;
    std::thread listener;
    // Atomic because the server's threads read it without taking m.
    std::atomic<int> port{0};

    // Guards the fields from status to applied, which the printer loop and the server's threads
    // share.
    std::mutex m;
    std::condition_variable changed;  // status, stopping or applied moved
    ViewStatus status;
    // Starts above the 0 that a new stream has as its last sent version, so each stream sends the
    // state at once.
    uint64_t version = 1;
    bool stopping = false;
    int streams = 0;
    std::deque<std::pair<uint64_t, std::string>> controls;
    // The last ticket handed out and the last one applied. Lines are applied in ticket order, so
    // applied = 7 settles tickets 1 to 7.
    uint64_t queued = 0, applied = 0;
    // The loop polls the read end, [0]; control() writes a byte to [1].
    int wake[2] = {-1, -1};

    explicit Impl(std::string d) : dir(std::move(d)) {}

    void routes();
    void page(httplib::Response &res);
    void receipt(const httplib::Request &req, httplib::Response &res);
    void events(httplib::Response &res);
    void control(const httplib::Request &req, httplib::Response &res);
};

void LiveView::Impl::routes() {
    using Handled = httplib::Server::HandlerResponse;
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    // A stop waits for every connection's thread: one request per
    // connection, and short waits for a silent or stalled peer, keep it
    // prompt (a new connection costs little on loopback).
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(1);  // also the wait for a connection's first request
    server.set_read_timeout(1);
    server.set_write_timeout(2);
    // A longer body is refused by the library before control() sees it.
    server.set_payload_max_length(MAX_CONTROL_BODY);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    // Only requests addressed to this server by its own name: a site whose
    // name is made to resolve to 127.0.0.1 could otherwise read the receipts.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // The port is read per request, because the routes are set up before start() knows which
        // port it got.
        std::string host = req.get_header_value("Host"), self = ":" + std::to_string(port.load());
        if (host == "127.0.0.1" + self || host == "localhost" + self) return Handled::Unhandled;
        res.status = 403;
        res.set_content("this server answers only to 127.0.0.1" + self + "\n", "text/plain");
        return Handled::Handled;
    });
    server.Get("/", [this](const httplib::Request &, httplib::Response &res) { page(res); });
    server.Get("/api/status", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m);
        res.set_header("Cache-Control", "no-store");
        res.set_content(status_json(status), "application/json");
    });
    server.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) { events(res); });
    server.Get(R"(/receipts/(\d{1,9})\.(png|txt))",
               [this](const httplib::Request &req, httplib::Response &res) { receipt(req, res); });
    server.Post("/api/control",
                [this](const httplib::Request &req, httplib::Response &res) { control(req, res); });
    // Fills in a text for failures that have none, such as the bare 404 from receipt(); a reply
    // that already explains itself is kept.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return Handled::Unhandled;
        res.set_content(res.status == 404 ? "not found\n" : "refused\n", "text/plain");
        return Handled::Handled;
    }));
}

void LiveView::Impl::page(httplib::Response &res) {
    ViewStatus s;
    {
        // The figures and the JSON come from this one copy, so the script's count of figures
        // agrees with the state it is given. The page is then built without holding up the printer
        // loop.
        std::lock_guard<std::mutex> lock(m);
        s = status;
    }
    std::string receipts;
    for (int n = s.receipts; n >= 1; n--) receipts += receipt_figure(receipt_number(n), n);
    res.set_header("Cache-Control", "no-store");
    res.set_content(live_page(status_json(s), receipts), "text/html; charset=utf-8");
}

void LiveView::Impl::receipt(const httplib::Request &req, httplib::Response &res) {
    // One URL per receipt, and only receipts already written: 001..NNN.
    const std::string digits = req.matches[1], kind = req.matches[2];
    // The route admits at most nine digits, so the value is at most 999999999 and fits an int.
    int n = std::stoi(digits);
    {
        std::lock_guard<std::mutex> lock(m);
        // Comparing with the padded form rejects other spellings: "1" and "0001" both get 404, as
        // receipt 1 is "001".
        if (n < 1 || n > status.receipts || receipt_number(n) != digits) {
            res.status = 404;
            return;
        }
    }
    std::string body;
    if (!read_whole(dir + "/receipt-" + digits + "." + kind, &body)) {
        res.status = 404;
        return;
    }
    // The browser must ask again before reusing a copy: numbering restarts at 1 with each run, so
    // a URL can come to mean another receipt.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(body), kind == "png" ? "image/png" : "text/plain; charset=utf-8");
}

void LiveView::Impl::events(httplib::Response &res) {
    {
        std::lock_guard<std::mutex> lock(m);
        // Checked and counted under one lock, so that two requests cannot both take the last slot.
        if (stopping || streams >= MAX_EVENT_STREAMS) {
            res.status = 503;
            res.set_content("too many live pages\n", "text/plain");
            return;
        }
        streams++;
    }
    // Released with the last copy of the provider, whichever way the stream ends.
    std::shared_ptr<void> slot(nullptr, [this](void *) {
        // A shared_ptr runs its deleter even for a null pointer. It takes m, so the last copy must
        // not be dropped by code that holds m.
        std::lock_guard<std::mutex> lock(m);
        streams--;
    });
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [this, slot, sent = uint64_t(0)](size_t, httplib::DataSink &sink) mutable {
            std::string message;
            {
                std::unique_lock<std::mutex> lock(m);
                // The library calls this function again and again; each call waits for news or the
                // heartbeat, then sends one message. A wake-up meant for a control request fails
                // the condition and the wait goes on.
                changed.wait_for(lock, EVENT_HEARTBEAT, [&] { return stopping || version != sent; });
                if (stopping) {
                    lock.unlock();
                    sink.done();
                    return true;
                }
                if (version != sent) {
                    // Versions may be skipped: going from 5 to 8 sends one message, which is
                    // enough because each carries the whole state.
                    sent = version;
                    message = "event: status\ndata: " + status_json(status) + "\n\n";
                } else {
                    message = ": idle\n\n";
                }
            }
            // Written after m is released, so a slow browser cannot block publish(). A failed
            // write returns false, which ends the stream and frees its slot.
            return sink.write(message.data(), message.size());
        });
}

void LiveView::Impl::control(const httplib::Request &req, httplib::Response &res) {
    // Only the page itself may change the printer: another site's page in
    // the same browser may post here too.
    std::string origin = req.get_header_value("Origin");
    std::string self = ":" + std::to_string(port.load());
    // A request without an Origin header, as command-line clients send, passes this check.
    if (!origin.empty() && origin != "http://127.0.0.1" + self && origin != "http://localhost" + self) {
        res.status = 403;
        res.set_content("control from another origin refused\n", "text/plain");
        return;
    }
    std::string line = req.body;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::string reason;
    if (line.find_first_of("\r\n") != std::string::npos) reason = "one control line per request";
    else if (line.empty()) reason = std::string("empty control line (expected ") + CONTROL_USAGE + ")";
    else parse_control(line, &reason);
    // Only the reason matters here; the parsed command is dropped, and the printer loop parses the
    // text again when it applies it.
    if (!reason.empty()) {
        res.status = 400;
        res.set_content(reason + "\n", "text/plain");
        return;
    }
    std::unique_lock<std::mutex> lock(m);
    if (stopping) {
        res.status = 503;
        res.set_content("the printer is stopping\n", "text/plain");
        return;
    }
    // The ticket is taken and queued under the same lock, which keeps the queue in ticket order as
    // run_controls() needs.
    uint64_t mine = ++queued;
    controls.emplace_back(mine, line);
    char c = 1;
    ssize_t ignored = write(wake[1], &c, 1);  // a full pipe already wakes the loop
    (void)ignored;
    auto done = [&] { return applied >= mine || stopping; };
    if (!changed.wait_for(lock, CONTROL_WAIT, done)) {
        // Withdrawn while still waiting, so that a 503 means "not done";
        // a line the loop has taken is being applied: wait for it.
        auto waiting = std::find_if(controls.begin(), controls.end(), [&](const auto &c) { return c.first == mine; });
        // m is held from here to the check below, so a later ticket cannot raise applied past a
        // withdrawn one and turn its 503 into a 204.
        if (waiting != controls.end()) controls.erase(waiting);
        else changed.wait_for(lock, CONTROL_WAIT, done);
    }
    if (applied < mine) {
        res.status = 503;
        res.set_content("the printer did not take the line in time\n", "text/plain");
        return;
    }
    res.status = 204;
}

LiveView::LiveView(std::string dir) : impl_(std::make_unique<Impl>(std::move(dir))) {}

LiveView::~LiveView() {
    // Must come before the closes: it joins the listener, after which no request can write to the
    // pipe.
    stop();
    if (impl_->wake[0] >= 0) close(impl_->wake[0]);
    if (impl_->wake[1] >= 0) close(impl_->wake[1]);
}

bool LiveView::start(int port, std::string *error) {
    Impl &v = *impl_;
    if (pipe2(v.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "cannot make a pipe";
        return false;
    }
    v.routes();
    // Both ways of binding are brought to one form: the port in use, or -1 on failure.
    int bound = port == 0 ? v.server.bind_to_any_port("127.0.0.1") : v.server.bind_to_port("127.0.0.1", port) ? port : -1;
    if (bound <= 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return false;
    }
    // Set before the listener starts, because the first request's Host is compared with it.
    v.port = bound;
    v.listener = std::thread([&v] { v.server.listen_after_bind(); });
    // stop() only reaches a server that is running: wait until it is.
    for (int i = 0; i < 5000 && !v.server.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!v.server.is_running()) {
        *error = "the server on 127.0.0.1:" + std::to_string(bound) + " did not start";
        stop();
        return false;
    }
    return true;
}

int LiveView::port() const { return impl_->port; }

void LiveView::publish(const ViewStatus &s) {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        // An unchanged state wakes no one, so the loop can publish after every step.
        if (same(s, impl_->status)) return;
        impl_->status = s;
        impl_->version++;
    }
    impl_->changed.notify_all();
}

int LiveView::control_fd() const { return impl_->wake[0]; }

void LiveView::run_controls(const std::function<void(const std::string &)> &apply) {
    Impl &v = *impl_;
    char buf[64];
    // Emptied before the queue is taken. A line queued in between leaves its byte behind and costs
    // one idle call; in the opposite order its byte could be eaten and the line left waiting. The
    // pipe is non-blocking, so the read fails once it is empty.
    while (read(v.wake[0], buf, sizeof buf) > 0) {
    }
    std::deque<std::pair<uint64_t, std::string>> lines;
    {
        std::lock_guard<std::mutex> lock(v.m);
        // Taken out so that apply runs without m: it may call publish(), which locks m and would
        // otherwise deadlock.
        lines.swap(v.controls);
    }
    // Happens when a line was withdrawn after its byte was written; back() below needs at least
    // one entry.
    if (lines.empty()) return;
    for (const auto &l : lines) apply(l.second);
    {
        std::lock_guard<std::mutex> lock(v.m);
        // The batch is settled together: after tickets 5, 6 and 7, applied goes straight to 7 and
        // all three requests are answered.
        v.applied = lines.back().first;
    }
    v.changed.notify_all();
}

void LiveView::stop() {
    Impl &v = *impl_;
    {
        std::lock_guard<std::mutex> lock(v.m);
        // Set before the join, since streams and control requests would otherwise keep sleeping on
        // the threads the join waits for.
        v.stopping = true;
    }
    v.changed.notify_all();
    // Makes a repeated call harmless, as when the destructor follows an explicit stop().
    if (v.listener.joinable()) {
        v.server.stop();
        v.listener.join();
    }
}

}  // namespace vprinter
