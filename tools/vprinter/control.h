// The printer's control words: the lines of OUT/control and of the live
// view's control requests, parsed once for both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "decoder.h"

namespace vprinter {

// The words a control line may hold, for messages and the page's buttons.
extern const char *const CONTROL_LINES[9];
constexpr const char *CONTROL_USAGE = "offline on|off, paper out|near|ok, cover open|closed, silent on|off";

struct Control {
    enum class Kind { Offline, Cover, Silent, Paper } kind;
    bool on = false;          // offline on, cover open, silent on
    Paper paper = Paper::Ok;  // for Kind::Paper
};

// Parses one line (without its newline); nullopt with *reason when the
// line is not one of CONTROL_LINES.
std::optional<Control> parse_control(std::string_view line, std::string *reason);

// Puts the decoder in the state the control names.
void apply_control(const Control &c, Decoder &decoder);

}  // namespace vprinter
