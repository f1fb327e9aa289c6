// A flavour is one row of batch/flavours.h, and an option one row of the
// options table, with the pieces that follow from them elsewhere: these tests
// fail for a flavour or an option added without them, which would otherwise
// pass every other test (CONTRIBUTING's checklists name each piece).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "batch/flavours.h"
#include "batch/index.h"
#include "batch/options.h"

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

// The options of the help text as their lines give them: "-j, --jobs=N"
// gives {"-j", "--jobs"}, "      --index" {"", "--index"}.
std::vector<std::pair<std::string, std::string>> helpOptions() {
  std::vector<std::pair<std::string, std::string>> options;
  std::istringstream lines(helpText());
  for (std::string line; std::getline(lines, line);) {
    std::size_t long_ = line.find("--");
    if (!line.starts_with("  ") || long_ == std::string::npos || long_ > 6) continue;
    std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", long_ + 2);
    std::string shortForm = line.starts_with("  -") ? line.substr(2, 2) : "";
    options.emplace_back(shortForm, line.substr(long_, end - long_));
  }
  return options;
}

// Each option of the help text has its entry in the man page, and the
// README's list of options names it, by its long or its short form.
TEST(OptionCompleteness, EveryOptionOfTheHelpIsInTheManPageAndTheReadme) {
  std::string batchPage = contentOf(source / "batch" / "morvalik-batch.1");
  std::string readme = contentOf(source / "README.md");
  auto options = helpOptions();
  ASSERT_GT(options.size(), 20u);
  for (const auto& [shortForm, longForm] : options) {
    std::string manForm;  // each "-" as "\\-"
    for (char byte : longForm) manForm += byte == '-' ? std::string("\\-") : std::string(1, byte);
    EXPECT_NE(batchPage.find(manForm), std::string::npos)
        << longForm << " in batch/morvalik-batch.1";
    bool named = readme.find("`" + longForm) != std::string::npos ||
                 (!shortForm.empty() && readme.find("`" + shortForm + "`") != std::string::npos) ||
                 (!shortForm.empty() && readme.find("`" + shortForm + " ") != std::string::npos);
    EXPECT_TRUE(named) << longForm << " in README.md";
  }
}

}  // namespace
