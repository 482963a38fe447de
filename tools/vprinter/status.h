// The printer's status model: the state the host can see (DLE EOT, GS r,
// ESC v) and automatic status back (GS a), with the bytes each reports.
#pragma once

#include <array>
#include <cstdint>

namespace vprinter {

enum class Paper { Ok, NearEnd, Out };

// What the printer reports about itself (DLE EOT, automatic status back).
struct PrinterState {
    bool offline = false;  // asked to go offline (control)
    bool cover_open = false;
    Paper paper = Paper::Ok;
};

class StatusModel {
public:
    const PrinterState &state() const { return state_; }
    bool silent() const { return silent_; }
    void set_silent(bool on) { silent_ = on; }

    // DLE EOT n's answer for n = 1..4.
    uint8_t status_byte(int n) const;
    // The 4-byte automatic status message for the current state.
    std::array<uint8_t, 4> message() const;

    // A state change; true when GS a has enabled the category that changed,
    // so an automatic status message is due.
    bool set_offline(bool on);
    bool set_cover_open(bool open);
    bool set_paper(Paper paper);
    // GS a n: true when automatic status back is now on (its first message goes out at once).
    bool set_mask(uint8_t mask);

private:
    unsigned signature() const;
    // Whether the signature moved since last asked; remembers the new one.
    bool take_change();

    PrinterState state_;
    bool silent_ = false;
    uint8_t mask_ = 0;  // GS a n
    unsigned last_signature_ = 0;
};

}  // namespace vprinter
