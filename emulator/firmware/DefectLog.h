// The defects a boot records: each broken rule, charged to the service call
// under way when it was found (or to an image, or the platform), and the
// rules recorded once per boot however often they are broken.
#pragma once

#include "firmware/Findings.h"

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace emu {

class DefectLog {
 public:
  // Current gives the innermost service call under way; NULL outside one.
  explicit DefectLog(std::function<const ServiceCall *()> Current) : Current_(std::move(Current)) {}

  // Charged to the call under way, or to the platform outside one.
  void Record(std::string What);
  void Record(ImageNumber Image, std::string What);
  void Record(Defect Found) { Defects_.push_back(std::move(Found)); }
  // Once per boot for each image, service and text.
  void RecordOnce(Service Id, ImageNumber Image, std::string What);
  const ServiceCall *CurrentCall() const { return Current_(); }
  const std::vector<Defect> &Defects() const { return Defects_; }

 private:
  std::function<const ServiceCall *()> Current_;
  std::vector<Defect> Defects_;
  std::unordered_set<std::string> Recorded_;
};

}  // namespace emu
