/*
 * Builds the one-line description of an index from a single table of fields, which both text forms
 * walk in the same order. A field added to the table thus appears in both, and the form decides
 * only the names, separators, quotes and brackets.
 */
#include "conversions/index_text.h"

#include <cstddef>

namespace quiver {

namespace {

// Two names are kept because the forms spell the storage type field differently.
struct Field {
  const char* toStringName;
  const char* inspectName;
  std::string value;
  bool isText;  // quoted by inspect
};

}  // namespace

std::string indexText(const Index& index, IndexTextForm form) {
  const Field fields[] = {
      {"space", "space", index.spaceName(), true},
      {"dimensions", "dimensions", std::to_string(index.numDimensions()), false},
      {"storageDatatType", "storageDataType", storageDataTypeName(index.storageDataType()), true},
      {"M", "M", std::to_string(index.M()), false},
      {"efConstruction", "efConstruction", std::to_string(index.efConstruction()), false},
      {"numElements", "numElements", std::to_string(index.numElements()), false},
      {"maxElements", "maxElements", std::to_string(index.maxElements()), false},
  };
  const bool inspect = form == IndexTextForm::Inspect;
  std::string text;
  text.reserve(160);
  text += inspect ? "Index { " : "Index(";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const Field& field = fields[i];
    if (i > 0) text += ", ";
    if (inspect) {
      text += field.inspectName;
      text += ": ";
      // Cosine becomes 'Cosine' while 16 stays bare; the value is not escaped.
      text += field.isText ? "'" + field.value + "'" : field.value;
    } else {
      text += field.toStringName;
      text += "=";
      text += field.value;
    }
  }
  text += inspect ? " }" : ")";
  return text;
}

}  // namespace quiver
