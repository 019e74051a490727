// Work in a child process of its own, so that a boot that crashes, trips a
// sanitizer or never ends is reported by the parent rather than ending it.
// dpd-sim runs its one boot so, dpd-sweep each of its boots.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace dpdsim {

// How a child ended.
struct ChildEnd {
  bool Finished = false;  // it exited on its own, with no sanitizer report
  int ExitStatus = 0;     // its exit status, when it finished
  // When it did not finish: "crashed: Segmentation fault: <the line of its
  // standard error that says why>", or "hung: no end within N s".
  std::string Stopped;
  std::string Errors;  // its standard error
  // The file-size limit stopped it (SIGXFSZ): what it wrote, its scratch
  // files among them, could not be written whole. No fault of the boot's.
  bool FileSizeLimit = false;
  // It stopped while the tool judged what the boot left (MarkJudging): the
  // fault is the tool's, not the driver's, and Stopped begins "judge crashed: ".
  bool Judging = false;
};

// In a child of RunIsolated: the tool judges the boot from here on (true)
// or no longer (false), so that a crash meanwhile is told apart from the
// driver's. Outside a child it does nothing.
void MarkJudging(bool Judging);

// Runs Work(0) .. Work(Count - 1), Parallel at a time, each in a child that
// Seconds of wall-clock time end. Each child has a scratch folder of its own
// (the Folder given to Work and Done), its standard output goes to Folder /
// "stdout" and its standard error to Folder / "stderr", and it exits with
// what Work returns. Done is called in the parent as each child ends, in any
// order; the folder is removed after it.
void RunIsolated(size_t Count, const std::function<int(size_t Index, const std::filesystem::path &Folder)> &Work,
                 unsigned Parallel, unsigned Seconds,
                 const std::function<void(size_t Index, const ChildEnd &End, const std::filesystem::path &Folder)> &Done);

// The text of a file, empty when it cannot be read.
std::string ReadText(const std::filesystem::path &Path);

}  // namespace dpdsim
