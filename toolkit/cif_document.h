// CIF text (the syntax of mmCIF files) read into gemmi's document model, with
// every value kept raw as gemmi stores it (quotes and text-field markers
// included), so that gemmi's tables and value helpers work on it. Debian's
// gemmi-dev ships its document model but not the grammar library its own
// reader is built on.
#pragma once

#include <string>
#include <string_view>

#include <gemmi/cifdoc.hpp>

// Throws std::runtime_error, naming the source and line, on a syntax error.
gemmi::cif::Document read_cif_document(std::string_view text, const std::string& source);
