// The live view's one page: the receipts newest first, the printer's state
// and a button per control line, kept up to date by the server's events.
#pragma once

#include <string>

namespace vprinter {

// The page, with the state as status_json() wrote it and the receipts'
// figures (receipt_figure(), newest first).
std::string live_page(const std::string &status_json, const std::string &receipts_html);

// One receipt on the page: its picture and a link to its text.
std::string receipt_figure(const std::string &number, int n);

}  // namespace vprinter
