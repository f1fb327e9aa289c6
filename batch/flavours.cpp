// The flavours of output and what follows from them: table names, whether
// there is a PDF, and the request that makes TeX typeset a converted file.
#include "batch/flavours.h"

const Flavour* flavourNamed(std::string_view name) {
  for (const Flavour& flavour : flavours) {
    if (flavour.name == name) return &flavour;
  }
  return nullptr;
}

bool hasPdf(const Flavour& flavour) {
  return !flavour.wrapper.empty();
}

std::string preparedTableName(CodePage codePage, const Flavour& flavour) {
  return std::string(nameOf(codePage).name) + "-" + std::string(flavour.name) + ".tab";
}

bool isPreparedTableName(std::string_view fileName) {
  for (const CodePageName& codePage : codePageNames) {
    for (const Flavour& flavour : flavours) {
      if (fileName == preparedTableName(codePage.codePage, flavour)) return true;
    }
  }
  return false;
}

std::string texRequest(const Flavour& flavour, std::string_view converted, bool emptyPage) {
  std::string request = "\\def\\convertedfile{" + std::string(converted) + "}";
  switch (flavour.input) {
    case TexInput::plain:
      // The wrapper ends with \bye, which plain TeX makes \outer.
      if (emptyPage) request += "\\outer\\def\\bye{\\null\\par\\vfill\\supereject\\end}";
      return request + "\\input " + std::string(flavour.wrapper);
    case TexInput::latex:
      if (emptyPage) request += "\\AtEndDocument{\\null}";
      return request + "\\input{" + std::string(flavour.wrapper) + "}";
  }
  return request;
}
