// morvalik given a prepared table by its bare name: found among the tables
// the program comes with, unless the current folder has a file of that name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string morvalik = MORVALIK_PATH;
const std::string tables = std::string(BINARY_DIR) + "/tables";
const std::string letter = std::string(SOURCE_DIR) + "/examples/letter-cp852.602";

ProcessResult convertIn(const FixtureFolder& folder, const std::string& table,
                        const std::string& program = morvalik) {
  ProcessSetup setup;
  setup.workingFolder = folder.path();
  setup.inputPath = "/dev/null";
  return runProgram(program, {letter, "out.txt", table}, {}, setup);
}

TEST(PreparedTableName, ABareNameFindsTheProgramsTable) {
  FixtureFolder folder;
  ProcessResult result = convertIn(folder, "cp852-text.tab");
  EXPECT_EQ(result.status, 0) << result.errors;
  FixtureFolder reference;
  ASSERT_EQ(convertIn(reference, tables + "/cp852-text.tab").status, 0);
  EXPECT_EQ(readFile(folder.file("out.txt")), readFile(reference.file("out.txt")));
}

TEST(PreparedTableName, AnInstalledProgramFindsTheTablesOfItsShareFolder) {
  // PREFIX/bin/morvalik and PREFIX/share/morvalik/tables, as `make install`
  // lays them out under any PREFIX.
  FixtureFolder prefix;
  fs::create_directories(prefix.file("bin"));
  fs::create_directories(prefix.file("share/morvalik/tables"));
  fs::copy_file(morvalik, prefix.file("bin/morvalik"));
  fs::copy_file(tables + "/cp852-text.tab", prefix.file("share/morvalik/tables/cp852-text.tab"));
  FixtureFolder folder;
  ProcessResult result = convertIn(folder, "cp852-text.tab", prefix.file("bin/morvalik"));
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(readFile(folder.file("out.txt")).substr(0, 6), "Spolek");
  // Its help names that folder.
  ProcessResult help = runProgram(prefix.file("bin/morvalik"), {"--help"});
  std::string folderName = fs::canonical(prefix.path()).native() + "/share/morvalik/tables\r\n";
  EXPECT_TRUE(help.output.ends_with(folderName)) << help.output;
}

TEST(PreparedTableName, AFileOfTheCurrentFolderWinsAndAPathIsNeverLookedFor) {
  FixtureFolder folder;
  // The text table's entries but for one: the letter's "S" (entry 83, "83"
  // on line 84) written as "#".
  std::string own = readFile(tables + "/cp852-text.tab");
  std::size_t at = 0;
  for (int line = 0; line < 'S'; ++line) at = own.find('\n', at) + 1;
  ASSERT_EQ(own.substr(at, 2), "83");
  own.replace(at, 2, "35");
  writeFile(folder.file("cp852-text.tab"), own);
  EXPECT_EQ(convertIn(folder, "cp852-text.tab").status, 0);
  EXPECT_EQ(readFile(folder.file("out.txt")).substr(0, 6), "#polek");
  // A name with a folder is taken as it is, even where the prepared table
  // of its last part exists.
  fs::create_directory(folder.file("sub"));
  ProcessResult missing = convertIn(folder, "sub/cp852-latex.tab");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.errors.find("sub/cp852-latex.tab"), std::string::npos) << missing.errors;
}

}  // namespace
