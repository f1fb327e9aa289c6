// TeX loaded once per run instead of once per document. Each worker gets a
// TeX server: the engine started as for one document, with the texfork
// library preloaded (texfork/texfork.cpp), from an unpacked copy of the
// engine's format kept in the user's cache. It loads the format, the class,
// the packages and the fonts once, and forks a child for each document when
// it opens the converted file; the child is the per-document run from there
// on, and leaves the same PDF and log in the document's folder. With more
// than one job the first server only loads TeX, and each worker's server is
// a clone of it (texfork's "clone" request): TeX is loaded once in the run,
// and the servers share its memory.
//
// Where the cached format cannot be made or a server cannot be started, the
// run says so in one line and runs TeX once for each document, as before.
#pragma once

#include <sys/types.h>

#include <chrono>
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
// otherwise $HOME/.cache/morvalik; empty without either. The formats lie in
// a folder of each machine's (host.h's machineName) below it.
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

// The format file of the engine, as TeX finds it (kpsewhich, ended at the
// time limit); empty when there is none.
fs::path systemFormatOf(const fs::path& engine, std::chrono::seconds timeLimit);

// The cached format for the key in `folder`, a private folder of this
// machine's: unpacked from the system's format when it is not there yet, or
// is not fit for use (a link, empty, or a file that others may write). The
// temporary copies that gone runs left there are removed first. Empty with
// `problem` set when it cannot be made.
fs::path cachedFormat(const fs::path& folder, const PreloadKey& key, std::chrono::seconds timeLimit,
                      std::string& problem);

// Unpacks the system's format for the key into `folder` (gzip, ended at the
// time limit), in place of any cached one, and removes the other formats of
// the same engine. The unpacking goes into a temporary copy named after
// this run (host.h's runnerTag and the process number), renamed into place
// when complete. Empty with `problem` set when it cannot be made.
fs::path unpackFormat(const fs::path& folder, const PreloadKey& key, std::chrono::seconds timeLimit,
                      std::string& problem);

// The preload library: beside the program in the build tree
// (texfork/texfork.so), or in the installed lib/morvalik folder.
fs::path findPreloadLibrary(const fs::path& programFolder);

// The servers of a run, started when a document first needs one, and at
// most `jobs` TeX runs at once on either way. With more than one job, one
// server loads TeX and every server that typesets is a clone of it (forked
// from it, its pages shared until written): TeX is loaded once in the run,
// however many jobs; MORVALIK_TEX_CLONE=0 starts each from the format. Safe to use from every
// worker thread: with more workers than jobs, the others convert their next documents while TeX
// typesets.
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
  // before an interrupt ends the program. A server is killed when the thread
  // that started it ends: the workers' threads live until this is done.
  void close();

 private:
  class Server;
  ChildResult typesetInTurn(const ChildRun& perDocument, std::string_view converted);
  std::chrono::seconds timeLimit() const;
  // Makes the cached format once; false when there is none to use, or the
  // document's command is not the servers'.
  bool prepare(const ChildRun& perDocument);
  // The library and the cached format; empty, or why there are none.
  std::string makeFormat(const ChildRun& perDocument);
  // Unpacks the format again, once, for a server of the given generation
  // that failed to load it; true when a new server may be tried (also when
  // another worker made it again meanwhile).
  bool rebuildFormat(int generation);
  std::unique_ptr<Server> takeServer(const ChildRun& perDocument, std::string_view converted);
  // A server started from the format; nothing, after the fall-back, when it
  // cannot start.
  std::unique_ptr<Server> startServer(const ChildRun& perDocument, std::string_view converted);
  // A clone of the first server, which is started (and its format made
  // again, once, when it cannot load it) when there is none; nothing, after
  // the fall-back, when none can be made.
  std::unique_ptr<Server> cloneServer(const ChildRun& perDocument, std::string_view converted);
  void giveBack(std::unique_ptr<Server> server);
  // Says once why TeX is started for each document, and from now on does;
  // false, for the callers' returns. Takes mutex_.
  bool fallBack(std::string_view why);
  // Waits for one of the `jobs` turns; false when the run is interrupted.
  bool takeTurn();
  void giveTurn();

  const BatchSetup& setup_;
  // Whether the servers are clones of the first (more than one job, and
  // MORVALIK_TEX_CLONE is not 0).
  const bool clones_;
  // Guards the turns, the idle servers and enabled_; held for no work.
  std::mutex mutex_;
  std::condition_variable turnGiven_;
  int freeTurns_;
  bool enabled_;
  // Guards first_: the first server is used by one worker at a time, and
  // one waits for its load while another starts it. Taken before
  // preparing_ and mutex_.
  std::mutex cloning_;
  // With cloning: the server that loaded TeX, which only clones; it ends
  // after the clones (idle_ is destroyed first).
  std::unique_ptr<Server> first_;
  std::vector<std::unique_ptr<Server>> idle_;
  // Guards what follows, which the first document that needs a server makes
  // (running the engine, kpsewhich and gzip): taken before mutex_, never
  // while it is held.
  std::mutex preparing_;
  bool prepared_ = false;
  // The command the servers were started as: only a document typeset by
  // the same command can be a child of theirs.
  std::vector<std::string> command_;
  PreloadKey key_;
  fs::path format_;
  // How many times the format was made again after a server failed on it.
  int formatGeneration_ = 0;
  fs::path library_;
};
