// The printer's status answers, decoded: the real-time status bytes (the
// answers to DLE EOT 1..4), the 4-byte automatic status back messages
// (enabled with GS a n).
#ifndef VORNCOMM_PRINTER_STATUS_H
#define VORNCOMM_PRINTER_STATUS_H

#include <string>
#include <vector>

namespace vorncomm {

// Conditions that count as a problem (exit code 4), and paper near end.
enum StatusFlag : unsigned {
    PAPER_END = 1,
    PAPER_NEAR_END = 2, // a warning, not a problem
    COVER_OPEN = 4,
    OFFLINE = 8,
    PRINTER_ERROR = 16,
};

struct Decoded {
    unsigned flags = 0;
    std::vector<std::string> words; // every condition named, in bit order
    bool valid = true;              // the fixed bits were as they must be

    void add(unsigned flag, const char *word);
    void merge(const Decoded &other);
    bool problem() const { return (flags & (PAPER_END | COVER_OPEN | OFFLINE | PRINTER_ERROR)) != 0; }
    // "paper end, offline"; "ready" when nothing is set; "not a status byte"
    // when the fixed bits are wrong.
    std::string summary() const;
};

// The answer to DLE EOT n (1 printer, 2 offline cause, 3 error cause,
// 4 paper roll sensor).
Decoded decode_realtime(int n, unsigned char answer);
const char *realtime_request_name(int n);

// A 4-byte automatic status back message.
bool is_status_message(const unsigned char *m);
Decoded decode_status_message(const unsigned char *m);

// Splits a byte stream into automatic status back messages; bytes that
// cannot start one are passed over and kept in `skipped`.
class StatusMessageReader {
  public:
    // Takes bytes; returns the messages completed by them.
    std::vector<std::string> feed(const std::string &bytes);
    std::string skipped;

  private:
    std::string pending_;
};

} // namespace vorncomm

#endif
