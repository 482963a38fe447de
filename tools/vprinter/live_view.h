// The live view: the printer's receipts and state in a browser, served on
// 127.0.0.1 from the server's own threads (live_http.h: what a request may
// be). The printer loop publishes what changed and applies the control
// lines the page sends; the server never touches the decoder and never
// waits for the printer loop but in a control request, which waits a
// bounded time for its line to take effect. No client can hold the server:
// a connection has a bounded time to send its request and its answer a
// bounded time to be taken, and a stop cuts what is left within a second.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "decoder.h"

namespace vprinter {

// What the page shows of the printer.
struct ViewStatus {
    PrinterState state;
    bool silent = false;
    bool reports_offline = false;  // DLE EOT 1 says offline (offline, cover open or paper out)
    int receipts = 0;              // receipt-001 .. receipt-NNN are written
};

// The JSON of GET /api/status.
std::string status_json(const ViewStatus &s);

// A receipt's name in OUT and in URLs: 1 -> "001".
std::string receipt_number(int n);

class LiveView {
public:
    // Serves the receipts in dir (receipt-NNN.png, receipt-NNN.txt).
    explicit LiveView(std::string dir);
    ~LiveView();  // stops
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // Listens on 127.0.0.1:port (0: a free port) and serves from its own
    // threads; false with *error when the port cannot be had.
    bool start(int port, std::string *error);
    // The port it listens on, once started.
    int port() const;

    // The answer to the bytes one connection sent, as the server gives it
    // ("" while they are not a whole request): the checks and the routes
    // alone, an event stream's head without its events. For a fuzz target;
    // a control request waits for run_controls as a served one does.
    std::string answer(std::string_view bytes);

    // The printer's new state or receipt count; live pages are told.
    void publish(const ViewStatus &s);

    // Readable while control lines from the page wait for run_controls.
    int control_fd() const;
    // Hands each waiting line to apply, in order, then answers its request.
    void run_controls(const std::function<void(const std::string &)> &apply);

    // Ends the live pages' event streams and the server, and joins its
    // threads; waiting control requests are answered 503.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vprinter
