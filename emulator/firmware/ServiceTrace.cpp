#include "firmware/ServiceTrace.h"

#include "Guids.h"
#include "Timeline.h"

#include <algorithm>

namespace emu {

ServiceTrace::ServiceTrace() {
  Calls_.reserve(128);  // a whole boot's calls, without regrowing
}

size_t ServiceTrace::Begin(const ServiceCall &Call) {
  Calls_.push_back(Call);
  Calls_.back().Stamp = NextStamp();
  Calls_.back().Time = Now();
  if (Clock_ != nullptr) {
    Clock_->Advance(Clock_->Config().ServiceCallCost);
  }
  return Calls_.size() - 1;
}

std::vector<ServiceCall> ServiceTrace::Of(Service Id) const {
  std::vector<ServiceCall> Found;
  std::copy_if(Calls_.begin(), Calls_.end(), std::back_inserter(Found),
               [Id](const ServiceCall &Call) { return Call.Id == Id; });
  return Found;
}

size_t ServiceTrace::Count(Service Id) const {
  return std::count_if(Calls_.begin(), Calls_.end(), [Id](const ServiceCall &Call) { return Call.Id == Id; });
}

std::vector<Service> ServiceTrace::Sequence() const {
  std::vector<Service> Ids;
  for (const auto &Call : Calls_) {
    Ids.push_back(Call.Id);
  }
  return Ids;
}

std::string ServiceTrace::Format(const ServiceCall &Call) const {
  const ServiceInfo &Info = InfoOf(Call.Id);
  std::string Line(size_t{Call.Depth} * 2, ' ');
  Line += Info.Name;
  Line += '(';
  for (size_t Index = 0; Index < Info.ArgumentCount; Index++) {
    if (Index != 0) {
      Line += ", ";
    }
    Line += Info.Arguments[Index];
    Line += '=';
    const bool IsGuid = Info.Arguments[Index] == "Protocol" || Info.Arguments[Index] == "Guid" ||
                        Info.Arguments[Index] == "EventGroup" || Info.Arguments[Index] == "NameGuid";
    if (IsGuid && Call.Guid && Call.Arguments[Index] != 0) {
      Line += DescribeGuid(*Call.Guid);
    } else {
      Line += Hex(Call.Arguments[Index]);
    }
  }
  Line += ") -> ";
  Line += StatusName(Call.Status);
  if (Call.Injected) {
    Line += " (injected)";
  }
  if (Call.Output) {
    Line += ", out " + Hex(*Call.Output);
  }
  return Line;
}

}  // namespace emu
