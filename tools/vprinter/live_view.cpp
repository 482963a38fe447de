#include "live_view.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "control.h"
#include "live_http.h"
#include "live_page.h"
#include "listener.h"

namespace vprinter {

namespace {

using Clock = std::chrono::steady_clock;

// Each live page holds one event stream and one server thread; the pool
// keeps threads over for the pages' other requests.
constexpr int MAX_EVENT_STREAMS = 8;
constexpr size_t SERVER_THREADS = 16;
// A connection has this long to send its whole request, and an answer this
// long to be taken; one that waits for its request does not hold a thread.
constexpr auto REQUEST_TIME = std::chrono::seconds(2);
constexpr auto ANSWER_TIME = std::chrono::seconds(2);
// Connections still sending their request; when a new one comes beyond
// this, the one that has waited longest is closed.
constexpr size_t MAX_WAITING = 768;
// Connections the system queues until they are accepted.
constexpr int LISTEN_BACKLOG = 1024;
// Requests read whole and waiting for a server thread; beyond, 503.
constexpr size_t MAX_READY = 64;
// A stop lets the answers under way end this long, then closes their
// connections, so that no client holds it up.
constexpr auto STOP_GRACE = std::chrono::milliseconds(300);
// A stream with nothing to say sends a comment this often, so that a page
// that went away is noticed and its slot freed.
constexpr auto EVENT_HEARTBEAT = std::chrono::seconds(2);
// How long a control request waits for the printer loop to apply it.
constexpr auto CONTROL_WAIT = std::chrono::seconds(5);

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

// Sends all of data on a non-blocking socket by the deadline.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) == 0) return false;
    }
    return true;
}

// An answer given from the accepting thread, which never waits: what the
// socket takes at once.
void send_now(int fd, const http::Response &r) {
    std::string bytes = http::bytes_of(r);
    ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

// A connection still sending its request.
struct Waiting {
    int fd;
    Clock::time_point deadline;
    std::string in;
};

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
    int listener = -1;
    int stop_pipe[2] = {-1, -1};  // wakes the accepting thread at stop
    std::thread acceptor;
    std::vector<std::thread> workers;
    // Atomic because the server's threads read it without taking m.
    std::atomic<int> port{0};

    std::mutex m;
    std::condition_variable changed;  // status, stopping or applied moved
    std::condition_variable work;     // ready, stopping or active moved
    ViewStatus status;
    uint64_t version = 1;
    bool stopping = false;
    bool shut = false;  // the stop closed the connections under way: no more answers
    int streams = 0;
    std::deque<std::pair<uint64_t, std::string>> controls;
    uint64_t queued = 0, applied = 0;
    int wake[2] = {-1, -1};
    std::deque<std::pair<int, http::Request>> ready;  // read whole, waiting for a thread
    std::set<int> active;                             // being answered

    explicit Impl(std::string d) : dir(std::move(d)) {}

    void accept_requests();
    void serve();
    void answer(int fd, const http::Request &req);
    http::Response route(const http::Request &req);
    http::Response page();
    http::Response receipt(const std::string &digits, const std::string &kind);
    http::Response events();
    void stream_events(int fd);
    http::Response control(const http::Request &req);
};

// The accepting thread: takes connections and reads their requests, all at
// once, each within REQUEST_TIME; a whole request goes to a server thread.
void LiveView::Impl::accept_requests() {
    std::vector<Waiting> waiting;
    auto drop_oldest = [&] {
        ::close(waiting.front().fd);
        waiting.erase(waiting.begin());
    };
    auto pause_accepting = Clock::time_point();  // no descriptor left: retry later
    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        fds.assign({{stop_pipe[0], POLLIN, 0}, {now < pause_accepting ? -1 : listener, POLLIN, 0}});
        auto next = now + std::chrono::seconds(1);
        for (auto &w : waiting) {
            fds.push_back({w.fd, POLLIN, 0});
            next = std::min(next, w.deadline);
        }
        if (now < pause_accepting) next = std::min(next, pause_accepting);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (::poll(fds.data(), fds.size(), int(std::max<long long>(wait, 0))) < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        now = Clock::now();
        std::vector<Waiting> still;
        for (size_t i = 0; i < waiting.size(); i++) {
            Waiting &w = waiting[i];
            bool open = true;
            if (fds[i + 2].revents) {
                // Read up to the largest request (and a little past it, to
                // tell it is too large); n > 0 at the end: stopped there.
                char buf[4096];
                ssize_t n = 1;
                while (w.in.size() <= http::MAX_HEAD_BYTES + http::MAX_BODY_BYTES &&
                       (n = ::recv(w.fd, buf, sizeof buf, 0)) > 0)
                    w.in.append(buf, size_t(n));
                open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
                http::Received got = http::receive(w.in, port.load());
                if (got.kind == http::Received::Refused) {
                    send_now(w.fd, got.refusal);
                    open = false;
                } else if (got.kind == http::Received::Complete) {
                    std::unique_lock<std::mutex> lock(m);
                    if (ready.size() < MAX_READY) {
                        ready.emplace_back(w.fd, std::move(got.request));
                        work.notify_one();
                        continue;
                    }
                    lock.unlock();
                    send_now(w.fd, http::text(503, "the view is busy\n"));
                    open = false;
                }
            }
            if (open && now >= w.deadline) {
                send_now(w.fd, http::text(408, "the request took too long\n"));
                open = false;
            }
            if (open) still.push_back(std::move(w));
            else ::close(w.fd);
        }
        waiting.swap(still);
        if (fds[1].revents) {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (waiting.size() >= MAX_WAITING) drop_oldest();
                    waiting.push_back({fd, now + REQUEST_TIME, {}});
                } else if (errno == EMFILE || errno == ENFILE) {
                    if (waiting.empty()) {
                        pause_accepting = now + std::chrono::milliseconds(50);
                        break;
                    }
                    drop_oldest();
                } else if (errno != EINTR && errno != ECONNABORTED) {
                    break;
                }
            }
        }
    }
    for (auto &w : waiting) ::close(w.fd);
}

// A server thread: answers whole requests until the stop.
void LiveView::Impl::serve() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
        work.wait(lock, [&] { return !ready.empty() || stopping; });
        if (ready.empty()) return;
        auto [fd, req] = std::move(ready.front());
        ready.pop_front();
        if (shut) {
            ::close(fd);
            continue;
        }
        active.insert(fd);
        lock.unlock();
        answer(fd, req);
        lock.lock();
        active.erase(fd);
        ::close(fd);  // under the lock: the stop shuts only descriptors still open
        work.notify_all();
    }
}

void LiveView::Impl::answer(int fd, const http::Request &req) {
    http::Response res = route(req);
    std::string bytes = res.stream ? http::head_of(res) : http::bytes_of(res);
    bool sent = send_all(fd, bytes, Clock::now() + ANSWER_TIME);
    if (res.stream) {
        if (sent) stream_events(fd);
        std::lock_guard<std::mutex> lock(m);
        streams--;
    }
}

http::Response LiveView::Impl::route(const http::Request &req) {
    const std::string &path = req.path;
    http::Response res;
    if (req.method == "GET" && path == "/") {
        res = page();
    } else if (req.method == "GET" && path == "/api/status") {
        std::lock_guard<std::mutex> lock(m);
        res.type = "application/json";
        res.headers = {{"Cache-Control", "no-store"}};
        res.body = status_json(status);
    } else if (req.method == "GET" && path == "/api/events") {
        res = events();
    } else if (req.method == "POST" && path == "/api/control") {
        res = control(req);
    } else {
        // One URL per receipt: /receipts/NNN.png or .txt
        const std::string prefix = "/receipts/";
        size_t dot = path.rfind('.');
        std::string digits = path.compare(0, prefix.size(), prefix) == 0 && dot != std::string::npos
                                 ? path.substr(prefix.size(), dot - prefix.size())
                                 : "";
        std::string kind = dot == std::string::npos ? "" : path.substr(dot + 1);
        bool numbered = !digits.empty() && digits.size() <= 9 &&
                        digits.find_first_not_of("0123456789") == std::string::npos;
        if (req.method == "GET" && numbered && (kind == "png" || kind == "txt")) res = receipt(digits, kind);
        else res = http::text(404, "not found\n");
    }
    return res;
}

http::Response LiveView::Impl::page() {
    ViewStatus s;
    {
        std::lock_guard<std::mutex> lock(m);
        s = status;
    }
    std::string receipts;
    for (int n = s.receipts; n >= 1; n--) receipts += receipt_figure(receipt_number(n), n);
    http::Response res;
    res.type = "text/html; charset=utf-8";
    res.headers = {{"Cache-Control", "no-store"}};
    res.body = live_page(status_json(s), receipts);
    return res;
}

http::Response LiveView::Impl::receipt(const std::string &digits, const std::string &kind) {
    // Only receipts already written: 001..NNN.
    int n = std::stoi(digits);
    {
        std::lock_guard<std::mutex> lock(m);
        if (n < 1 || n > status.receipts || receipt_number(n) != digits) return http::text(404, "not found\n");
    }
    http::Response res;
    if (!read_whole(dir + "/receipt-" + digits + "." + kind, &res.body)) return http::text(404, "not found\n");
    res.type = kind == "png" ? "image/png" : "text/plain; charset=utf-8";
    res.headers = {{"Cache-Control", "no-cache"}};
    return res;
}

// A stream's slot is taken here and given back by answer().
http::Response LiveView::Impl::events() {
    std::lock_guard<std::mutex> lock(m);
    if (stopping || streams >= MAX_EVENT_STREAMS) return http::text(503, "too many live pages\n");
    streams++;
    http::Response res;
    res.type = "text/event-stream";
    res.headers = {{"Cache-Control", "no-store"}};
    res.stream = true;
    return res;
}

void LiveView::Impl::stream_events(int fd) {
    uint64_t sent = 0;
    for (;;) {
        std::string message;
        {
            std::unique_lock<std::mutex> lock(m);
            changed.wait_for(lock, EVENT_HEARTBEAT, [&] { return stopping || version != sent; });
            if (stopping) return;
            if (version != sent) {
                sent = version;
                message = "event: status\ndata: " + status_json(status) + "\n\n";
            } else {
                message = ": idle\n\n";
            }
        }
        if (!send_all(fd, message, Clock::now() + ANSWER_TIME)) return;
    }
}

http::Response LiveView::Impl::control(const http::Request &req) {
    // Only the page itself may change the printer: another site's page in
    // the same browser may post here too.
    std::string origin = req.header("origin");
    std::string self = ":" + std::to_string(port.load());
    if (!origin.empty() && origin != "http://127.0.0.1" + self && origin != "http://localhost" + self)
        return http::text(403, "control from another origin refused\n");
    std::string line = req.body;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The reasons do not repeat the line: the answer carries none of the body.
    std::string reason;
    if (line.find_first_of("\r\n") != std::string::npos) reason = "one control line per request";
    else if (line.empty()) reason = std::string("empty control line (expected ") + CONTROL_USAGE + ")";
    else if (!parse_control(line, nullptr))
        reason = std::string("unknown control line (expected ") + CONTROL_USAGE + ")";
    if (!reason.empty()) return http::text(400, reason + "\n");
    std::unique_lock<std::mutex> lock(m);
    if (stopping) return http::text(503, "the printer is stopping\n");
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
        if (waiting != controls.end()) controls.erase(waiting);
        else changed.wait_for(lock, CONTROL_WAIT, done);
    }
    if (applied < mine) return http::text(503, "the printer did not take the line in time\n");
    return http::text(204, "");
}

LiveView::LiveView(std::string dir) : impl_(std::make_unique<Impl>(std::move(dir))) {}

LiveView::~LiveView() {
    stop();
    for (int fd : {impl_->wake[0], impl_->wake[1], impl_->stop_pipe[0], impl_->stop_pipe[1], impl_->listener})
        if (fd >= 0) close(fd);
}

bool LiveView::start(int port, std::string *error) {
    Impl &v = *impl_;
    if (pipe2(v.wake, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(v.stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = "cannot make a pipe";
        return false;
    }
    int taken = 0;
    v.listener = open_listener("127.0.0.1", port, LISTEN_BACKLOG, &taken);
    if (v.listener < 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return false;
    }
    v.port = taken;
    v.acceptor = std::thread([&v] { v.accept_requests(); });
    for (size_t i = 0; i < SERVER_THREADS; i++) v.workers.emplace_back([&v] { v.serve(); });
    return true;
}

int LiveView::port() const { return impl_->port; }

std::string LiveView::answer(std::string_view bytes) {
    http::Received got = http::receive(bytes, impl_->port.load());
    if (got.kind == http::Received::Refused) return http::bytes_of(got.refusal);
    if (got.kind == http::Received::Incomplete) return "";
    http::Response res = impl_->route(got.request);
    if (!res.stream) return http::bytes_of(res);
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->streams--;
    return http::head_of(res);
}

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
        v.stopping = true;
    }
    v.changed.notify_all();
    v.work.notify_all();
    if (v.acceptor.joinable()) {
        char c = 1;
        ssize_t ignored = write(v.stop_pipe[1], &c, 1);
        (void)ignored;
        v.acceptor.join();
    }
    {
        // Waiting control requests get their 503 and streams their end;
        // what a client still holds up is cut.
        std::unique_lock<std::mutex> lock(v.m);
        v.work.wait_for(lock, STOP_GRACE, [&] { return v.active.empty() && v.ready.empty(); });
        v.shut = true;
        for (int fd : v.active) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : v.workers) t.join();
    v.workers.clear();
}

}  // namespace vprinter
