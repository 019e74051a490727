// The pointer registry converts each address it holds when the operating
// system maps the runtime memory: only an image loaded as runtime code may
// hand it one. An image of any other code type (boot-services or loader
// code) is gone by then, and the registry would write into memory the
// operating system owns.
#include "Rules.h"

namespace judge::rules {

void JudgeRegistry(const Context &Boot) {
  Boot.ImageCalls(0, Boot.Calls.size(), [&](const emu::ServiceCall &Call) {
    if (Call.Id != emu::Service::AddPointer) {
      return;
    }
    const EFI_MEMORY_TYPE CodeType = Boot.Platform.Image(Call.Caller).Protocol().ImageCodeType;
    if (CodeType != EfiRuntimeServicesCode) {
      Boot.Break(Rule::Registry, Boot.Platform.Describe(Call.Caller) + ", loaded as code of memory type " +
                                     std::to_string(CodeType) + ", handed " + Hex(Call.Arguments[0]) +
                                     " to the pointer registry, which only a runtime image may");
    }
  });
}

}  // namespace judge::rules
