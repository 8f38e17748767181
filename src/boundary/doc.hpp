// Docstrings with a text signature, composed at compile time.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace qor {

struct Doc {
  // Room for the whole docstring; a longer one does not compile.
  static constexpr std::size_t capacity = 512;
  char text[capacity] = {};
};

// "name(p1, p2)\n--\n\nsummary": the text signature the interpreter reads back
// as __text_signature__ (parameters such as "$module" and "/" included), then
// the summary.
consteval Doc signature_doc(const char* name, std::initializer_list<const char*> params,
                            const char* summary) {
  Doc doc;
  std::size_t n = 0;
  auto put = [&](const char* text) {
    for (; *text != '\0'; ++text) {
      // Not a constant expression, so a docstring that does not fit is a compile error.
      if (n + 1 >= Doc::capacity) throw "docstring longer than Doc::capacity";
      doc.text[n++] = *text;
    }
  };
  put(name);
  put("(");
  const char* separator = "";
  for (const char* param : params) {
    put(separator);
    put(param);
    separator = ", ";
  }
  put(")\n--\n\n");
  put(summary);
  doc.text[n] = '\0';
  return doc;
}

}  // namespace qor
