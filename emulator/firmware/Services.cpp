#include "firmware/Services.h"

namespace emu {
namespace {

template <typename... Names>
constexpr ServiceInfo MakeInfo(std::string_view Name, Names... Arguments) {
  static_assert(sizeof...(Names) <= MaxServiceArguments);
  return ServiceInfo{Name, {std::string_view(Arguments)...}, sizeof...(Names)};
}

constexpr ServiceInfo Catalogue[] = {
#define EMU_SERVICE_INFO(Name, ...) MakeInfo(#Name, ##__VA_ARGS__),
    EMU_SERVICES(EMU_SERVICE_INFO)
#undef EMU_SERVICE_INFO
};

static_assert(std::size(Catalogue) == ServiceCount);

}  // namespace

const ServiceInfo &InfoOf(Service Id) { return Catalogue[static_cast<size_t>(Id)]; }

bool IsSmmService(Service Id) {
  return Id >= Service::InSmm && Id <= Service::SmiHandlerUnRegister;
}

bool IsBootTimeService(Service Id) {
  const bool BootService = Id <= Service::CreateEventEx;
  const bool Volume = Id >= Service::FvReadFile && Id <= Service::FvSetInfo;
  const bool Pcd = Id >= Service::PcdSetSku && Id <= Service::PcdGetNextTokenSpace;
  const bool SmmAccess = Id >= Service::SmmAccessOpen && Id <= Service::SmmAccessGetCapabilities;
  return BootService || Volume || Pcd || SmmAccess || Id == Service::InSmm || Id == Service::GetSmstLocation;
}

std::string Ordinal(uint64_t Number) {
  const char *Suffix = (Number % 100 >= 11 && Number % 100 <= 13) ? "th"
                       : Number % 10 == 1                         ? "st"
                       : Number % 10 == 2                         ? "nd"
                       : Number % 10 == 3                         ? "rd"
                                                                  : "th";
  return std::to_string(Number) + Suffix;
}

std::string_view NameOf(Service Id) { return Id == Service::Count ? "(outside a call)" : InfoOf(Id).Name; }

}  // namespace emu
