// Fuzz target: the virtual printer's decoder on any bytes from the wire. The
// first byte chooses where the stream is cut into writes and the printer
// model (its Kanji encoding and paper); the rest is the stream. The same
// stream is decoded whole and in pieces: both must log, answer and print the
// same, and what the decoder holds stays bounded.
#include "fuzz_invariant.h"
#include "fuzz_printer_model.h"
#include "tools/vprinter/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vprinter;

struct Seen {
    std::vector<std::string> events;
    std::vector<uint8_t> output;
    std::vector<size_t> blocks; // per receipt
};

void collect(Decoder &d, Seen &seen) {
    for (std::string &e : d.take_events()) seen.events.push_back(std::move(e));
    for (uint8_t b : d.take_output()) seen.output.push_back(b);
    for (const Receipt &r : d.take_receipts()) seen.blocks.push_back(r.blocks.size());
    FUZZ_CHECK(d.held() <= MAX_HELD_BYTES, "decoder holds %zu bytes", d.held());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t stride = 1 + data[0] % 61;
    const uint8_t *stream = data + 1;
    size_t length = size - 1;

    const PrinterModel model = printer_model_from(data[0]);
    Seen whole, pieces;
    Decoder a(model);
    a.feed(stream, length);
    collect(a, whole);
    whole.blocks.push_back(a.take_pending().blocks.size());
    collect(a, whole);

    Decoder b(model);
    for (size_t at = 0; at < length;) {
        size_t piece = std::min(stride, length - at);
        b.feed(stream + at, piece);
        collect(b, pieces);
        at += piece;
        stride = stride * 7 % 61 + 1; // uneven pieces
    }
    pieces.blocks.push_back(b.take_pending().blocks.size());
    collect(b, pieces);

    FUZZ_CHECK(whole.events == pieces.events, "%zu events whole, %zu in pieces", whole.events.size(),
               pieces.events.size());
    FUZZ_CHECK(whole.output == pieces.output, "answers differ");
    FUZZ_CHECK(whole.blocks == pieces.blocks, "receipts differ");
    return 0;
}
