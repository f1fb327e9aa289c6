// A flavour is one row of batch/flavours.h and the pieces that follow from it
// elsewhere: these tests fail for a flavour added there without them, which
// would otherwise pass every other test (CONTRIBUTING's checklist for a new
// flavour names each piece).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "batch/flavours.h"
#include "batch/index.h"

namespace {

const std::filesystem::path source = SOURCE_DIR;

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  std::ostringstream text;
  text << input.rdbuf();
  return text.str();
}

bool indexLinks(std::string_view extension) {
  auto kinds = indexOutputKinds();
  return std::any_of(kinds.begin(), kinds.end(),
                     [&](const OutputKind& kind) { return kind.extension == extension; });
}

// The index links to the output a flavour's document is read in: its PDF
// when it typesets, its converted file otherwise.
TEST(FlavourCompleteness, TheIndexLinksToEveryFlavoursOutput) {
  for (const Flavour& flavour : flavours) {
    EXPECT_TRUE(indexLinks(hasPdf(flavour) ? ".pdf" : flavour.extension)) << flavour.name;
  }
}

// A flavour that typesets has its wrapper among the data, and an engine.
TEST(FlavourCompleteness, EveryTypesettingFlavourHasItsWrapperAndAnEngine) {
  for (const Flavour& flavour : flavours) {
    if (!hasPdf(flavour)) continue;
    std::filesystem::path wrapper = source / "examples" / (std::string(flavour.wrapper) + ".tex");
    EXPECT_TRUE(std::filesystem::is_regular_file(wrapper)) << flavour.name << ": " << wrapper;
    EXPECT_FALSE(flavour.engines[0].empty()) << flavour.name;
  }
}

// The user reads of each flavour in the manual pages and the README: as a
// word in bold in the man pages' lists, in the README's list of options.
TEST(FlavourCompleteness, EveryFlavourIsNamedForTheUser) {
  std::string batchPage = contentOf(source / "batch" / "morvalik-batch.1");
  std::string readme = contentOf(source / "README.md");
  std::size_t flavourLine = readme.find("- `--flavour=");
  ASSERT_NE(flavourLine, std::string::npos);
  std::string readmeLine = readme.substr(flavourLine, readme.find('\n', flavourLine) - flavourLine);
  for (const Flavour& flavour : flavours) {
    std::string name(flavour.name);
    EXPECT_NE(batchPage.find("\n.B " + name + "\n"), std::string::npos)
        << flavour.name << " in batch/morvalik-batch.1";
    EXPECT_NE(readmeLine.find(name), std::string::npos) << flavour.name << " in README.md";
  }
}

}  // namespace
