#include "printer_status.h"

#include "protocol/printer_status.h"

#include <algorithm>

namespace vorncomm {

// A flag of 0 gives a condition that is shown but does not affect problem(), such as the drawer
// pin.
void Decoded::add(unsigned flag, const char *word) {
    flags |= flag;
    words.push_back(word);
}

void Decoded::merge(const Decoded &other) {
    flags |= other.flags;
    for (const std::string &w : other.words) // paper end, say, shows in two answers: name it once
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    // One bad answer makes the merged result invalid, yet words from the good answers still appear
    // in the summary.
    valid = valid && other.valid;
}

std::string Decoded::summary() const {
    // Tested first, because an invalid result without words would otherwise read as "ready".
    if (!valid && words.empty()) return "not a status byte";
    if (words.empty()) return "ready";
    std::string out;
    for (const std::string &w : words) {
        if (!out.empty()) out += ", ";
        out += w;
    }
    return out;
}

const char *realtime_request_name(int n) {
    switch (n) {
    case 1: return "printer";
    case 2: return "offline cause";
    case 3: return "error cause";
    case 4: return "paper sensor";
    default: return "?";
    }
}

Decoded decode_realtime(int n, unsigned char b) {
    using namespace vorn::protocol;
    Decoded d;
    if (!is_realtime_answer(b)) {
        d.valid = false;
        return d;
    }
    switch (n) {
    case REALTIME_PRINTER:
        if (b & printer_bits::DRAWER_PIN_3) d.add(0, "drawer pin 3 high");
        if (b & printer_bits::OFFLINE) d.add(OFFLINE, "offline");
        if (b & printer_bits::WAITING_FOR_RECOVERY) d.add(0, "waiting for online recovery");
        if (b & printer_bits::FEED_BUTTON) d.add(0, "feed button pressed");
        break;
    case REALTIME_OFFLINE_CAUSE:
        if (b & offline_bits::COVER_OPEN) d.add(COVER_OPEN, "cover open");
        if (b & offline_bits::FED_BY_BUTTON) d.add(0, "paper fed by the feed button");
        if (b & offline_bits::PAPER_END_STOP) d.add(PAPER_END, "paper end");
        if (b & offline_bits::ERROR_OCCURRED) d.add(PRINTER_ERROR, "error");
        break;
    case REALTIME_ERROR_CAUSE:
        if (b & error_bits::MECHANICAL) d.add(PRINTER_ERROR, "mechanical error");
        if (b & error_bits::AUTOCUTTER) d.add(PRINTER_ERROR, "autocutter error");
        if (b & error_bits::UNRECOVERABLE) d.add(PRINTER_ERROR, "unrecoverable error");
        if (b & error_bits::AUTO_RECOVERABLE) d.add(PRINTER_ERROR, "auto-recoverable error");
        break;
    case REALTIME_PAPER_SENSOR:
        if (b & paper_bits::NEAR_END) d.add(PAPER_NEAR_END, "paper near end");
        if (b & paper_bits::END) d.add(PAPER_END, "paper end");
        break;
    default: d.valid = false;
    }
    return d;
}

// First byte: bit 4 set, bits 0, 1 and 7 clear; the others: bits 4 and 7 clear.
bool is_status_message(const unsigned char *m) {
    // Bit 1 separates the two formats: a real-time byte such as 0x12 has it set and so cannot
    // start a message. m must point to four readable bytes.
    return (m[0] & 0x93) == 0x10 && (m[1] & 0x90) == 0 && (m[2] & 0x90) == 0 && (m[3] & 0x90) == 0;
}

Decoded decode_status_message(const unsigned char *m) {
    Decoded d;
    if (!is_status_message(m)) {
        d.valid = false;
        return d;
    }
    // The layout differs from the real-time bytes: cover open is 0x20 of the first byte here, not
    // 0x04. The message 10 00 0c 00 gives "paper end"; the fourth byte is checked above but adds
    // no word.
    if (m[0] & 0x04) d.add(0, "drawer pin 3 high");
    if (m[0] & 0x08) d.add(OFFLINE, "offline");
    if (m[0] & 0x20) d.add(COVER_OPEN, "cover open");
    if (m[0] & 0x40) d.add(0, "paper fed by the feed button");
    if (m[1] & 0x01) d.add(0, "waiting for online recovery");
    if (m[1] & 0x04) d.add(PRINTER_ERROR, "mechanical error");
    if (m[1] & 0x08) d.add(PRINTER_ERROR, "autocutter error");
    if (m[1] & 0x20) d.add(PRINTER_ERROR, "unrecoverable error");
    if (m[1] & 0x40) d.add(PRINTER_ERROR, "auto-recoverable error");
    if (m[2] & 0x03) d.add(PAPER_NEAR_END, "paper near end");
    if (m[2] & 0x0C) d.add(PAPER_END, "paper end");
    return d;
}

std::vector<std::string> StatusMessageReader::feed(const std::string &bytes) {
    std::vector<std::string> messages;
    // Reads may split a message anywhere, so leftover bytes from the last call are put in front of
    // the new ones.
    pending_ += bytes;
    size_t at = 0;
    // at never passes the end, so the unsigned subtraction cannot wrap.
    while (pending_.size() - at >= 4) {
        const unsigned char *m = reinterpret_cast<const unsigned char *>(pending_.data() + at);
        if (is_status_message(m)) {
            messages.push_back(pending_.substr(at, 4));
            at += 4;
        } else {
            // Moves on by a single byte to find the next start: in 12 10 00 00 00 the 12 is
            // skipped and the rest is a message.
            skipped += pending_[at];
            at++;
        }
    }
    // Up to three bytes stay for the next call; they are neither returned nor counted as skipped
    // yet.
    pending_.erase(0, at);
    return messages;
}

} // namespace vorncomm
