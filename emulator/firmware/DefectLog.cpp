#include "firmware/DefectLog.h"

namespace emu {

void DefectLog::Record(std::string What) {
  if (const ServiceCall *Call = Current_()) {
    Defects_.push_back({Call->Id, Call->Caller, std::move(What)});
    return;
  }
  Defects_.push_back({Service::Count, OutsideImages, std::move(What)});
}

void DefectLog::Record(ImageNumber Image, std::string What) {
  Defects_.push_back({Service::Count, Image, std::move(What)});
}

void DefectLog::RecordOnce(Service Id, ImageNumber Image, std::string What) {
  if (Recorded_.insert(std::to_string(Image) + '|' + std::string(NameOf(Id)) + '|' + What).second) {
    Defects_.push_back({Id, Image, std::move(What)});
  }
}

}  // namespace emu
