// A structure file as the tools read it (formats/structure_file): gzip told by
// its magic bytes, mmCIF by its first line, converted to PDB records, then the
// PDB text through the structure record as the tools read it. An error leaves
// the text empty; PDB text comes back unchanged but for carriage returns alone, read as line ends; every record converted from
// mmCIF has three coordinates the record reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzzutil.h"
#include "structure/pdbline.h"
#include "structure/protein.h"
#include "formats/structure_file.h"
#include "types/restype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file("structure");
  static Protein* const record = new Protein();
  const FileCheck files;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const StructureText st = load_structure(file.write(data, size));
    if (st.error.empty() == st.text.empty()) fail("a read that fails must leave no text, one that works some");
    if (st.compressed != is_gzip(bytes)) fail("gzip is told by its magic bytes");
    if (st && !st.compressed && st.format == StructureFormat::pdb) {
      // Unchanged but for carriage returns alone, which become line ends.
      bool same = st.text.size() == bytes.size();
      for (size_t i = 0; same && i < bytes.size(); ++i)
        same = st.text[i] == bytes[i] || (st.lone_cr && bytes[i] == '\r' && st.text[i] == '\n');
      if (!same) fail("PDB text must come back unchanged");
      if (st.lone_cr != (bytes.find('\r') != std::string_view::npos && st.text != bytes))
        fail("lone_cr says whether carriage returns became line ends");
    }
    if (st && st.format == StructureFormat::mmcif) {
      std::string_view rest = st.text;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.size() > 80) fail("a converted record is wider than 80 columns");
        if (line.substr(0, 4) != "ATOM" && line.substr(0, 6) != "HETATM") continue;
        double xyz[3];
        if (read_coords(PdbLine(line), xyz) != 3) fail("a converted record without three readable coordinates");
      }
    }
    if (st) {
      record->init();
      ReadOptions opts;
      opts.messages = [](std::string_view) {};
      opts.first_model_only = true;
      opts.errors_returned = true;
      record->rdpdb(st.text, opts);
    }
  } catch (const Fatal&) {
  }
  record->init();
  return 0;
}
