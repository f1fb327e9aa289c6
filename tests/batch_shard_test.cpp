// A run split into shares (--shard=K/N) and the summary a script reads
// (--summary=json, --tag): every share together is every document exactly
// once, whatever name the tree is reached by; a share run again converts
// nothing; a dry run of a share plans only its documents; bad shares are
// usage errors; the summary line holds the counts, the tag and the share.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "batch/walk.h"
#include "tests/support/fixtures.h"
#include "tests/support/process.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;

const std::string batch = MORVALIK_BATCH_PATH;
const std::string letter = "@CT 1\r\nDobr\xa0 den\r\n";

ProcessResult runIn(const FixtureFolder& folder, const std::vector<std::string>& arguments) {
  ProcessSetup setup;
  setup.workingFolder = folder.path();
  setup.environment = {"TMPDIR=" + folder.file("tmp")};
  return runProgram(batch, arguments, {}, setup);
}

// An archive of 60 documents in nested folders, names with blanks, quotes
// and a leading dash among them; the names relative to `archive/`.
std::vector<std::string> makeArchive(const FixtureFolder& folder) {
  fs::create_directories(folder.file("tmp"));
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string name = std::to_string(1990 + i % 4) + "/" + (i % 5 == 0 ? "-a 'b' " : "") +
                       "letter " + std::to_string(i) + ".602";
    fs::create_directories(fs::path(folder.file("archive/" + name)).parent_path());
    writeFile(folder.file("archive/" + name), letter);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The documents below `top` whose output is there, as names relative to it.
std::vector<std::string> convertedBelow(const std::string& top) {
  std::vector<std::string> names;
  if (!fs::exists(top)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    fs::path relative = entry.path().lexically_relative(top);
    if (entry.path().extension() == ".txt" && *relative.begin() != ".morvalik-batch" &&
        relative.filename().native().front() != '.') {
      names.push_back(fs::path(relative).replace_extension(".602").native());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string shardWord(int number, int count) {
  return "--shard=" + std::to_string(number) + "/" + std::to_string(count);
}

TEST(BatchShard, EveryShareTogetherIsEveryDocumentOnceAndARerunConvertsNothing) {
  FixtureFolder folder;
  const std::vector<std::string> names = makeArchive(folder);
  for (int count : {1, 2, 3, 7}) {
    SCOPED_TRACE("N = " + std::to_string(count));
    std::multiset<std::string> all;
    for (int number = 1; number <= count; ++number) {
      SCOPED_TRACE("K = " + std::to_string(number));
      std::string output = "out-" + std::to_string(count) + "-" + std::to_string(number);
      std::vector<std::string> words = {"--flavour=text", "-q", "--output=" + output,
                                        shardWord(number, count), "archive"};
      ProcessResult first = runIn(folder, words);
      ASSERT_EQ(first.status, 0) << first.errors;
      std::vector<std::string> share = convertedBelow(folder.file(output + "/archive"));
      all.insert(share.begin(), share.end());
      words.push_back("--summary=json");
      ProcessResult again = runIn(folder, words);
      EXPECT_EQ(again.output, "{\"tag\":null,\"shard\":\"" + std::to_string(number) + "/" +
                                  std::to_string(count) + "\",\"dry_run\":false,\"documents\":" +
                                  std::to_string(share.size()) +
                                  ",\"converted\":0,\"current\":" + std::to_string(share.size()) +
                                  ",\"failed\":0,\"to_convert\":0,\"not_done\":0,"
                                  "\"stopped\":null}\n");
      if (count > 1) {
        EXPECT_LT(share.size(), names.size());
      }
    }
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()), names);
  }
}

// A share is chosen by the document's place under --output, so that the
// tree named another way (a folder given with ./ and .., or every document
// listed by --files-from) splits the same.
TEST(BatchShard, TheShareOfADocumentIsTheSameWhateverNameReachesIt) {
  FixtureFolder folder;
  const std::vector<std::string> names = makeArchive(folder);
  std::string list;
  for (const std::string& name : names) list += "archive/" + name + "\n";
  writeFile(folder.file("list"), list);
  const std::vector<std::vector<std::string>> ways = {
      {"archive"}, {"./archive/../archive/"}, {"--files-from=list"}};
  std::map<int, std::vector<std::string>> shares;
  for (std::size_t way = 0; way < ways.size(); ++way) {
    for (int number = 1; number <= 3; ++number) {
      SCOPED_TRACE(ways[way].front() + " " + std::to_string(number));
      std::string output = "out-" + std::to_string(way) + "-" + std::to_string(number);
      std::vector<std::string> words = {"--flavour=text", "-q", "--output=" + output,
                                        shardWord(number, 3)};
      words.insert(words.end(), ways[way].begin(), ways[way].end());
      ProcessResult result = runIn(folder, words);
      ASSERT_EQ(result.status, 0) << result.errors;
      std::vector<std::string> share = convertedBelow(folder.file(output + "/archive"));
      if (way == 0) shares[number] = share;
      EXPECT_EQ(share, shares[number]);
    }
  }
}

// A dry run of a share plans its documents alone, and says so in its
// summary; the dry run of the whole archive then counts what is left.
TEST(BatchShard, ADryRunOfAShareShowsItsPlanAndTheWholeDryRunWhatIsLeft) {
  FixtureFolder folder;
  const std::vector<std::string> names = makeArchive(folder);
  ProcessResult plan =
      runIn(folder, {"-n", "--flavour=text", "--output=out", shardWord(2, 3), "archive"});
  EXPECT_EQ(plan.status, 0) << plan.errors;
  ProcessResult run =
      runIn(folder, {"-q", "--flavour=text", "--output=out", shardWord(2, 3), "archive"});
  ASSERT_EQ(run.status, 0) << run.errors;
  std::vector<std::string> share = convertedBelow(folder.file("out/archive"));
  std::size_t lines =
      static_cast<std::size_t>(std::count(plan.output.begin(), plan.output.end(), '\n'));
  EXPECT_EQ(lines, share.size()) << plan.output;
  for (const std::string& name : share) {
    EXPECT_NE(plan.output.find("archive/" + name + ": "), std::string::npos) << name;
  }
  EXPECT_EQ(plan.errors, std::to_string(share.size()) +
                             " documents of shard 2/3: " + std::to_string(share.size()) +
                             " to convert, 0 up to date, 0 would fail\n");
  ProcessResult total =
      runIn(folder, {"-n", "--flavour=text", "--output=out", "--summary=json", "archive"});
  std::string left = std::to_string(names.size() - share.size());
  EXPECT_TRUE(total.output.ends_with(
      "{\"tag\":null,\"shard\":\"1/1\",\"dry_run\":true,\"documents\":" +
      std::to_string(names.size()) +
      ",\"converted\":0,\"current\":" + std::to_string(share.size()) +
      ",\"failed\":0,\"to_convert\":" + left + ",\"not_done\":0,\"stopped\":null}\n"))
      << total.output;
  EXPECT_EQ(total.errors, std::to_string(names.size()) + " documents: " + left + " to convert, " +
                              std::to_string(share.size()) + " up to date, 0 would fail\n");
}

// The status line of a terminal counts the share's documents, not the
// walk's.
TEST(BatchShard, TheStatusLineCountsTheShare) {
  FixtureFolder folder;
  const std::vector<std::string> names = makeArchive(folder);
  std::string share =
      runIn(folder, {"-q", "--flavour=text", "--summary=json", shardWord(3, 7), "archive"}).output;
  std::smatch documents;
  ASSERT_TRUE(std::regex_search(share, documents, std::regex("\"documents\":([0-9]+),"))) << share;
  TerminalSession terminal(batch, {"-j1", "--force", "--flavour=text", shardWord(3, 7), "archive"},
                           folder.path(), {"TMPDIR=" + folder.file("tmp")});
  ASSERT_EQ(terminal.waitForExit(), 0) << terminal.screen();
  const std::string& screen = terminal.screen();
  std::regex counter("\\[([0-9]+)/([0-9]+)\\] ");
  std::size_t counters = 0;
  for (std::sregex_iterator found(screen.begin(), screen.end(), counter), end; found != end;
       ++found, ++counters) {
    EXPECT_EQ((*found)[2].str(), documents[1].str()) << screen;
  }
  EXPECT_GT(counters, 0u) << screen;
  EXPECT_TRUE(screen.ends_with(documents[1].str() + " documents of shard 3/7: " +
                               documents[1].str() + " converted, 0 skipped, 0 failed\n"))
      << screen;
}

TEST(BatchShard, TheSummaryCarriesTheTagAndTheFailures) {
  FixtureFolder folder;
  fs::create_directories(folder.file("tmp"));
  writeFile(folder.file("good.602"), letter);
  writeFile(folder.file("bad.602"), "@CT 9\r\n");
  // A tag with a byte that is no UTF-8 (0x9F, č in Kamenický) and a
  // Czech letter in UTF-8: the line stays JSON.
  ProcessResult result =
      runIn(folder, {"--flavour=text", "--summary=json", "--tag=chunk \"3\"\t\x9F\xC5\xA1",
                     "good.602", "bad.602", "missing.602"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output,
            "{\"tag\":\"chunk "
            "\\u00223\\u0022\\u0009\\ufffd\xC5\xA1\",\"shard\":\"1/1\",\"dry_run\":false,"
            "\"documents\":3,\"converted\":1,\"current\":0,\"failed\":2,\"to_convert\":0,"
            "\"not_done\":0,\"stopped\":null}\n");
  EXPECT_TRUE(result.errors.ends_with(
      "chunk \"3\"\\011\x9F\xC5\xA1: 3 documents: 1 converted, 0 skipped, 2 failed\n"))
      << result.errors;
  // --quiet keeps the line a script asked for, and only it.
  result = runIn(folder, {"-q", "--flavour=text", "--summary=json", "good.602"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(
      result.output.starts_with("{\"tag\":null,\"shard\":\"1/1\",\"dry_run\":false,"
                                "\"documents\":1,\"converted\":0,\"current\":1,"))
      << result.output;
  EXPECT_EQ(result.errors, "");
}

TEST(BatchShard, BadSharesAndSummariesAreUsageErrors) {
  struct Case {
    std::string word;
    std::string message;
  };
  const std::string shardError =
      "--shard takes K/N, whole numbers with 1 <= K <= N <= 1000000, not '";
  const std::vector<Case> cases = {
      {"--shard=0/3", shardError + "0/3'"},
      {"--shard=4/3", shardError + "4/3'"},
      {"--shard=3", shardError + "3'"},
      {"--shard=1/", shardError + "1/'"},
      {"--shard=/2", shardError + "/2'"},
      {"--shard=1/2/3", shardError + "1/2/3'"},
      {"--shard=-1/2", shardError + "-1/2'"},
      {"--shard= 1/2", shardError + " 1/2'"},
      {"--shard=1/1000001", shardError + "1/1000001'"},
      {"--shard=99999999999/99999999999", shardError + "99999999999/99999999999'"},
      {"--summary=xml", "unknown summary 'xml' (text, json)"},
  };
  FixtureFolder folder;
  fs::create_directories(folder.file("tmp"));
  for (const Case& row : cases) {
    SCOPED_TRACE(row.word);
    ProcessResult result = runIn(folder, {row.word, "missing.602"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.errors, "morvalik-batch: " + row.message +
                                 "\nTry 'morvalik-batch --help' for more information.\n");
  }
  EXPECT_EQ(runIn(folder, {"--shard=1000000/1000000", "-n", "missing.602"}).status, 0);
}

// The key is pinned: a re-run of a share under a later release must take
// the same documents, or an archive split across releases would lose some.
TEST(BatchShard, TheShareOfANameIsItsFnvHashModuloTheCount) {
  struct Case {
    std::string mirrorName;
    int count;
    int number;
  };
  const std::vector<Case> cases = {
      {"letters/a.602", 7, 4},
      {"letters/b.602", 7, 4},
      {"letters/a.602", 2, 1},
      {"letters/b.602", 2, 2},
      {"2019/05/letter-00001.602", 7, 1},
      {"", 2, 2},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.mirrorName + " " + std::to_string(row.count));
    FoundDocument found{"elsewhere/" + row.mirrorName, row.mirrorName};
    for (int number = 1; number <= row.count; ++number) {
      EXPECT_EQ(inShard(found, number, row.count), number == row.number) << number;
    }
    EXPECT_TRUE(inShard(found, 1, 1));
  }
}

}  // namespace
