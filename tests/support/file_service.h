// The test collector's file service: it answers the agent's keyword-file and
// instrumentation-profile requests on the control connection from a table of
// texts, as a collector does, and can answer the next requests of a name with
// faults instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_collector.h"

namespace qxtest {

enum class FileFault {
  FailureLine,       // "file not present" line
  Silence,           // no answer at all
  SplitWrites,       // header and text in three writes with pauses between
  ForeignFirst,      // first the file of a longer keyword that begins with the asked one
  ShortThenClose,    // the header and half the text, then the connection is closed
  NextCommandBehind, // the next command in the same write as the text
  WrongSize,         // the header announces one byte more than the text, then silence
  NoLineEnd,         // the header without its line end, then silence
};

class FileService {
 public:
  // Installs itself as the collector's line responder; the collector must not outlive it in use.
  explicit FileService(TestCollector& collector);

  // A keyword file: its header announces the text's size and `lmd`.
  void serveFile(const std::string& keyword, std::string text, long long lmd = 1);
  // An instrumentation profile, by the name the request gives.
  void serveProfile(const std::string& name, std::string text);
  // The next requests of a keyword or profile name get these answers in turn, then the file again.
  void addFaults(const std::string& name, std::vector<FileFault> faults);
  // The line NextCommandBehind puts behind the text (newline included).
  void setNextCommand(std::string line);

  // Request lines received, in order.
  std::vector<std::string> requests() const;
  std::size_t requestCount(const std::string& name) const;

  // The keyword value that names a served file: "name%3Bsize%3D<n>%3Blmd%3D<t>".
  std::string valueFor(const std::string& keyword, const std::string& fileName = "f.txt") const;
  // The start-command fields of a profile set: numInstrProfile, then name, size and lmd of each.
  std::string profileFields(const std::vector<std::string>& names, long long lmd = 1) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qxtest
