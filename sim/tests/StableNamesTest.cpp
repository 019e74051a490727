// Host addresses in a report's text and fields by the names the boot gave
// them, and nothing else touched.
#include "BoardFile.h"
#include "Names.h"
#include "Session.h"
#include "StableNames.h"
#include "Guids.h"
#include "Protocol/SmmVariable.h"
#include "TraceText.h"
#include "firmware/SmmServices.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(StableNames, NameTheBootsAddressesAndLeaveTheRest) {
  dpdsim::Session Boot(dpdsim::ParseBoardText("", "/boards/stable.toml"));
  Boot.Run();
  ASSERT_TRUE(Boot.Record);
  const auto Names = emu::AddressNames::OfBoot(Boot.Platform());
  const uint64_t Record = reinterpret_cast<uint64_t>(Boot.Record->Policy);
  const std::string Named = *Names.Address(Record);
  ASSERT_TRUE(Named.starts_with("pool#")) << Named;
  const uint64_t Stack = reinterpret_cast<uint64_t>(&Named);
  struct Case {
    std::string Text;
    std::string Stable;
  };
  const Case Cases[] = {
      {"record at " + dpdsim::Hex(Record) + ", revision 3", "record at " + Named + ", revision 3"},
      {"(" + dpdsim::Hex(Record + 0x10) + ")", "(" + Named + "+0x10)"},
      {"base " + dpdsim::Hex(Boot.Images[0].Loaded->Base()), "base image#1"},
      // A port, a register value, and what the boot gave no name.
      {"port 0x1808 = 0x80000000", "port 0x1808 = 0x80000000"},
      {"on the stack at " + dpdsim::Hex(Stack), "on the stack at " + dpdsim::Hex(Stack)},
      // Too long for an address: left alone, never read as one.
      {"0x123456789ABCDEF012", "0x123456789ABCDEF012"},
      {"0x", "0x"},
  };
  for (const auto &Each : Cases) {
    EXPECT_EQ(dpdsim::StableText(Each.Text, Names), Each.Stable);
  }
  dpdsim::Json Report = {{"address", Record}, {"size", Record}, {"lines", {"at " + dpdsim::Hex(Record)}}};
  dpdsim::MakeStable(Report, Names);
  EXPECT_EQ(Report["address"], Named);
  EXPECT_EQ(Report["size"], Record);
  EXPECT_EQ(Report["lines"][0], "at " + Named);
}

TEST(StableNames, ThePlatformsSmmProtocolsByTheirNamesInTheTrace) {
  // The SMM variable protocol lies in SMRAM, whose address differs with
  // whatever the process mapped before it.
  dpdsim::Session Boot(dpdsim::ResolveBoard("late-smm-variable"));
  Boot.Run();
  const auto Interfaces = Boot.Platform().Firmware().Models().Smm()->Interfaces();
  const auto Variable = std::find_if(Interfaces.begin(), Interfaces.end(), [](const emu::SmmProtocolInterface &Each) {
    return Each.Owner == emu::OutsideImages && emu::SameGuid(Each.Protocol, SMM_VARIABLE_PROTOCOL_GUID);
  });
  ASSERT_NE(Variable, Interfaces.end());
  const std::string Trace = emu::StableTrace(Boot.Platform());
  EXPECT_EQ(Trace.find(emu::Hex(reinterpret_cast<uint64_t>(Variable->Interface))), std::string::npos) << Trace;
  EXPECT_NE(Trace.find(", out " + emu::DescribeGuid(SMM_VARIABLE_PROTOCOL_GUID) + "-smm-interface"), std::string::npos)
      << Trace;
}

}  // namespace
