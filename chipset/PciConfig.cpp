#include "PciConfig.h"

#include "InterruptState.h"
#include "PortIo.h"

namespace {

// One configuration cycle: the address port is shared by every agent on this
// processor, so it is taken with interrupts held off and handed back as found.
struct PCI_CONFIG_CYCLE {
  BOOLEAN InterruptState;
  UINT32 PreviousAddress;
};

PCI_CONFIG_CYCLE BeginConfigCycle(UINTN Address) {
  PCI_CONFIG_CYCLE Cycle;
  Cycle.InterruptState = SuspendInterrupts();
  Cycle.PreviousAddress = PortRead32(PCI_CONFIG_ADDRESS_PORT);
  PortWrite32(PCI_CONFIG_ADDRESS_PORT,
              PCI_CONFIG_ENABLE | (UINT32)((Address >> 4) & 0x00FFFF00) | (UINT32)(Address & 0xFC));
  return Cycle;
}

VOID EndConfigCycle(CONST PCI_CONFIG_CYCLE &Cycle) {
  PortWrite32(PCI_CONFIG_ADDRESS_PORT, Cycle.PreviousAddress);
  ResumeInterrupts(Cycle.InterruptState);
}

}  // namespace

extern "C" {

UINT8 PciConfigRead8(IN UINTN Address) {
  PCI_CONFIG_CYCLE Cycle = BeginConfigCycle(Address);
  UINT8 Value = PortRead8(PCI_CONFIG_DATA_PORT + (Address & 3));
  EndConfigCycle(Cycle);
  return Value;
}

UINT8 PciConfigOr8(IN UINTN Address, IN UINT8 Mask) {
  PCI_CONFIG_CYCLE Cycle = BeginConfigCycle(Address);
  UINT8 Value = PortOr8(PCI_CONFIG_DATA_PORT + (Address & 3), Mask);
  EndConfigCycle(Cycle);
  return Value;
}

UINT16 PciConfigRead16(IN UINTN Address) {
  PCI_CONFIG_CYCLE Cycle = BeginConfigCycle(Address);
  UINT16 Value = PortRead16(PCI_CONFIG_DATA_PORT + (Address & 2));
  EndConfigCycle(Cycle);
  return Value;
}

UINT16 PciConfigWrite16(IN UINTN Address, IN UINT16 Value) {
  PCI_CONFIG_CYCLE Cycle = BeginConfigCycle(Address);
  UINT16 Written = PortWrite16(PCI_CONFIG_DATA_PORT + (Address & 2), Value);
  EndConfigCycle(Cycle);
  return Written;
}

}  // extern "C"
