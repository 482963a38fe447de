/*
 * Turns a control line into a Control by looking it up in a fixed table, then carries it out as
 * one setter call on the decoder. Parsing leaves the decoder alone, so a bad line can be reported
 * without changing its state.
 */
#include "control.h"

namespace vprinter {

const char *const CONTROL_LINES[9] = {"offline on", "offline off",  "paper out", "paper near", "paper ok",
                                      "cover open", "cover closed", "silent on", "silent off"};

std::optional<Control> parse_control(std::string_view line, std::string *reason) {
    using K = Control::Kind;
    // Runs parallel to CONTROL_LINES, so both must change together: "paper near" at index 3 gives
    // Paper::NearEnd.
    static const Control parsed[9] = {{K::Offline, true},
                                      {K::Offline, false},
                                      {K::Paper, false, Paper::Out},
                                      {K::Paper, false, Paper::NearEnd},
                                      {K::Paper, false, Paper::Ok},
                                      {K::Cover, true},
                                      {K::Cover, false},
                                      {K::Silent, true},
                                      {K::Silent, false}};
    // The match is exact, so different case or a trailing space is refused.
    for (size_t i = 0; i < 9; i++)
        if (line == CONTROL_LINES[i]) return parsed[i];
    // reason may be null.
    if (reason) *reason = "unknown control line \"" + std::string(line) + "\" (expected " + CONTROL_USAGE + ")";
    return std::nullopt;
}

void apply_control(const Control &c, Decoder &decoder) {
    switch (c.kind) {
    case Control::Kind::Offline: decoder.set_offline(c.on); break;
    case Control::Kind::Cover: decoder.set_cover_open(c.on); break;
    case Control::Kind::Silent: decoder.set_silent(c.on); break;
    case Control::Kind::Paper: decoder.set_paper(c.paper); break;
    }
}

}  // namespace vprinter
