/*
 * Turns the bytes of an HTTP request into a checked request or a ready refusal, and a response
 * into the bytes to send. receive() keeps no state: it takes everything read so far from the
 * start, returns a default Received while bytes are missing, and is meant to be called again with
 * more. It checks the head's size, the request line, the headers, the Host and last the body's
 * length, and the first failure decides the answer. head_of() and bytes_of() write the response,
 * which announces that the connection closes.
 */
#include "live_http.h"

#include <cctype>

namespace vprinter::http {

namespace {

constexpr std::string_view CRLF = "\r\n";

// Used for methods and header names. A space is not among the characters allowed, so "Host :" with
// a space before the colon is refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos)
            return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's bytes, not a copy, and is valid only as long as they are.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

Received refused(int status, std::string why) {
    Received r;
    r.kind = Received::Refused;
    r.refusal = text(status, std::move(why) + "\n");
    return r;
}

const char *reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

}  // namespace

// receive() stores names in lower case, so name has to be given that way. The first match wins,
// and a missing header looks the same as an empty one; callers that care have to count.
std::string Request::header(std::string_view name) const {
    for (auto &h : headers)
        if (h.first == name) return h.second;
    return "";
}

Response text(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Received receive(std::string_view bytes, int port) {
    size_t end = bytes.find("\r\n\r\n");
    // Without a blank line yet, the bytes so far are measured; with one, the head including it.
    // Bytes of a body after the head do not count.
    if (end == std::string_view::npos ? bytes.size() > MAX_HEAD_BYTES : end + 4 > MAX_HEAD_BYTES)
        return refused(431, "the request's head is larger than 8 KiB");
    if (end == std::string_view::npos) return {};
    // The head keeps the line end of its last line, so each search for CRLF below finds one.
    std::string_view head = bytes.substr(0, end + 2), rest = bytes.substr(end + 4);

    Received got;
    Request &req = got.request;
    size_t eol = head.find(CRLF);
    std::string_view line = head.substr(0, eol);
    // The line must hold exactly two spaces; sp2 stays npos when even the first is missing.
    size_t sp1 = line.find(' '), sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return refused(400, "bad request line");
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || target[0] != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return refused(400, "bad request line");
    for (unsigned char c : target)
        if (c <= ' ' || c >= 0x7f) return refused(400, "bad request line");
    req.method = std::string(method);
    // The query is dropped: "/a?x=1" gives "/a". With no question mark, find() returns npos and
    // the whole target is kept.
    req.path = std::string(target.substr(0, target.find('?')));

    for (size_t at = eol + 2; at < head.size();) {
        size_t next = head.find(CRLF, at);
        line = head.substr(at, next - at);
        at = next + 2;
        if (req.headers.size() == MAX_HEADER_LINES) return refused(431, "more than 64 header lines");
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return refused(400, "bad header line");
        std::string_view value = trim(line.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < ' ' && c != '\t') || c == 0x7f) return refused(400, "bad header line");
        req.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }

    // Only requests addressed to this server by its own name: a site whose
    // name is made to resolve to 127.0.0.1 could otherwise read the receipts.
    std::string self = ":" + std::to_string(port);
    // header() shows just the first match, so a second Host line would go unnoticed without this
    // count.
    int hosts = 0;
    for (auto &h : req.headers) hosts += h.first == "host";
    std::string host = req.header("host");
    if (hosts != 1 || (host != "127.0.0.1" + self && host != "localhost" + self))
        return refused(403, "this server answers only to 127.0.0.1" + self);

    // A body is taken only with its length, and only a small one: nothing
    // of a longer one is read.
    const char *limit = "a request body must come with its Content-Length, at most 256 bytes";
    int lengths = 0;
    for (auto &h : req.headers) {
        if (h.first == "transfer-encoding") return refused(413, limit);
        lengths += h.first == "content-length";
    }
    std::string length = req.header("content-length");
    if (lengths > 1 ||
        (lengths == 1 && (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)))
        return refused(400, "bad Content-Length");
    if (lengths == 0 && req.method == "POST") return refused(413, limit);
    size_t body = 0;
    if (lengths == 1) {
        // The digits are counted before the conversion, so std::stoul() cannot overflow. A small
        // number with leading zeros, such as "0010", is refused as well.
        if (length.size() > 3 || std::stoul(length) > MAX_BODY_BYTES) return refused(413, limit);
        body = std::stoul(length);
    }
    // The body is not all here yet; nothing is kept, and the next call parses the head again.
    if (rest.size() < body) return {};
    req.body = std::string(rest.substr(0, body));
    got.kind = Received::Complete;
    return got;
}

std::string head_of(const Response &r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    // A 204 has no body, so it gets neither type nor length. A stream has no length known in
    // advance, and its end is the closing of the connection.
    if (r.status != 204) {
        out += "Content-Type: " + r.type + "\r\n";
        if (!r.stream) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    out += "Connection: close\r\nX-Content-Type-Options: nosniff\r\n";
    for (auto &h : r.headers) out += h.first + ": " + h.second + "\r\n";
    return out + "\r\n";
}

std::string bytes_of(const Response &r) { return head_of(r) + (r.status == 204 ? "" : r.body); }

}  // namespace vprinter::http
