// The printer model a fuzz input's first byte chooses, for the printer's
// targets: its Kanji encoding and its paper.
#ifndef VORN_FUZZ_FUZZ_PRINTER_MODEL_H
#define VORN_FUZZ_FUZZ_PRINTER_MODEL_H

#include "tools/vprinter/decoder.h"

#include <cstdint>

inline vprinter::PrinterModel printer_model_from(uint8_t first) {
    vprinter::PrinterModel model;
    model.kanji = static_cast<vprinter::Kanji>(first / 61 % 5);
    model.paper_width = first % 2 ? vprinter::PAPER_58_WIDTH_DOTS : vprinter::PAPER_WIDTH_DOTS;
    return model;
}

#endif
