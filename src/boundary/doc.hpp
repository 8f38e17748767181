// Docstrings with a text signature, composed at compile time.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace qor {

// Room for the whole docstring; a longer one does not compile. The list API's
// summaries fit the default; a numpydoc text with its sections asks for more.
template <std::size_t Capacity = 512>
struct DocText {
  static constexpr std::size_t capacity = Capacity;
  char text[capacity] = {};
};
using Doc = DocText<>;

// Appends texts to a DocText; a text that does not fit is a compile error.
template <std::size_t Capacity>
struct DocWriter {
  DocText<Capacity> doc;
  std::size_t n = 0;

  consteval void put(const char* text) {
    for (; *text != '\0'; ++text) {
      // Not a constant expression, so a docstring that does not fit is a compile error.
      if (n + 1 >= Capacity) throw "docstring longer than its capacity";
      doc.text[n++] = *text;
    }
  }
  consteval DocText<Capacity> done() {
    doc.text[n] = '\0';
    return doc;
  }
};

// "name(p1, p2)\n--\n\nsummary": the text signature the interpreter reads back
// as __text_signature__ (parameters such as "$module" and "/" included), then
// the summary.
template <std::size_t Capacity = Doc::capacity>
consteval DocText<Capacity> signature_doc(const char* name,
                                          std::initializer_list<const char*> params,
                                          const char* summary) {
  DocWriter<Capacity> w;
  w.put(name);
  w.put("(");
  const char* separator = "";
  for (const char* param : params) {
    w.put(separator);
    w.put(param);
    separator = ", ";
  }
  w.put(")\n--\n\n");
  w.put(summary);
  return w.done();
}

}  // namespace qor
