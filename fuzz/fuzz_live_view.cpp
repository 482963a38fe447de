// libFuzzer target over the virtual printer's live view: any bytes as what
// one connection sent, through the view's own checks and routes (its HTTP
// head parsing, the Host and body bounds, the receipts' URLs, the control
// lines). No crash, no hang, no leak; every answer closes its connection
// and states its length; only a request addressed to the view by its name
// is served; no answer carries the request's body; nothing but the written
// receipt is served from the directory.
#include "fuzz_invariant.h"
#include "control.h"
#include "live_http.h"
#include "live_view.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vprinter;

namespace {

const char RECEIPT[] = "the one receipt\n";
const char SECRET[] = "events.log: not to be served\n";

// One view per process over a directory holding receipt 001 and another
// file; it is stopped, so a control line is checked and answered 503
// instead of waiting for a printer loop.
LiveView &view() {
    static LiveView *v = [] {
        char dir[] = "/tmp/vorn-fuzz-view-XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        std::ofstream(std::string(dir) + "/receipt-001.txt") << RECEIPT;
        std::ofstream(std::string(dir) + "/events.log") << SECRET;
        auto *view = new LiveView(dir);
        ViewStatus s;
        s.receipts = 1;
        view->publish(s);
        view->stop();
        return view;
    }();
    return *v;
}

size_t header_end(const std::string &a) { return a.find("\r\n\r\n"); }

std::string lower(std::string s) {
    for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The Host values of a request head and the path of its target, read
// apart from the view's own parsing.
void read_head(const std::string &head, std::vector<std::string> *hosts, std::string *path) {
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp = line.find(' ');
    std::string target = sp == std::string::npos ? "" : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    *path = target.substr(0, target.find('?'));
    for (size_t at = eol; at != std::string::npos && at + 2 < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        at = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos || lower(line.substr(0, colon)) != "host") continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        hosts->push_back(value);
    }
}

// Every text of an answer that is not a success: none repeats what the
// client sent.
const std::vector<std::string> &refusals() {
    static const std::vector<std::string> texts = {
        "bad request line\n",
        "bad header line\n",
        "bad Content-Length\n",
        "the request's head is larger than 8 KiB\n",
        "more than 64 header lines\n",
        "a request body must come with its Content-Length, at most 256 bytes\n",
        "this server answers only to 127.0.0.1:0\n",
        "not found\n",
        "control from another origin refused\n",
        "one control line per request\n",
        std::string("empty control line (expected ") + CONTROL_USAGE + ")\n",
        std::string("unknown control line (expected ") + CONTROL_USAGE + ")\n",
        "the printer is stopping\n",
        "too many live pages\n"};
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    std::string out = view().answer(in);
    size_t head_end = in.find("\r\n\r\n");
    if (out.empty()) {
        FUZZ_CHECK(head_end == std::string::npos ? size <= http::MAX_HEAD_BYTES
                                                 : size < head_end + 4 + http::MAX_BODY_BYTES,
                   "no answer to %zu bytes", size);
        return 0;
    }
    FUZZ_CHECK(out.compare(0, 9, "HTTP/1.1 ") == 0 && out.size() > 12, "status line: %.40s", out.c_str());
    int status = std::atoi(out.c_str() + 9);
    size_t end = header_end(out);
    FUZZ_CHECK(end != std::string::npos, "an answer's head ends");
    std::string head = out.substr(0, end + 2), body = out.substr(end + 4);
    FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string::npos, "closes: %s", head.c_str());
    if (status != 204)
        FUZZ_CHECK(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos,
                   "length of a %zu-byte body: %s", body.size(), head.c_str());

    std::string request_head = head_end == std::string::npos ? in : in.substr(0, head_end + 2);
    std::vector<std::string> hosts;
    std::string path;
    read_head(request_head, &hosts, &path);
    if (status == 200 || status == 204) {
        FUZZ_CHECK(head_end != std::string::npos && head_end + 4 <= http::MAX_HEAD_BYTES,
                   "a head over the limit served");
        FUZZ_CHECK(hosts.size() == 1 && (hosts[0] == "127.0.0.1:0" || hosts[0] == "localhost:0"),
                   "served to Host \"%s\"", hosts.empty() ? "" : hosts[0].c_str());
    }
    FUZZ_CHECK(body.find(SECRET) == std::string::npos, "the directory's other file served");
    if (body == RECEIPT) FUZZ_CHECK(path == "/receipts/001.txt", "the receipt served for %s", path.c_str());
    if (status != 200 && status != 204) {
        bool fixed = false;
        for (const std::string &t : refusals()) fixed |= body == t;
        FUZZ_CHECK(fixed, "a %d answer's text is one of the view's own, not the request's: %.80s", status,
                   body.c_str());
    }
    return 0;
}
