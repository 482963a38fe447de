// The printer's state as the host sees it: real-time status, automatic
// status back, and the changes the control words make.
#include "status.h"

namespace vprinter {

// DLE EOT n answers: bits 1 and 4 always set, bits 0 and 7 clear.
//   n=1 printer:        bit 3 offline
//   n=2 offline cause:  bit 2 cover open, bit 5 stopped by paper end
//   n=3 error cause:    no errors here
//   n=4 paper sensors:  bits 2-3 roll near its end, bits 5-6 paper out
// An open cover or paper out takes the printer offline.
uint8_t StatusModel::status_byte(int n) const {
    bool out = state_.paper == Paper::Out;
    bool near = state_.paper != Paper::Ok;
    bool offline = state_.offline || state_.cover_open || out;
    uint8_t b = 0x12;
    switch (n) {
    case 1: return b | (offline ? 0x08 : 0);
    case 2: return b | (state_.cover_open ? 0x04 : 0) | (out ? 0x20 : 0);
    case 3: return b;
    case 4: return b | (near ? 0x0C : 0) | (out ? 0x60 : 0);
    default: return b;
    }
}

// Automatic status back: byte 1 has bit 4 set and bits 0, 1 and 7 clear
// (bit 3 offline, bit 5 cover open); bytes 2-4 have bit 4 clear, which is how
// a reader finds the start of a message. Byte 2 holds error causes (none
// here), byte 3 the paper sensors (bits 0-1 near end, bits 2-3 paper out).
std::array<uint8_t, 4> StatusModel::message() const {
    bool out = state_.paper == Paper::Out;
    bool near = state_.paper != Paper::Ok;
    bool offline = state_.offline || state_.cover_open || out;
    return {static_cast<uint8_t>(0x10 | (offline ? 0x08 : 0) | (state_.cover_open ? 0x20 : 0)), 0x00,
            static_cast<uint8_t>((near ? 0x03 : 0) | (out ? 0x0C : 0)), 0x00};
}

// The part of the state that GS a's mask watches: bit 1 on-line/off-line
// (cover included), bit 3 the paper sensors. Drawer and errors never change here.
unsigned StatusModel::signature() const {
    bool out = state_.paper == Paper::Out;
    bool near = state_.paper != Paper::Ok;
    unsigned sig = 0;
    if (mask_ & 0x02) sig |= (state_.offline || state_.cover_open || out ? 1u : 0u) | (state_.cover_open ? 2u : 0u);
    if (mask_ & 0x08) sig |= (near ? 4u : 0u) | (out ? 8u : 0u);
    return sig;
}

bool StatusModel::take_change() {
    unsigned sig = signature();
    bool due = mask_ && sig != last_signature_;
    last_signature_ = sig;
    return due;
}

bool StatusModel::set_offline(bool on) {
    state_.offline = on;
    return take_change();
}

bool StatusModel::set_cover_open(bool open) {
    state_.cover_open = open;
    return take_change();
}

bool StatusModel::set_paper(Paper paper) {
    state_.paper = paper;
    return take_change();
}

bool StatusModel::set_mask(uint8_t mask) {
    mask_ = mask;
    last_signature_ = signature();
    return mask_ != 0;
}

}  // namespace vprinter
