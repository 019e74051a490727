// The shared boot-script record, its table and its SMM copy.
#include "summary/SummaryItems.h"

#include "BootScriptBuilder.h"
#include "Guid/BootScriptTable.h"
#include "Guids.h"
#include "Names.h"
#include "summary/S3Summary.h"
#include "summary/SummaryParts.h"

#include <cstring>

namespace dpdsim {

// The shared record, its table and what the lock made of it.
Json BootScriptSummary(Session &Boot) {
  Json Item;
  auto &Fw = Boot.Platform().Firmware();
  Json Text = Json::array();
  // Pcd is null when the board has no PCD protocol. Both addresses then become 0, and a token
  // without a value gives 0 too, so further down 0 means that there is nothing to look at, never a
  // real address.
  const auto *Pcd = Fw.Models().Pcd();
  const uint64_t RecordAddress =
      Pcd == nullptr ? 0 : Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_STATE_TOKEN).value_or(0);
  const uint64_t SmmAddress =
      Pcd == nullptr ? 0 : Pcd->Value(BOOT_SCRIPT_TOKEN_SPACE_GUID, BOOT_SCRIPT_SMM_STATE_TOKEN).value_or(0);
  Item["pcd"] = Pcd != nullptr;
  Json S3 = S3Resume(Boot);
  // The sentence is pushed before it is erased from S3. The erase leaves s3_resume with data
  // alone, and the sentence is reported once, as the first line of the text.
  Text.push_back(S3["line"]);
  S3.erase("line");
  Item["s3_resume"] = S3;
  // All three keys start as null so that they are present on every path, also when no record,
  // table or copy is found. A reader of the result can test for null instead of for a missing key.
  Item["record"] = nullptr;
  Item["smm_copy"] = nullptr;
  Item["table"] = nullptr;
  auto Fields = [](const BOOT_SCRIPT_TABLE_STATE &State) {
    return Json{{"script_base", State.ScriptBase},
                {"script_length", State.ScriptLength},
                {"script_pages", State.ScriptPages},
                {"locked", State.Locked},
                {"smm_owned", State.SmmOwned}};
  };
  // The order of these tests matters. A null Pcd also leaves RecordAddress at 0, so it has to be
  // caught first to get its own explanation, and the address must pass ToolMayRead before the last
  // branch copies from it, because a token can hold any number.
  if (Pcd == nullptr) {
    Text.push_back("no record: the board has no PCD protocol, so no image could find a shared one, and the driver "
                   "keeps none");
  } else if (RecordAddress == 0) {
    Text.push_back("no record: token 0x30000 is still 0 (no image created the record)");
  } else if (!Fw.ToolMayRead(RecordAddress, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    Text.push_back("token 0x30000 names " + Hex(RecordAddress) + ", which holds no memory the platform knows: no "
                   "record to read");
  } else {
    BOOT_SCRIPT_TABLE_STATE State;  // wherever it lies, aligned or not
    std::memcpy(&State, reinterpret_cast<const void *>(RecordAddress), sizeof(State));
    // Page can be null although the address was readable, so each use of it below has a fallback
    // wording.
    const emu::Allocation *Page = Fw.Memory().Find(RecordAddress);
    const std::string Creator = Page != nullptr ? ImageName(Boot, Page->Owner) : "nobody the platform knows";
    Json Record = Fields(State);
    Record["address"] = RecordAddress;
    Record["created_by"] = Page != nullptr && Page->Owner == emu::OutsideImages ? "an earlier image" : Creator;
    Record["memory_type"] = Page != nullptr ? MemoryTypeName(Page->Type) : "unknown";
    Item["record"] = Record;
    Text.push_back("record at " + Hex(RecordAddress) + " (token 0x30000, " +
                   (Page != nullptr ? MemoryTypeName(Page->Type) : std::string("memory of no allocation")) +
                   "), created by " + Record["created_by"].get<std::string>() +
                   (State.Locked != 0 ? "; Locked set by a DXE SMM ready-to-lock notification"
                                      : "; Locked still 0: no lock has taken it"));
    // The table is looked at only if the record points at the very table the session holds, and if
    // the board's table length plus the three terminator bytes can be read. A ScriptBase that is
    // neither this table nor 0 takes neither branch: the table key stays null and no line is
    // added.
    if (Boot.BootScriptTable != nullptr && State.ScriptBase == reinterpret_cast<uint64_t>(Boot.BootScriptTable) &&
        Fw.IsReadable(State.ScriptBase, uint64_t{Boot.Board().BootScript.TableLength} + 3)) {
      const uint8_t *Table = Boot.BootScriptTable;
      const uint32_t Filled = Boot.Board().BootScript.TableLength;
      // The terminator takes three bytes, so 4093 bytes on one page still have room (4093 + 3 =
      // 4096) and 4094 do not. The sums are done in 64 bits because a ScriptLength close to the
      // 32-bit limit would otherwise wrap to a small number and seem to fit.
      const bool Room = uint64_t{State.ScriptLength} + 3 <= uint64_t{State.ScriptPages} * 4096;
      // The bytes are indexed by Filled, not by ScriptLength: only Filled + 3 bytes were checked
      // as readable, while ScriptLength comes from the record and may be larger. The two must be
      // equal for the table to count as closed.
      const bool Closed = Room && State.ScriptLength == Filled && Table[Filled] == 0xFF && Table[Filled + 1] == 0x00 &&
                          Table[Filled + 2] == 0x03;
      // The length field is reported as it was found and plays no part in Closed.
      uint32_t LengthField;
      std::memcpy(&LengthField, Table + BOOT_SCRIPT_TABLE_LENGTH_OFFSET, 4);
      Item["table"] = {{"address", State.ScriptBase},
                       {"length", State.ScriptLength},
                       {"pages", State.ScriptPages},
                       {"closed", Closed},
                       {"length_field", LengthField}};
      // Closed implies Room, so the missing room is only asked about once the table is known not
      // to be closed. That separates a table that could not take the terminator from one that
      // could but has none.
      Text.push_back("table: " + Thousands(State.ScriptLength) + " bytes on " + std::to_string(State.ScriptPages) +
                     " page(s) at " + Hex(State.ScriptBase) + ": " +
                     (Closed ? "closed, terminator FF 00 03 after the contents, length field " + Hex(LengthField)
                             : !Room ? std::string("no room for the terminator within its pages: the driver left it as it was")
                                     : std::string("not closed")));
    } else if (State.ScriptBase == 0) {
      Text.push_back("no table: no image put one into the record (ScriptBase 0)");
    }
  }
  // The copy as SMM keeps it, its SMM configuration table; token 0x30001
  // when there is none.
  const auto *Published = emu::BootScriptBuilder(Boot.Platform()).SmmCopy();
  // The published copy takes precedence over the token. When there is neither, CopyAddress is 0,
  // both branches below are passed over and smm_copy stays null without a line.
  const uint64_t CopyAddress = Published != nullptr ? reinterpret_cast<uint64_t>(Published) : SmmAddress;
  if (CopyAddress != 0 && !Fw.ToolMayRead(CopyAddress, sizeof(BOOT_SCRIPT_TABLE_STATE))) {
    Text.push_back("token 0x30001 names " + Hex(SmmAddress) + ", which holds no memory the platform knows: no SMM "
                   "copy to read");
  } else if (CopyAddress != 0) {
    BOOT_SCRIPT_TABLE_STATE Copy;
    std::memcpy(&Copy, reinterpret_cast<const void *>(CopyAddress), sizeof(Copy));
    Json Smm = Fields(Copy);
    Smm["address"] = CopyAddress;
    // Block may be null; made_by is then null and the text leaves out the maker.
    const emu::Allocation *Block = Fw.Memory().Containing(CopyAddress);
    Smm["made_by"] = Block != nullptr ? Json(ImageName(Boot, Block->Owner)) : Json(nullptr);
    // The token's own value is kept beside the address, so that a token naming something other
    // than the copy also shows in the data.
    Smm["token"] = SmmAddress;
    Item["smm_copy"] = Smm;
    Text.push_back("SMM copy at " + Hex(CopyAddress) +
                   (Published != nullptr ? " (its SMM configuration table, SMRAM)" : " (token 0x30001, SMRAM)") +
                   (Block != nullptr ? ", made by " + ImageName(Boot, Block->Owner) : std::string()) + ": " +
                   (Copy.SmmOwned != 0 ? "the SMM load's current record since SMM ready-to-lock"
                                       : "waiting for SMM ready-to-lock"));
    // Without a published copy CopyAddress is SmmAddress itself, so the two can differ only when
    // there is one. A token of 0 counts as different too, but is printed without the remark about
    // unknown memory.
    if (Published != nullptr && SmmAddress != CopyAddress) {
      Text.push_back("token 0x30001 names " + Hex(SmmAddress) +
                     (SmmAddress != 0 && !Fw.IsReadable(SmmAddress, 1) ? ", which holds no memory the platform knows"
                                                                        : "") +
                     ", not the copy: SMM keeps its own, and its set-up answered EFI_WARN_STALE_DATA");
    }
  }
  // Text is copied into the item here, so a line pushed after this point would not be reported.
  Item["lines"] = Text;
  return Item;
}

}  // namespace dpdsim
