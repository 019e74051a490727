// The reader against images that are not what they should be: each kind of
// damage is refused with a message naming it, files in a state firmware
// skips are left out, and no image, however cut or corrupted, makes the
// reader look outside it (the sanitizer build turns any such read into a
// failure).
#include "FvTestSupport.h"
#include "fv/VolumeBuilder.h"
#include "fv/VolumeReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fvtest {
namespace {

using ::testing::HasSubstr;

// 56 bytes of fixed fields, one 8-byte block map entry and the 8-byte zero entry that ends the
// map: 56 + 8 + 8 = 72. A shorter cut would damage the volume header itself.
constexpr size_t HeaderLength = 72;

// A named volume with a checksummed raw file, a driver and a freeform file
// of two sections, and some free space at the end.
std::vector<uint8_t> SampleImage(uint8_t ErasePolarity = 1) {
  // The only file here given the checksum attribute, so a flipped byte in its data must show up as
  // a wrong data checksum. The driver behind it carries the fixed value 0xAA instead, and the two
  // cases on file checksums depend on that difference.
  fv::FileInput Raw = fv::RawFile(FirstGuid, Pattern(37));
  Raw.Attributes = FFS_ATTRIB_CHECKSUM;
  fv::VolumeOptions Options;
  Options.Name = VolumeGuid;
  // The damage cases below count on 64: they change FvLength in steps of one block and expect the
  // size in a message.
  Options.BlockSize = 64;
  Options.ErasePolarity = ErasePolarity;
  return fv::BuildVolume({Raw, fv::DriverFile(SecondGuid, MinimalPeImage(0x90)),
                          fv::FreeformFile(ThirdGuid, {{EFI_SECTION_RAW, Pattern(5)}, {EFI_SECTION_RAW, Pattern(6)}})},
                         Options);
}

// Volume is built from Image, and members are initialised in the order they are declared, so Image
// has to stay first.
struct Sample {
  std::vector<uint8_t> Image = SampleImage();
  fv::FirmwareVolume Volume{Image};

  // Name must be a file the volume lists: Find gives null for one it does not, and the result is
  // used unchecked.
  size_t OffsetOf(const EFI_GUID &Name) const { return Volume.Find(Name)->Offset; }
};

// Changes a header field and, where asked, makes the checksum over it right
// again so that the damage under test is the only one.
template <typename T>
void Change(std::vector<uint8_t> &Image, size_t Offset, const std::function<void(T &)> &Edit) {
  // Edits a copy and stores it back without touching any checksum; resealing is left to the
  // callers. T cannot be deduced from a lambda passed as a std::function, so each call names the
  // record type.
  T Record = At<T>(Image, Offset);
  Edit(Record);
  Store(Image, Offset, Record);
}

// The edit comes first and the reseal last, since the checksum has to cover the changed fields.
// Cases that set a header length of 0xFFFE or 73 use Change directly instead, and expect the
// length to be refused before the checksum is looked at.
void ChangeVolume(std::vector<uint8_t> &Image, const std::function<void(EFI_FIRMWARE_VOLUME_HEADER &)> &Edit) {
  Change<EFI_FIRMWARE_VOLUME_HEADER>(Image, 0, Edit);
  ResealVolumeHeader(Image);
}

// Offset is that of the file header from the start of the image, as OffsetOf returns it.
void ChangeFile(std::vector<uint8_t> &Image, size_t Offset, const std::function<void(EFI_FFS_FILE_HEADER &)> &Edit) {
  Change<EFI_FFS_FILE_HEADER>(Image, Offset, Edit);
  ResealFileHeader(Image, Offset);
}

// A file's state written as the volume's erase polarity 1 stores it.
void SetState(std::vector<uint8_t> &Image, size_t Offset, uint8_t LogicalState) {
  // With polarity 1 an erased bit reads as 1, so a state bit that is set is stored as 0: logical
  // 0x07 becomes 0xF8. The file header checksum leaves the state byte out, so nothing is resealed.
  Image[Offset + offsetof(EFI_FFS_FILE_HEADER, State)] = static_cast<uint8_t>(~LogicalState);
}

// Damage edits the image in place and gets the undamaged sample beside it for looking up offsets.
// Reason is a part of the expected message, not the whole of it.
struct DamageCase {
  const char *Name;
  std::function<void(std::vector<uint8_t> &, const Sample &)> Damage;
  const char *Reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DamageCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const DamageCase &Case, std::ostream *Out) { *Out << Case.Name; }

class MalformedVolume : public ::testing::TestWithParam<DamageCase> {};

TEST_P(MalformedVolume, IsRefusedWithTheReason) {
  // Stays whole while the copy is damaged, because offsets cannot be looked up in an image the
  // reader refuses.
  const Sample Good;
  std::vector<uint8_t> Image = Good.Image;
  GetParam().Damage(Image, Good);
  try {
    // The constructor does all the parsing, so a refusal has to come from here. An exception of
    // another type is not caught below and fails the test.
    fv::FirmwareVolume Volume(std::move(Image));
    ADD_FAILURE() << "the damaged image was accepted";
  } catch (const fv::FormatError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

// The image begins with the volume, so the offset in the header is also an index into the image.
size_t ExtOffset(const std::vector<uint8_t> &Image) { return VolumeHeaderOf(Image).ExtHeaderOffset; }

// A section's Offset counts from the start of its file's data, so the file's own offset and header
// size are added to get an index into the image.
size_t SectionOffset(const Sample &Good, const EFI_GUID &File, size_t Index) {
  const fv::File *Entry = Good.Volume.Find(File);
  return Entry->Offset + Entry->HeaderSize + Entry->Sections[Index].Offset;
}

// Each case should break one rule only, so that its message can come from one check. Where a
// volume header byte is changed without resealing, the expected message also fixes the order of
// checks: index 41 lies in the signature, which must be refused before the checksum that is now
// wrong too. Index 44 lies in the attributes and 50 in the checksum itself, and both must end in
// the checksum message.
INSTANTIATE_TEST_SUITE_P(
    Damage, MalformedVolume,
    ::testing::Values(
        // The volume header.
        DamageCase{"TooShortForAHeader", [](auto &Image, auto &) { Image.resize(40); }, "shorter than a volume header"},
        DamageCase{"BadSignature", [](auto &Image, auto &) { Image[41] = 'X'; }, "is not \"_FVH\""},
        DamageCase{"BadRevision",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.Revision = 1; }); }, "revision 1"},
        DamageCase{"BadHeaderChecksum", [](auto &Image, auto &) { Image[50] ^= 0x01; }, "header checksum is wrong"},
        DamageCase{"AttributesChangedAfterSealing", [](auto &Image, auto &) { Image[44] ^= 0x10; },
                   "header checksum is wrong"},
        DamageCase{"HeaderLengthPastTheBuffer",
                   [](auto &Image, auto &) { Change<EFI_FIRMWARE_VOLUME_HEADER>(Image, 0, [](auto &H) { H.HeaderLength = 0xFFFE; }); },
                   "header length 65534 runs past the end"},
        DamageCase{"HeaderLengthWithoutRoomForTheMap",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.HeaderLength = 64; }); },
                   "leaves no room for a terminated block map"},
        DamageCase{"HeaderLengthOdd",
                   [](auto &Image, auto &) { Change<EFI_FIRMWARE_VOLUME_HEADER>(Image, 0, [](auto &H) { H.HeaderLength = 73; }); },
                   "16-bit words"},
        DamageCase{"FvLengthPastTheBuffer",
                   [](auto &Image, auto &) {
                     // Length and block map grow by the same 64 bytes, so they still agree and
                     // only the buffer is too short.
                     ChangeVolume(Image, [](auto &H) {
                       H.FvLength += 64;
                       H.BlockMap[0].NumBlocks += 1;
                     });
                   },
                   "runs past the end of the"},
        DamageCase{"FvLengthShorterThanTheHeader",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.FvLength = 64; }); },
                   "shorter than its header"},
        DamageCase{"BlockMapShortOfTheLength",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.BlockMap[0].NumBlocks -= 1; }); },
                   "the block map covers"},
        DamageCase{"BlockMapPastTheLength",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.BlockMap[0].NumBlocks += 1; }); },
                   "covers more than the volume length"},
        DamageCase{"BlockMapEntryOfNoBlocks",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.BlockMap[0].NumBlocks = 0; }); },
                   "has 0 blocks of 64 bytes"},
        DamageCase{"BlockMapWithoutItsZeroEntry",
                   [](auto &Image, auto &) {
                     // The blocks are split over two entries, Blocks - 1 and 1, which still add up
                     // to the volume length. Only the end of the map is missing.
                     const uint32_t Blocks = VolumeHeaderOf(Image).BlockMap[0].NumBlocks;
                     ChangeVolume(Image, [Blocks](auto &H) { H.BlockMap[0].NumBlocks = Blocks - 1; });
                     // The first entry sits at 56 and takes 8 bytes, so 64 is where the zero entry
                     // was. The header length of 72 leaves no room for another.
                     Store(Image, 64, EFI_FV_BLOCK_MAP{1, 64});
                     // Needed again because Store wrote into the header after ChangeVolume had
                     // sealed it.
                     ResealVolumeHeader(Image);
                   },
                   "no zero entry"},
        DamageCase{"UnknownFileSystem",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.FileSystemGuid.Data1 ^= 1; }); },
                   "neither FFS2 nor FFS3"},
        // The extended header.
        DamageCase{"ExtendedHeaderInsideTheVolumeHeader",
                   [](auto &Image, auto &) { ChangeVolume(Image, [](auto &H) { H.ExtHeaderOffset = 40; }); },
                   "inside the volume header"},
        DamageCase{"ExtendedHeaderPastTheVolume",
                   [](auto &Image, auto &) {
                     // The extended header takes 20 bytes, a 16-byte GUID and a 4-byte size, and
                     // only 8 are left here.
                     const uint16_t Offset = static_cast<uint16_t>(Image.size() - 8);
                     ChangeVolume(Image, [Offset](auto &H) { H.ExtHeaderOffset = Offset; });
                   },
                   "runs past the end of the volume"},
        DamageCase{"ExtendedHeaderSizeTooSmall",
                   [](auto &Image, auto &) {
                     // The extended header lies outside the bytes the volume header checksum
                     // covers, so a plain Change is enough.
                     Change<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Image, ExtOffset(Image), [](auto &E) { E.ExtHeaderSize = 4; });
                   },
                   "smaller than the header itself"},
        DamageCase{"ExtendedHeaderSizePastTheVolume",
                   [](auto &Image, auto &) {
                     Change<EFI_FIRMWARE_VOLUME_EXT_HEADER>(Image, ExtOffset(Image),
                                                            [](auto &E) { E.ExtHeaderSize = 0x7FFFFFFF; });
                   },
                   "runs past the end of the volume"},
        // File headers.
        DamageCase{"FileSizePastTheVolume",
                   [](auto &Image, auto &Good) {
                     // Size is a 24-bit little-endian number. 0x10 in its top byte claims at least
                     // 0x100000 bytes, far more than the sample holds.
                     ChangeFile(Image, Good.OffsetOf(FirstGuid), [](auto &F) { F.Size[2] = 0x10; });
                   },
                   "runs past the end of the volume"},
        DamageCase{"LastFileSizePastTheVolume",
                   [](auto &Image, auto &Good) {
                     // One byte more than is left, the smallest overrun there can be. For a file
                     // at 400 in a volume of 512 it would be 512 - 400 + 1 = 113.
                     const uint32_t Size = static_cast<uint32_t>(Image.size() - Good.OffsetOf(ThirdGuid) + 1);
                     ChangeFile(Image, Good.OffsetOf(ThirdGuid), [Size](auto &F) {
                       F.Size[0] = static_cast<UINT8>(Size);
                       F.Size[1] = static_cast<UINT8>(Size >> 8);
                     });
                   },
                   "bytes runs past the end of the volume (" },
        DamageCase{"FileSizeSmallerThanItsHeader",
                   [](auto &Image, auto &Good) {
                     ChangeFile(Image, Good.OffsetOf(FirstGuid), [](auto &F) { F.Size[0] = 10; F.Size[1] = 0; });
                   },
                   "smaller than its 24-byte header"},
        DamageCase{"BadFileHeaderChecksum",
                   [](auto &Image, auto &Good) { Image[Good.OffsetOf(SecondGuid) + 3] ^= 0x40; },
                   "header checksum is wrong"},
        DamageCase{"BadDataChecksum",
                   [](auto &Image, auto &Good) { Image[Good.OffsetOf(FirstGuid) + 24 + 5] ^= 0x01; },
                   "data checksum is wrong"},
        DamageCase{"FileChecksumNotTheFixedValue",
                   [](auto &Image, auto &Good) { Image[Good.OffsetOf(SecondGuid) + 17] = 0x55; },
                   "is not 0xAA"},
        DamageCase{"HeaderUnderConstruction",
                   [](auto &Image, auto &Good) { SetState(Image, Good.OffsetOf(SecondGuid), EFI_FILE_HEADER_CONSTRUCTION); },
                   "incomplete header"},
        DamageCase{"DataNotWritten",
                   [](auto &Image, auto &Good) {
                     // Gives 0x03: the header is complete but the data-valid bit 0x04 is missing.
                     SetState(Image, Good.OffsetOf(SecondGuid), EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID);
                   },
                   "incomplete data"},
        DamageCase{"HeaderMarkedInvalid",
                   [](auto &Image, auto &Good) {
                     // Gives 0x27: all three bits of a finished file are set, yet the
                     // header-invalid bit 0x20 must win.
                     SetState(Image, Good.OffsetOf(SecondGuid), 0x07 | EFI_FILE_HEADER_INVALID);
                   },
                   "header-invalid"},
        DamageCase{"FileTypeZero",
                   [](auto &Image, auto &Good) { ChangeFile(Image, Good.OffsetOf(SecondGuid), [](auto &F) { F.Type = 0; }); },
                   "file type 0x00"},
        DamageCase{"LargeFileInAnFfs2Volume",
                   [](auto &Image, auto &Good) {
                     ChangeFile(Image, Good.OffsetOf(SecondGuid), [](auto &F) { F.Attributes |= FFS_ATTRIB_LARGE_FILE; });
                   },
                   "only an FFS3 volume"},
        DamageCase{"DataOffTheAlignmentItAsksFor",
                   [](auto &Image, auto &Good) {
                     // The alignment is a code in bits 3 to 5, not a byte count: 0x28 >> 3 is 5,
                     // which stands for 4096.
                     ChangeFile(Image, Good.OffsetOf(SecondGuid), [](auto &F) { F.Attributes |= 0x28; });
                   },
                   "asks for its data aligned to 4096 bytes"},
        DamageCase{"TwoFilesOfOneName",
                   [](auto &Image, auto &Good) {
                     // The name is part of the file header, so ChangeFile has to reseal it or the
                     // checksum would be refused before the duplicate is seen.
                     ChangeFile(Image, Good.OffsetOf(ThirdGuid), [](auto &F) { F.Name = SecondGuid; });
                   },
                   "two files are named A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90"},
        // Sections.
        DamageCase{"SectionPastTheEndOfItsFile",
                   [](auto &Image, auto &Good) { Image[SectionOffset(Good, SecondGuid, 1) + 1] += 1; },
                   "runs past the end of the file"},
        DamageCase{"SectionSmallerThanItsHeader",
                   [](auto &Image, auto &Good) {
                     // Only the low byte of the 24-bit size is written below, so the first section
                     // has to be under 256 bytes for its size to become 2, less than the 4-byte
                     // header.
                     const size_t Offset = SectionOffset(Good, SecondGuid, 0);
                     Image[Offset] = 2;
                   },
                   "smaller than its header"},
        DamageCase{"SectionTypeZero",
                   [](auto &Image, auto &Good) { Image[SectionOffset(Good, ThirdGuid, 1) + 3] = 0; },
                   "section type 0x00"},
        DamageCase{"LargeSectionHeaderPastTheFile",
                   [](auto &Image, auto &Good) {
                     // The last section of the freeform file claims the large form
                     // with only its own 4-byte header and 2 of its bytes left.
                     const size_t Offset = SectionOffset(Good, ThirdGuid, 1);
                     // A size of 0xFFFFFF says that the real size follows in 32 more bits, which
                     // makes the header 8 bytes long.
                     Image[Offset] = Image[Offset + 1] = Image[Offset + 2] = 0xFF;
                     const size_t File = Good.OffsetOf(ThirdGuid);
                     // The first section takes 4 + 5 = 9 bytes and is padded to 12, so the second
                     // starts 24 + 12 = 36 bytes into the file. The new size is 36 + 6 = 42, down
                     // from 46, and both fit in the low byte, so the other two stay 0.
                     ChangeFile(Image, File, [Size = Offset + 6 - File](auto &F) { F.Size[0] = static_cast<UINT8>(Size); });
                   },
                   "large header runs past the end of the file"},
        // Free space.
        DamageCase{"DataInTheFreeSpace", [](auto &Image, auto &) { Image.back() = 0x00; }, "lies in the free space"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// LogicalState has a 1 for each state bit that is set, whatever the polarity; the test turns it
// into the stored form.
struct StateCase {
  const char *Name;
  uint8_t ErasePolarity;
  uint8_t LogicalState;
  bool Listed;
};

void PrintTo(const StateCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FileState : public ::testing::TestWithParam<StateCase> {};

TEST_P(FileState, DecidesWhetherTheFileIsListed) {
  auto Image = SampleImage(GetParam().ErasePolarity);
  // Looked up before the state changes, as a deleted file can no longer be found. Offset is a
  // plain number, so it outlives the temporary volume.
  const size_t Offset = fv::FirmwareVolume(Image).Find(SecondGuid)->Offset;
  const uint8_t State = GetParam().LogicalState;
  // SetState assumes polarity 1, so the byte is written here for both. A deleted file's 0x17 is
  // stored as 0xE8 under polarity 1 and as 0x17 under polarity 0.
  Image[Offset + offsetof(EFI_FFS_FILE_HEADER, State)] =
      GetParam().ErasePolarity != 0 ? static_cast<uint8_t>(~State) : State;
  // None of these states may make the reader throw: a file that is not listed is skipped, and the
  // volume as a whole is still accepted.
  const fv::FirmwareVolume Volume(Image);
  EXPECT_EQ(Volume.Find(SecondGuid) != nullptr, GetParam().Listed);
  // The files around it are read either way.
  EXPECT_NE(Volume.Find(FirstGuid), nullptr);
  // This file comes after the changed one, so finding it shows that the reader stepped over a
  // skipped file by the right length.
  EXPECT_NE(Volume.Find(ThirdGuid), nullptr);
}

// 0x08 marks a file for update and leaves it listed, while 0x10 deletes it. 0x13 has the deleted
// bit but not data-valid 0x04: it is skipped, whereas 0x03 without the deleted bit is refused in
// the DataNotWritten case.
INSTANTIATE_TEST_SUITE_P(
    States, FileState,
    ::testing::Values(StateCase{"ValidPolarity1", 1, 0x07, true}, StateCase{"ValidPolarity0", 0, 0x07, true},
                      StateCase{"MarkedForUpdatePolarity1", 1, 0x0F, true},
                      StateCase{"MarkedForUpdatePolarity0", 0, 0x0F, true},
                      StateCase{"DeletedPolarity1", 1, 0x17, false}, StateCase{"DeletedPolarity0", 0, 0x17, false},
                      StateCase{"DeletedBeforeItsDataWasWritten", 1, 0x13, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ReaderBounds, EveryPrefixOfAVolumeIsRefused) {
  const auto Image = SampleImage();
  // Stops one short of the full image, which is valid. The header keeps claiming the full length,
  // so even a cut that removes nothing but free space has to be refused.
  for (size_t Length = 0; Length < Image.size(); Length++) {
    std::vector<uint8_t> Prefix(Image.begin(), Image.begin() + static_cast<std::ptrdiff_t>(Length));
    EXPECT_THROW(fv::FirmwareVolume{std::move(Prefix)}, fv::FormatError) << "prefix of " << Length << " bytes";
  }
}

// Every prefix again, now with a header that claims exactly the prefix, so
// that the reader walks into whatever the cut left of the files.
TEST(ReaderBounds, AVolumeCutAnywhereIsRefusedOrReadUpToTheCutOnly) {
  const Sample Whole;
  // Counts the cuts that were accepted. Without it, a reader that refused everything would pass,
  // since refusals are swallowed below.
  size_t Parsed = 0;
  for (size_t Length = HeaderLength; Length <= Whole.Image.size(); Length++) {
    std::vector<uint8_t> Cut(Whole.Image.begin(), Whole.Image.begin() + static_cast<std::ptrdiff_t>(Length));
    Change<EFI_FIRMWARE_VOLUME_HEADER>(Cut, 0, [Length](auto &H) {
      H.FvLength = Length;
      // Blocks of one byte let the map cover any length exactly: a cut at 100 becomes 100 blocks
      // of 1 byte, where blocks of 64 could not add up to it. The zero entry behind it is left
      // alone.
      H.BlockMap[0] = {static_cast<UINT32>(Length), 1};
    });
    ResealVolumeHeader(Cut);
    try {
      const fv::FirmwareVolume Volume(std::move(Cut));
      Parsed++;
      for (const auto &File : Volume.Files()) {
        // Whatever the cut volume lists must exist under the same name in the whole one. The
        // assertion ends the test on null, before the pointer is used.
        const fv::File *Original = Whole.Volume.Find(File.Name);
        ASSERT_NE(Original, nullptr) << "cut at " << Length;
        // The form with both ends also compares the lengths, so data shortened by the cut fails
        // even if the bytes that remain are the same.
        EXPECT_TRUE(std::equal(File.Data.begin(), File.Data.end(), Original->Data.begin(), Original->Data.end()))
            << "cut at " << Length;
        // Header and data must both end at or before the cut.
        EXPECT_LE(File.Offset + File.HeaderSize + File.Data.size(), Length);
      }
    } catch (const fv::FormatError &) {
    }
  }
  // Cuts at the end of a file, and the uncut length, read back.
  EXPECT_GE(Parsed, 2u);
}

TEST(ReaderBounds, ACutThroughAFileNamesTheFile) {
  const Sample Whole;
  // 40 bytes keep the 24-byte file header whole and 16 bytes of what follows, so the reader can
  // still read the name and size it has to report.
  const size_t Length = Whole.OffsetOf(SecondGuid) + 40;
  std::vector<uint8_t> Cut(Whole.Image.begin(), Whole.Image.begin() + static_cast<std::ptrdiff_t>(Length));
  Change<EFI_FIRMWARE_VOLUME_HEADER>(Cut, 0, [Length](auto &H) {
    H.FvLength = Length;
    H.BlockMap[0] = {static_cast<UINT32>(Length), 1};
  });
  ResealVolumeHeader(Cut);
  try {
    fv::FirmwareVolume Volume(std::move(Cut));
    ADD_FAILURE() << "a file cut short was accepted";
  } catch (const fv::FormatError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("file A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90"));
    EXPECT_THAT(Error.what(), HasSubstr("runs past the end of the volume"));
  }
}

// Each byte flipped in three ways, with the volume header left as it is and
// resealed: the reader refuses or reads, and what it reads lies in the image.
TEST(ReaderBounds, AnyOneByteCorruptionIsRefusedOrReadInsideTheImage) {
  const auto Image = SampleImage();
  for (size_t Position = 0; Position < Image.size(); Position++) {
    // The lowest bit, the highest bit and all bits of the byte: small changes, large ones and
    // complete inversion.
    for (uint8_t Flip : {0x01, 0x80, 0xFF}) {
      // Without resealing, damage to the volume header can stop at its checksum. Resealed, the bad
      // field gets past it and puts the later checks to work.
      for (bool Reseal : {false, true}) {
        std::vector<uint8_t> Damaged = Image;
        Damaged[Position] ^= Flip;
        // Read after the flip, which may have hit the length itself: 72 flipped by 0xFF in its low
        // byte becomes 183.
        const size_t Claimed = VolumeHeaderOf(Damaged).HeaderLength;
        // The checksum runs over as many bytes as the header claims, so a claim beyond the buffer
        // must not be resealed; the test itself would then leave the image.
        if (Reseal && Claimed >= 56 && Claimed <= Damaged.size()) {
          ResealVolumeHeader(Damaged);
        }
        // Both pointers are taken before the move. Moving a vector hands over its buffer without
        // relocating it, so they still mark the bytes the reader works on, while Damaged can no
        // longer be asked for its size.
        const uint8_t *Begin = Damaged.data();
        const uint8_t *End = Begin + Damaged.size();
        try {
          const fv::FirmwareVolume Volume(std::move(Damaged));
          ASSERT_LE(Volume.Length(), Image.size());
          for (const auto &File : Volume.Files()) {
            // Compares addresses, not contents: the file data are views into the moved buffer, and
            // both their ends must lie in it.
            ASSERT_TRUE(File.Data.data() >= Begin && File.Data.data() + File.Data.size() <= End)
                << "byte " << Position << " flipped by " << int(Flip);
            for (const auto &Section : File.Sections) {
              // Held to the file's data, which is tighter than the image: a section reaching into
              // the next file fails as well.
              ASSERT_TRUE(Section.Data.data() >= File.Data.data() &&
                          Section.Data.data() + Section.Data.size() <= File.Data.data() + File.Data.size());
            }
          }
        } catch (const fv::FormatError &) {
        }
      }
    }
  }
}

}  // namespace
}  // namespace fvtest
