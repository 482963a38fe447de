// Fuzz target: the virtual printer's renderers on whatever any bytes decode
// to. Every receipt, the unfinished one included, is drawn and written as
// text: nothing may crash, and the picture is the paper's width and no
// taller than what the receipt holds allows.
#include "fuzz_invariant.h"
#include "fuzz_printer_model.h"
#include "tools/vprinter/decoder.h"
#include "tools/vprinter/render.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vprinter;

PictureRenderer &renderer() {
    static PictureRenderer r(VPRINTER_FONT, VPRINTER_BOLD_FONT, VPRINTER_CJK_FONT);
    return r;
}

void draw(const Receipt &r, size_t input) {
    std::vector<std::string> warnings;
    Canvas c = renderer().draw(r, &warnings);
    FUZZ_CHECK(c.width == r.paper_width, "picture %d dots wide on paper of %d", c.width, r.paper_width);
    // No block takes more paper than its bytes can ask for: a feed 255 dots
    // per byte, a page MAX_PAGE_HEIGHT, an image or code what its data says.
    size_t limit = 1024 + input * 4096;
    FUZZ_CHECK(static_cast<size_t>(c.height) <= limit, "picture %d dots tall from %zu bytes", c.height, input);
    std::ostringstream text;
    render_text(r, text, true);
}

} // namespace

// The first byte, when there is one, chooses the printer model (as the
// decoder's target does): its Kanji encoding and its paper.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const PrinterModel model = size ? printer_model_from(data[0]) : PrinterModel();
    Decoder d(model);
    d.measure_symbols_with(symbol_size);
    d.feed(data, size);
    for (const Receipt &r : d.take_receipts()) draw(r, size);
    draw(d.take_pending(), size);
    return 0;
}
