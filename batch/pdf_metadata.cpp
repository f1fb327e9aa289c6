#include "batch/pdf_metadata.h"

#include <sys/stat.h>

#include "morvalik/version.h"

namespace {

std::string definition(std::string_view name, std::string_view value) {
  return "\\def\\" + std::string(name) + "{" + std::string(value) + "}";
}

}  // namespace

std::string titleOf(const fs::path& document) {
  return document.stem().native();
}

PdfMetadata metadataOf(const fs::path& document, const BatchOptions& options) {
  PdfMetadata metadata;
  metadata.title = titleOf(document);
  metadata.language = options.language;
  if (options.attachSource) metadata.sourceName = document.filename().native();
  struct stat status {};
  if (::stat(document.c_str(), &status) == 0) metadata.date = status.st_mtim.tv_sec;
  return metadata;
}

std::string metadataRequest(const PdfMetadata& metadata, TexInput input) {
  std::string request =
      definition("morvalikpdftitlehex", hexOf(metadata.title)) +
      definition("morvalikpdflanguage", metadata.language) +
      definition("morvalikpdfproducer", "morvalik-batch " + std::string(morvalik::version));
  if (!metadata.sourceName.empty()) {
    request += definition("morvalikpdfsource", attachedName) +
               definition("morvalikpdfsourcenamehex", hexOf(metadata.sourceName));
  }
  return request + (input == TexInput::latex ? "\\input{morvalik-pdf}" : "\\input morvalik-pdf ");
}

std::vector<std::string> metadataEnvironment(const PdfMetadata& metadata) {
  return {"SOURCE_DATE_EPOCH=" + std::to_string(metadata.date), "FORCE_SOURCE_DATE=1"};
}

std::string pdfSettings(const BatchOptions& options) {
  return "language " + options.language + (options.attachSource ? ", source attached" : "");
}

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  return hex;
}
