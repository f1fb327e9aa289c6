// TeX loaded once per run instead of once per document. Each worker gets a
// TeX server: the engine started as for one document, with the texfork
// library preloaded (texfork/texfork.cpp), from an unpacked copy of the
// engine's format kept in the user's cache. It loads the format, the class,
// the packages and the fonts once, and forks a child for each document when
// it opens the converted file; the child is the per-document run from there
// on, and leaves the same PDF and log in the document's folder.
//
// Where the cached format cannot be made or a server cannot be started, the
// run says so in one line and runs TeX once for each document, as before.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/data_files.h"
#include "batch/processes.h"

namespace fs = std::filesystem;

// $XDG_CACHE_HOME/morvalik when XDG_CACHE_HOME is an absolute name,
// otherwise $HOME/.cache/morvalik; empty without either.
fs::path cacheFolder();

// Makes the folder (and those above it) where missing, and checks that it is
// this user's alone: a folder, not a link, owned by the user, with no
// permission for anyone else. Empty when it is, otherwise why not.
std::string preparePrivateFolder(const fs::path& folder);

// What the cached format of an engine depends on: its version and its
// executable, its own format file, the TeX files and tables that come with
// the programs, and the programs' version. A change of any gives another
// key, and so another cached format.
struct PreloadKey {
  // The engine as run (pdflatex) and the executable it is (pdftex).
  fs::path engine;
  std::string versionText;
  fs::path systemFormat;
  fs::path texFolder;
  fs::path tablesFolder;
};

// The key as 16 hexadecimal digits.
std::string keyDigits(const PreloadKey& key);

// The format file of the engine, as TeX finds it (kpsewhich); empty when
// there is none.
fs::path systemFormatOf(const fs::path& engine);

// The cached format for the key in `folder`, unpacked from the system's
// format when it is not there yet (and the other formats of the same engine
// removed). Empty with `problem` set when it cannot be made.
fs::path cachedFormat(const fs::path& folder, const PreloadKey& key, std::string& problem);

// The preload library: beside the program in the build tree
// (texfork/texfork.so), or in the installed lib/morvalik folder.
fs::path findPreloadLibrary(const fs::path& programFolder);

// The servers of a run, started when a document first needs one, and at
// most `jobs` TeX runs at once on either way. Safe to use from every worker
// thread: with more workers than jobs, the others convert their next
// documents while TeX typesets.
class TexServers {
 public:
  // `setup` is borrowed for the object's life. With `enabled` false, every
  // document gets a TeX run of its own and nothing is said.
  TexServers(const BatchSetup& setup, bool enabled, int jobs);
  ~TexServers();
  TexServers(const TexServers&) = delete;
  TexServers& operator=(const TexServers&) = delete;

  // Typesets as `perDocument` would (TeX in its folder, reading `converted`
  // there), through a server where one works and was started by the same
  // command (program, words, settings), otherwise by running it.
  ChildResult typeset(const ChildRun& perDocument, std::string_view converted);

  // Ends the servers and removes their folders: once no worker typesets, and
  // before an interrupt ends the program.
  void close();

 private:
  class Server;
  ChildResult typesetInTurn(const ChildRun& perDocument, std::string_view converted);
  // Makes the cached format once; false when there is none to use.
  bool prepare(const ChildRun& perDocument);
  std::unique_ptr<Server> takeServer(const ChildRun& perDocument, std::string_view converted);
  void giveBack(std::unique_ptr<Server> server);
  // Says once why TeX is started for each document, and from now on does;
  // false, for the callers' returns.
  bool fallBack(std::string_view why);
  // Waits for one of the `jobs` turns; false when the run is interrupted.
  bool takeTurn();
  void giveTurn();

  const BatchSetup& setup_;
  std::mutex mutex_;
  std::condition_variable turnGiven_;
  int freeTurns_;
  bool enabled_;
  bool prepared_ = false;
  // The command the servers were started as: only a document typeset by
  // the same command can be a child of theirs.
  std::vector<std::string> command_;
  fs::path format_;
  fs::path library_;
  std::vector<std::unique_ptr<Server>> idle_;
};
