// The live view's HTTP: what a client's bytes must be before they are
// answered, and how an answer is written. One request per connection, and
// every answer closes it. Bounds: a head (request line and headers) of at
// most MAX_HEAD_BYTES and MAX_HEADER_LINES header lines, a body of at most
// MAX_BODY_BYTES sent with its Content-Length; a request that breaks one is
// refused as soon as its head shows it, before any body is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vprinter::http {

constexpr size_t MAX_HEAD_BYTES = 8192;
constexpr size_t MAX_HEADER_LINES = 64;
constexpr size_t MAX_BODY_BYTES = 256;

struct Request {
    std::string method, path;                                  // path without its query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    // The value of the header of that (lower-case) name, "" when it is absent.
    std::string header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool stream = false;  // the head alone: the body follows until the connection closes
};
// A plain-text answer.
Response text(int status, std::string body);

// What the bytes a connection sent so far make.
struct Received {
    enum Kind { Incomplete, Complete, Refused } kind = Incomplete;
    Request request;   // when Complete
    Response refusal;  // when Refused: to be sent, then the connection closed
};
// Only requests addressed to 127.0.0.1:port or localhost:port are taken.
Received receive(std::string_view bytes, int port);

// The status line and headers of an answer, and the whole answer.
std::string head_of(const Response &r);
std::string bytes_of(const Response &r);

}  // namespace vprinter::http
