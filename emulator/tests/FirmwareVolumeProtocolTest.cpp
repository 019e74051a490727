// The firmware-volume protocol the emulated platform publishes over a volume
// image: ReadFile in each of its buffer modes, the faults a test can make it
// answer, what it refuses, and the services it does not offer.
#include "BootFixture.h"
#include "Guids.h"
#include "Protocol/DevicePath.h"
#include "Protocol/FirmwareVolume2.h"
#include "fv/VolumeBuilder.h"
#include "fv/VolumeReader.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>

// ReadFile called from code of its own, which a test registers as an
// image's, so that the call is charged to that image as the driver's own
// call would be. No tail call: the return address must lie in this section.
extern "C" const char __start_dpd_fv_caller[];
// For a section whose name is a valid C identifier the linker defines a start and a stop symbol,
// so these two bound the code placed in dpd_fv_caller, and stop minus start is its size in bytes.
extern "C" const char __stop_dpd_fv_caller[];

// The section name here must match the one in the two symbols above. noinline matters as much as
// the tail call rule: inlined into a test, the call would return to the test's own code, outside
// the registered range.
__attribute__((section("dpd_fv_caller"), noinline, disable_tail_calls)) EFI_STATUS
ReadFileAsAnImage(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, const EFI_GUID *Name, VOID **Buffer, UINTN *Size,
                  EFI_FV_FILETYPE *Type, EFI_FV_FILE_ATTRIBUTES *Attributes, UINT32 *Authentication) {
  return Fv->ReadFile(Fv, Name, Buffer, Size, Type, Attributes, Authentication);
}

namespace dpdtest {
namespace {

using emu::Service;
using ::testing::HasSubstr;

constexpr EFI_GUID TableFile = {0x7AB1E000, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr EFI_GUID BlobFile = {0xB10B0000, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
constexpr EFI_GUID DriverFile = {0xD1D1D1D1, 0x3333, 0x4444, {0x85, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
constexpr EFI_GUID AlignedFile = {0xA119E000, 0x4444, 0x4555, {0x86, 0x66, 0x77, 0x77, 0x88, 0x88, 0x99, 0x99}};
// SampleVolume has no file of this name, so reading it there is a miss. One test builds a second
// volume around it to show that a lookup stays within one volume.
constexpr EFI_GUID AbsentFile = {0xAB5E0000, 0x5555, 0x4666, {0x87, 0x77, 0x88, 0x88, 0x99, 0x99, 0xAA, 0xAA}};

// A repeatable pattern that wraps at 256: Bytes(300, 1) starts 1, 14, 27, and index 20 gives 261,
// stored as 5. Neighbouring bytes differ, so a copy that starts at the wrong offset does not
// compare equal.
std::vector<uint8_t> Bytes(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Result(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Result[Index] = static_cast<uint8_t>(Seed + Index * 13);
  }
  return Result;
}

// The CallersBuffer cases write this length out as 299 and 300, so a change of size here must be
// carried over to them.
const std::vector<uint8_t> TableBytes = Bytes(300, 1);
// Five bytes of data make a 9-byte RAW section with its header, the 9 spelled out in the Freeform
// case.
const std::vector<uint8_t> BlobBytes = Bytes(5, 0x40);

// Pattern bytes dressed with the two PE marks: MZ at the start and the PE signature at 0x80.
// Nothing else in it is a real header. The 0x100 length is repeated in the PE32 section header
// that the Driver case expects.
std::vector<uint8_t> PeImage() {
  std::vector<uint8_t> Image = Bytes(0x100, 0x90);
  Image[0] = 'M';
  Image[1] = 'Z';
  Image[0x3C] = 0x80;
  // The signature's offset is a four-byte little-endian field, so the pattern has to be cleared
  // from its upper three bytes for it to read 0x80.
  Image[0x3D] = Image[0x3E] = Image[0x3F] = 0;
  std::memcpy(&Image[0x80], "PE\0\0", 4);
  return Image;
}

std::vector<uint8_t> SampleVolume() {
  fv::FileInput Aligned = fv::RawFile(AlignedFile, Bytes(16, 0x70));
  // The alignment is a code in bits 3 to 5 of the FFS attributes: 0x28 >> 3 is 5, which stands for
  // 4 KiB. ReadFile reports it as a power of two instead, so the FixedAndAligned case expects 12,
  // as 2^12 is 4096.
  Aligned.Attributes = FFS_ATTRIB_FIXED | 0x28;  // data on a 4 KiB boundary
  return fv::BuildVolume({fv::RawFile(TableFile, TableBytes),
                          fv::FreeformFile(BlobFile, {{EFI_SECTION_RAW, BlobBytes}}),
                          fv::DriverFile(DriverFile, PeImage()), Aligned});
}

// What one ReadFile call gave back; outputs start out as values no answer has.
struct Answer {
  EFI_STATUS Status = EFI_SUCCESS;
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  // A successful read reports an authentication status of 0, so an output that started at 0 could
  // not show whether it had been written. The injected-fault test relies on this 0xEE still being
  // there afterwards.
  EFI_FV_FILETYPE Type = 0xEE;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0xEEEEEEEE;
  UINT32 Authentication = 0xEEEEEEEE;
};

// Every test starts with one published volume holding the four sample files. Tests that need
// another add it themselves and reach it through Read's Through argument.
class FirmwareVolume : public BootTest {
 protected:
  void SetUp() override {
    Boot();
    // The platform hands back a reference to the volume it has added; the fixture keeps only a
    // pointer and never deletes it.
    Volume_ = &P().AddFirmwareVolume(SampleVolume());
  }

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv() { return Volume_->Interface(); }
  // Counts the entries in the emulated memory map. Comparing the count before and after a call
  // shows whether an allocation was left behind, though not its size or owner.
  size_t Allocations() { return P().Firmware().Memory().Map().size(); }

  // Pool mode with Buffer NULL and caller-buffer mode with a buffer of Size.
  Answer Read(const EFI_GUID &Name, VOID *Buffer = nullptr, UINTN Size = 0,
              EFI_FIRMWARE_VOLUME2_PROTOCOL *Through = nullptr) {
    Answer Result;
    Result.Buffer = Buffer;
    Result.Size = Size;
    // The same pointer serves as the object called and as the This argument, because the service
    // refuses a This that is not its own interface, as the BadReadFile cases show.
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = Through != nullptr ? Through : Fv();
    // The address of Result.Buffer is never null, so the mode where the Buffer argument itself is
    // null cannot be reached from here; the test for that mode calls ReadFile directly.
    Result.Status = Volume->ReadFile(Volume, &Name, &Result.Buffer, &Result.Size, &Result.Type, &Result.Attributes,
                                     &Result.Authentication);
    return Result;
  }

  // Trusts Size to be the number of bytes at Buffer. After a short caller's buffer Size is what
  // the whole file needs, for instance 300 with room for 1, and this would read past the end. Use
  // it only when the whole file was delivered.
  static std::vector<uint8_t> Contents(const Answer &Result) {
    const auto *Data = static_cast<const uint8_t *>(Result.Buffer);
    return {Data, Data + Result.Size};
  }

  emu::FirmwareVolumeProtocol *Volume_ = nullptr;
};

TEST_F(FirmwareVolume, EachVolumeGetsAHandleOfItsOwnListedInOrder) {
  // The second volume holds just the file that the first one lacks, so one name tells the two
  // apart below.
  emu::FirmwareVolumeProtocol &Second = P().AddFirmwareVolume(fv::BuildVolume({fv::RawFile(AbsentFile, {1, 2})}));
  const std::vector<EFI_HANDLE> Handles = P().FirmwareVolumeHandles();
  ASSERT_EQ(Handles, (std::vector<EFI_HANDLE>{Volume_->Handle(), Second.Handle()}));
  EXPECT_NE(Handles[0], Handles[1]);
  // The handle database must agree with the platform's own list in order as well as in content,
  // since the vectors are compared element by element.
  EXPECT_EQ(P().Firmware().Handles().HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), Handles);
  for (emu::FirmwareVolumeProtocol *Volume : {Volume_, &Second}) {
    VOID *Interface = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(Volume->Handle(), &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Interface, Volume->Interface());
    // The protocol and the volume's device path, nothing else.
    std::vector<std::string> Protocols;
    for (const auto &Entry : P().Firmware().Handles().Find(Volume->Handle())->Protocols) {
      Protocols.push_back(emu::DescribeGuid(Entry.Protocol));
    }
    EXPECT_THAT(Protocols, ::testing::UnorderedElementsAre("EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID",
                                                           "EFI_DEVICE_PATH_PROTOCOL_GUID"));
  }
  // Each volume serves its own files only.
  EXPECT_EQ(Read(AbsentFile, nullptr, 0, Volume_->Interface()).Status, EFI_NOT_FOUND);
  Answer Found = Read(AbsentFile, nullptr, 0, Second.Interface());
  ASSERT_EQ(Found.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(Found), (std::vector<uint8_t>{1, 2}));
  // A buffer that ReadFile took from pool belongs to the caller, so each successful pool read in
  // these tests ends in FreePool.
  Bs()->FreePool(Found.Buffer);
  // Traces name the protocol.
  const auto Lookups = P().Trace().Of(Service::HandleProtocol);
  ASSERT_FALSE(Lookups.empty());
  EXPECT_THAT(P().Trace().Format(Lookups.back()), HasSubstr("EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID"));
}

TEST_F(FirmwareVolume, AMalformedImageIsRefusedWithTheReadersReasonAndPublishesNothing) {
  std::vector<uint8_t> Image = SampleVolume();
  // Offset 40 is the first byte of the signature in a volume header, after 16 bytes of zero
  // vector, a 16-byte GUID and an 8-byte length. The reader then sees "?FVH".
  Image[40] = '?';
  try {
    P().AddFirmwareVolume(std::move(Image));
    // Reached only if nothing was thrown. An exception of another type is not caught here and
    // fails the test through the framework.
    ADD_FAILURE() << "a malformed volume was added";
  } catch (const fv::FormatError &Error) {
    EXPECT_THAT(Error.what(), HasSubstr("is not \"_FVH\""));
  }
  // Only the fixture's own volume may remain, both in the platform's list and in the handle
  // database, so a refusal leaves no half-published handle.
  EXPECT_EQ(P().FirmwareVolumeHandles(), (std::vector<EFI_HANDLE>{Volume_->Handle()}));
  EXPECT_EQ(P().Firmware().Handles().HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID).size(), 1u);
}

TEST_F(FirmwareVolume, ReadFileWithNoBufferAllocatesPoolThatTheCallingImageOwns) {
  emu::LoadedImage &Driver = Load();
  const auto Begin = reinterpret_cast<uint64_t>(__start_dpd_fv_caller);
  // Adds the section's address range under the driver's number. Without it the call would count as
  // coming from outside the images, as it does for the direct calls in BadReadFile.
  P().Firmware().Images().Add(Driver.Number(), Begin, reinterpret_cast<uint64_t>(__stop_dpd_fv_caller) - Begin);

  Answer Result;
  // Buffer starts out null while its address is passed, which is what asks ReadFile to allocate.
  // The call goes through the helper, not through Read, so that its return address lies in the
  // range just registered.
  Result.Status = ReadFileAsAnImage(Fv(), &TableFile, &Result.Buffer, &Result.Size, &Result.Type, &Result.Attributes,
                                    &Result.Authentication);
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  ASSERT_NE(Result.Buffer, nullptr);
  EXPECT_EQ(Contents(Result), TableBytes);
  EXPECT_EQ(Result.Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(Result.Attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  EXPECT_EQ(Result.Authentication, 0u);

  // Looks the buffer up in the memory map by address, which yields the kind, memory type, size and
  // owner recorded for it.
  const emu::Allocation *Pool = P().Firmware().Memory().Find(reinterpret_cast<uint64_t>(Result.Buffer));
  ASSERT_NE(Pool, nullptr);
  EXPECT_EQ(Pool->Kind, emu::AllocationKind::Pool);
  EXPECT_EQ(Pool->Type, EfiBootServicesData);
  // The recorded size is the file's exact 300 bytes, with no rounding up to an allocation unit.
  EXPECT_EQ(Pool->Size, TableBytes.size());
  EXPECT_EQ(Pool->Owner, Driver.Number());

  const auto Calls = P().Trace().Of(Service::FvReadFile);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Caller, Driver.Number());
  ASSERT_TRUE(Calls[0].Guid.has_value());
  EXPECT_TRUE(emu::SameGuid(*Calls[0].Guid, TableFile));
  EXPECT_EQ(Calls[0].Output, reinterpret_cast<uint64_t>(Result.Buffer));
  EXPECT_EQ(Calls[0].Status, EFI_SUCCESS);

  // The caller's until it frees it: left allocated, the boot reports it.
  const auto Leaks = P().Report().Leaks;
  // A single leak also shows that nothing else left in place by booting and loading the driver is
  // counted as one.
  ASSERT_EQ(Leaks.size(), 1u);
  EXPECT_EQ(Leaks[0].Address, reinterpret_cast<uint64_t>(Result.Buffer));
  EXPECT_EQ(Bs()->FreePool(Result.Buffer), EFI_SUCCESS);
  // The report is taken afresh after the free, so the leak disappears from it; the earlier copy in
  // Leaks does not change.
  EXPECT_TRUE(P().Report().Leaks.empty());
}

struct FileCase {
  const char *Name;
  EFI_GUID File;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  // A function, so the expected bytes are put together when the test asks for them and a case can
  // compose them from sections.
  std::function<std::vector<uint8_t>()> Data;  // the file's data, after its FFS header
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes. The other case types below each have one for the same reason.
void PrintTo(const FileCase &Case, std::ostream *Out) { *Out << Case.Name; }

// The first base brings the booted platform and its volume, the second brings GetParam. The other
// parameterized fixtures below combine their bases in the same way.
class FileKinds : public FirmwareVolume, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileKinds, ReadFileGivesTheDataAfterTheFileHeaderWithItsTypeAndAttributes) {
  Answer Result = Read(GetParam().File);
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  // The comparison covers length and content, so a file header left in front or padding added at
  // the end would fail it.
  EXPECT_EQ(Contents(Result), GetParam().Data());
  EXPECT_EQ(Result.Type, GetParam().Type);
  EXPECT_EQ(Result.Attributes, GetParam().Attributes);
  EXPECT_EQ(Result.Authentication, 0u);
  Bs()->FreePool(Result.Buffer);
}

std::vector<uint8_t> Concatenate(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> All;
  for (const auto &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileKinds,
    ::testing::Values(
        FileCase{"Raw", TableFile, EFI_FV_FILETYPE_RAW, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, [] { return TableBytes; }},
        // One RAW section: its 4-byte header, then the bytes.
        FileCase{"Freeform", BlobFile, EFI_FV_FILETYPE_FREEFORM, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED,
                 [] { return Concatenate({{9, 0, 0, EFI_SECTION_RAW}, BlobBytes}); }},
        // DXE_DEPEX (TRUE, END), 2 bytes to the next 4-byte boundary, PE32.
        FileCase{"Driver", DriverFile, EFI_FV_FILETYPE_DRIVER, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED,
                 [] {
                   // A section's size is 24 bits, low byte first, and counts its own header but
                   // not the padding after it: 4 + 2 is 6, and the two zeros bring the next
                   // section to offset 8. The PE32 size 0x104 is stored as 04 01 00. The whole
                   // file is 8 + 4 + 256, or 268 bytes.
                   return Concatenate({{6, 0, 0, EFI_SECTION_DXE_DEPEX, EFI_DEP_TRUE, EFI_DEP_END, 0, 0},
                                       {0x04, 0x01, 0x00, EFI_SECTION_PE32},  // 4 + 0x100 bytes
                                       PeImage()});
                 }},
        FileCase{"FixedAndAligned", AlignedFile, EFI_FV_FILETYPE_RAW,
                 12 | EFI_FV_FILE_ATTRIB_FIXED | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, [] { return Bytes(16, 0x70); }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct RoomCase {
  const char *Name;
  // The size the call claims for the buffer; the test's vector is 16 bytes longer than this.
  size_t Room;
  EFI_STATUS Status;
};

void PrintTo(const RoomCase &Case, std::ostream *Out) { *Out << Case.Name; }

class CallersBuffer : public FirmwareVolume, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(CallersBuffer, IsFilledAsFarAsItGoesAndAShortOneIsAWarning) {
  constexpr uint8_t Guard = 0xC5;
  // The 16 extra bytes catch writes past the claimed room. They also keep data() non-null when
  // Room is 0: a null buffer would select pool mode, and the Empty case would no longer test a
  // caller's buffer.
  std::vector<uint8_t> Buffer(GetParam().Room + 16, Guard);
  const size_t Before = Allocations();
  const Answer Result = Read(TableFile, Buffer.data(), GetParam().Room);

  EXPECT_EQ(Result.Status, GetParam().Status);
  EXPECT_EQ(Result.Buffer, Buffer.data());
  EXPECT_EQ(Result.Size, TableBytes.size()) << "the size the whole file needs";
  EXPECT_EQ(Result.Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(Result.Attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  // The smaller of the two sizes is copied: 299 bytes for a room of 299, but still only 300 for a
  // room of 4096.
  const size_t Copied = std::min(GetParam().Room, TableBytes.size());
  EXPECT_TRUE(std::equal(TableBytes.begin(), TableBytes.begin() + static_cast<std::ptrdiff_t>(Copied), Buffer.begin()));
  // Every byte after the copy must still hold the guard value: 16 of them when the room is 299 or
  // 300, and 3812 of the 4112 in the Roomy case.
  EXPECT_EQ(static_cast<size_t>(std::count(Buffer.begin() + static_cast<std::ptrdiff_t>(Copied), Buffer.end(), Guard)),
            Buffer.size() - Copied)
      << "nothing is written past the copy";
  // Filling a caller's buffer must not touch pool, whether the file fits or not.
  EXPECT_EQ(Allocations(), Before);
  EXPECT_EQ(P().Trace().Of(Service::FvReadFile).back().Output, reinterpret_cast<uint64_t>(Buffer.data()));
}

// 299 and 300 sit on either side of the table file's length, which pins down where the warning
// stops: a buffer of exactly the file's size is enough.
INSTANTIATE_TEST_SUITE_P(Rooms, CallersBuffer,
                         ::testing::Values(RoomCase{"Empty", 0, EFI_WARN_BUFFER_TOO_SMALL},
                                           RoomCase{"OneByte", 1, EFI_WARN_BUFFER_TOO_SMALL},
                                           RoomCase{"OneByteShort", 299, EFI_WARN_BUFFER_TOO_SMALL},
                                           RoomCase{"Exact", 300, EFI_SUCCESS},
                                           RoomCase{"Roomy", 4096, EFI_SUCCESS}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(FirmwareVolume, ReadFileWithoutABufferPointerReportsOnlyTheSizeTypeAndAttributes) {
  const size_t Before = Allocations();
  UINTN Size = 0;
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  UINT32 Authentication = 0;
  // Here the Buffer argument itself is null, unlike pool mode, where it points to a null pointer.
  // There is nowhere to return an address, so the call succeeds without allocating.
  EXPECT_EQ(Fv()->ReadFile(Fv(), &DriverFile, nullptr, &Size, &Type, &Attributes, &Authentication), EFI_SUCCESS);
  // The padded dependency section takes 8 bytes, the PE32 section header 4 and the image 256, so
  // the size is 268.
  EXPECT_EQ(Size, 8u + 4u + PeImage().size());
  EXPECT_EQ(Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(Attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  EXPECT_EQ(Allocations(), Before);
}

TEST_F(FirmwareVolume, ReadFileOfAMissingFileIsNotFoundAndAllocatesNothing) {
  const size_t Before = Allocations();
  // Both buffer modes are tried, and each must leave the memory map as it was.
  const Answer Pooled = Read(AbsentFile);
  EXPECT_EQ(Pooled.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Pooled.Buffer, nullptr);
  uint8_t Room[8] = {};
  const Answer Given = Read(AbsentFile, Room, sizeof(Room));
  EXPECT_EQ(Given.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Allocations(), Before);
  const auto Calls = P().Trace().Of(Service::FvReadFile);
  ASSERT_EQ(Calls.size(), 2u);
  // The Guid is optional in a trace record, so it is tested before it is dereferenced. Calls[0] is
  // the pool-mode read, which ended without a buffer and so has no output recorded.
  EXPECT_TRUE(Calls[0].Guid && emu::SameGuid(*Calls[0].Guid, AbsentFile));
  EXPECT_FALSE(Calls[0].Output.has_value());
}

struct BadCallCase {
  const char *Name;
  // Makes the call with one argument wrong; the rest are good.
  std::function<EFI_STATUS(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, VOID **Buffer, UINTN *Size, EFI_FV_FILETYPE *Type,
                           EFI_FV_FILE_ATTRIBUTES *Attributes, UINT32 *Authentication)>
      Call;
};

void PrintTo(const BadCallCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BadReadFile : public FirmwareVolume, public ::testing::WithParamInterface<BadCallCase> {};

// Each case spoils one argument. The service must answer with an error, leave Buffer alone,
// allocate nothing and put exactly one defect on the report.
TEST_P(BadReadFile, IsAnInvalidParameterAndADefectOfTheCall) {
  // The call below is wrong on purpose and ends up in the report as a defect.
  ExpectDefects();
  const size_t Before = Allocations();
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  UINT32 Authentication = 0;
  EXPECT_EQ(GetParam().Call(Fv(), &Buffer, &Size, &Type, &Attributes, &Authentication), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Allocations(), Before);
  const auto Defects = P().Report().Defects;
  ASSERT_EQ(Defects.size(), 1u);
  EXPECT_EQ(Defects[0].Id, Service::FvReadFile);
  // The call is made from the test's own code, which is not registered as any image's, so the
  // defect is charged to the outside.
  EXPECT_EQ(Defects[0].Caller, emu::OutsideImages);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, BadReadFile,
    ::testing::Values(
        BadCallCase{"NoName",
                    [](auto *Fv, auto **Buffer, auto *Size, auto *Type, auto *Attributes, auto *Authentication) {
                      return Fv->ReadFile(Fv, nullptr, Buffer, Size, Type, Attributes, Authentication);
                    }},
        BadCallCase{"NoBufferSize",
                    [](auto *Fv, auto **Buffer, auto *, auto *Type, auto *Attributes, auto *Authentication) {
                      return Fv->ReadFile(Fv, &TableFile, Buffer, nullptr, Type, Attributes, Authentication);
                    }},
        BadCallCase{"NoFoundType",
                    [](auto *Fv, auto **Buffer, auto *Size, auto *, auto *Attributes, auto *Authentication) {
                      return Fv->ReadFile(Fv, &TableFile, Buffer, Size, nullptr, Attributes, Authentication);
                    }},
        BadCallCase{"NoFileAttributes",
                    [](auto *Fv, auto **Buffer, auto *Size, auto *Type, auto *, auto *Authentication) {
                      return Fv->ReadFile(Fv, &TableFile, Buffer, Size, Type, nullptr, Authentication);
                    }},
        BadCallCase{"NoAuthenticationStatus",
                    [](auto *Fv, auto **Buffer, auto *Size, auto *Type, auto *Attributes, auto *) {
                      return Fv->ReadFile(Fv, &TableFile, Buffer, Size, Type, Attributes, nullptr);
                    }},
        BadCallCase{"ThisIsACopyOfTheInterface",
                    [](auto *Fv, auto **Buffer, auto *Size, auto *Type, auto *Attributes, auto *Authentication) {
                      // The copy has the same function pointers, so the call reaches the same
                      // service, and only the address passed as This differs. The service must
                      // therefore compare This by address and not by what it holds.
                      EFI_FIRMWARE_VOLUME2_PROTOCOL Copy = *Fv;
                      return Copy.ReadFile(&Copy, &TableFile, Buffer, Size, Type, Attributes, Authentication);
                    }},
        BadCallCase{"ThisIsNull",
                    [](auto *Fv, auto **Buffer, auto *Size, auto *Type, auto *Attributes, auto *Authentication) {
                      // The function is still fetched through the real interface; only the This
                      // argument is null.
                      return Fv->ReadFile(nullptr, &TableFile, Buffer, Size, Type, Attributes, Authentication);
                    }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct InjectedCase {
  const char *Name;
  EFI_STATUS Status;
};

void PrintTo(const InjectedCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InjectedReadFile : public FirmwareVolume, public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedReadFile, AnswersThePlannedStatusAndDoesNothing) {
  // Plans the fault for the first ReadFile and must come before it. The second read further down
  // is not covered by the plan and succeeds.
  P().Faults().Fail(Service::FvReadFile, 1, GetParam().Status);
  const size_t Before = Allocations();
  const Answer Failed = Read(TableFile);
  EXPECT_EQ(Failed.Status, GetParam().Status);
  EXPECT_EQ(Failed.Buffer, nullptr);
  // Size keeps the 0 that Read passed in. This holds for the stale-data case too: an injected
  // warning delivers nothing, whereas the same status chosen through a volume's options comes with
  // the data.
  EXPECT_EQ(Failed.Size, 0u);
  EXPECT_EQ(Failed.Type, 0xEE) << "outputs are left alone";
  EXPECT_EQ(Allocations(), Before);
  const auto Calls = P().Trace().Of(Service::FvReadFile);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_TRUE(Calls[0].Injected);
  EXPECT_EQ(Calls[0].Status, GetParam().Status);

  // Only the planned occurrence fails.
  const Answer Next = Read(TableFile);
  ASSERT_EQ(Next.Status, EFI_SUCCESS);
  EXPECT_EQ(Contents(Next), TableBytes);
  Bs()->FreePool(Next.Buffer);
}

INSTANTIATE_TEST_SUITE_P(Statuses, InjectedReadFile,
                         ::testing::Values(InjectedCase{"DeviceError", EFI_DEVICE_ERROR},
                                           InjectedCase{"OutOfResources", EFI_OUT_OF_RESOURCES},
                                           InjectedCase{"StaleData", EFI_WARN_STALE_DATA}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A status set for a whole volume, as opposed to a fault planned for one call. In the cases below
// the warnings deliver the file and the errors do not.
struct VolumeStatusCase {
  const char *Name;
  EFI_STATUS Status;
  bool CallersBuffer;
  bool Delivers;  // the file's data comes with the status
};

void PrintTo(const VolumeStatusCase &Case, std::ostream *Out) { *Out << Case.Name; }

class VolumeReadStatus : public FirmwareVolume, public ::testing::WithParamInterface<VolumeStatusCase> {};

TEST_P(VolumeReadStatus, AnswersTheChosenStatusWithOrWithoutTheData) {
  emu::FirmwareVolumeOptions Options;
  // The status belongs to the volume being added, not to the fault plan, which is why the trace
  // further down must not mark the call as injected.
  Options.ReadFileStatus = GetParam().Status;
  emu::FirmwareVolumeProtocol &Failing = P().AddFirmwareVolume(SampleVolume(), Options);
  // Counted after the second volume is in place, so whatever adding it does to the memory map is
  // not mistaken for an effect of the read.
  const size_t Before = Allocations();
  // Exactly the file's size, so the chosen status cannot be confused with a warning about a short
  // buffer. The zeros serve as a marker: the file starts with 1, so any delivery would show.
  std::vector<uint8_t> Room(TableBytes.size(), 0);
  const Answer Result = GetParam().CallersBuffer ? Read(TableFile, Room.data(), Room.size(), Failing.Interface())
                                                 : Read(TableFile, nullptr, 0, Failing.Interface());
  EXPECT_EQ(Result.Status, GetParam().Status);
  if (GetParam().Delivers) {
    ASSERT_NE(Result.Buffer, nullptr);
    EXPECT_EQ(Contents(Result), TableBytes);
    EXPECT_EQ(Result.Type, EFI_FV_FILETYPE_RAW);
    // Delivery into pool adds one map entry, while delivery into the caller's buffer adds none.
    EXPECT_EQ(Allocations(), Before + (GetParam().CallersBuffer ? 0 : 1));
    if (!GetParam().CallersBuffer) {
      Bs()->FreePool(Result.Buffer);
    }
  } else {
    // On an error the pointer comes back as it went in: the room's address in one mode, null in
    // the other.
    EXPECT_EQ(Result.Buffer, GetParam().CallersBuffer ? Room.data() : nullptr);
    EXPECT_EQ(std::count(Room.begin(), Room.end(), 0), static_cast<std::ptrdiff_t>(Room.size()));
    EXPECT_EQ(Allocations(), Before);
  }
  EXPECT_FALSE(P().Trace().Of(Service::FvReadFile).back().Injected);

  // A missing file is still missing, and the other volume is unaffected.
  if (GetParam().Delivers) {
    // The chosen warning applies to files that are found, so it must not hide EFI_NOT_FOUND. For
    // the error statuses the test makes no claim about which answer wins.
    EXPECT_EQ(Read(AbsentFile, nullptr, 0, Failing.Interface()).Status, EFI_NOT_FOUND);
  }
  const Answer Plain = Read(TableFile);
  EXPECT_EQ(Plain.Status, EFI_SUCCESS);
  Bs()->FreePool(Plain.Buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Options, VolumeReadStatus,
    ::testing::Values(VolumeStatusCase{"StaleDataInPool", EFI_WARN_STALE_DATA, false, true},
                      VolumeStatusCase{"StaleDataInTheCallersBuffer", EFI_WARN_STALE_DATA, true, true},
                      VolumeStatusCase{"FileSystemWarningInPool", EFI_WARN_FILE_SYSTEM, false, true},
                      VolumeStatusCase{"DeviceErrorInPool", EFI_DEVICE_ERROR, false, false},
                      VolumeStatusCase{"DeviceErrorInTheCallersBuffer", EFI_DEVICE_ERROR, true, false},
                      VolumeStatusCase{"VolumeCorrupted", EFI_VOLUME_CORRUPTED, false, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct OtherServiceCase {
  const char *Name;
  Service Id;
  std::function<EFI_STATUS(EFI_FIRMWARE_VOLUME2_PROTOCOL *)> Call;
};

void PrintTo(const OtherServiceCase &Case, std::ostream *Out) { *Out << Case.Name; }

class OtherServices : public FirmwareVolume, public ::testing::WithParamInterface<OtherServiceCase> {};

// Each case calls one service that the protocol does not offer. The refusal must still leave a
// trace record with the service's own id and the interface as its first argument.
TEST_P(OtherServices, AreUnsupportedAndTraced) {
  EXPECT_EQ(GetParam().Call(Fv()), EFI_UNSUPPORTED);
  const auto &Calls = P().Trace().Calls();
  // The whole trace is examined, not one service's calls, so the refused call must also be the
  // latest entry.
  ASSERT_FALSE(Calls.empty());
  EXPECT_EQ(Calls.back().Id, GetParam().Id);
  EXPECT_EQ(Calls.back().Arguments[0], reinterpret_cast<uint64_t>(Fv()));
  EXPECT_EQ(Calls.back().Status, EFI_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(
    Members, OtherServices,
    ::testing::Values(
        OtherServiceCase{"GetVolumeAttributes", Service::FvGetVolumeAttributes,
                         [](auto *Fv) {
                           EFI_FV_ATTRIBUTES Attributes = 0;
                           return Fv->GetVolumeAttributes(Fv, &Attributes);
                         }},
        OtherServiceCase{"SetVolumeAttributes", Service::FvSetVolumeAttributes,
                         [](auto *Fv) {
                           EFI_FV_ATTRIBUTES Attributes = 0;
                           return Fv->SetVolumeAttributes(Fv, &Attributes);
                         }},
        OtherServiceCase{"ReadSection", Service::FvReadSection,
                         [](auto *Fv) {
                           // The driver file does contain a PE32 section, so the refusal concerns
                           // the service and not a section that could not be found.
                           VOID *Buffer = nullptr;
                           UINTN Size = 0;
                           UINT32 Authentication = 0;
                           return Fv->ReadSection(Fv, &DriverFile, EFI_SECTION_PE32, 0, &Buffer, &Size,
                                                  &Authentication);
                         }},
        OtherServiceCase{"WriteFile", Service::FvWriteFile,
                         [](auto *Fv) { return Fv->WriteFile(Fv, 0, EFI_FV_RELIABLE_WRITE, nullptr); }},
        OtherServiceCase{"GetNextFile", Service::FvGetNextFile,
                         [](auto *Fv) {
                           // A key of 0 with the type ALL asks for the first file of any type,
                           // which this volume has, so EFI_UNSUPPORTED cannot be read as an empty
                           // listing.
                           UINT64 Key = 0;
                           EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
                           EFI_GUID Name{};
                           EFI_FV_FILE_ATTRIBUTES Attributes = 0;
                           UINTN Size = 0;
                           return Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size);
                         }},
        OtherServiceCase{"GetInfo", Service::FvGetInfo,
                         [](auto *Fv) {
                           UINTN Size = 0;
                           return Fv->GetInfo(Fv, &TableFile, &Size, nullptr);
                         }},
        OtherServiceCase{"SetInfo", Service::FvSetInfo,
                         [](auto *Fv) { return Fv->SetInfo(Fv, &TableFile, 0, nullptr); }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A device path node as firmware lays it out: type, subtype, the length in
// two bytes, then the body.
std::vector<uint8_t> Node(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Body) {
  // The length includes the four header bytes: a 16-byte GUID body gives 20, stored as 14 00 in
  // hexadecimal, low byte first.
  const size_t Length = 4 + Body.size();
  std::vector<uint8_t> Bytes = {Type, SubType, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  Bytes.insert(Bytes.end(), Body.begin(), Body.end());
  return Bytes;
}

// Emits the lowest Size bytes of Value: 0x1234 with Size 4 gives 34 12 00 00. Size must not exceed
// 8, because a shift by 64 bits or more is undefined.
std::vector<uint8_t> LittleEndian(uint64_t Value, size_t Size) {
  std::vector<uint8_t> Bytes;
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes.push_back(static_cast<uint8_t>(Value >> (Index * 8)));
  }
  return Bytes;
}

// Takes the GUID as it lies in memory, where the first three fields are little-endian: VolumeName
// starts 3C 06 44 52, not 52 44 06 3C.
std::vector<uint8_t> GuidBytes(const EFI_GUID &Guid) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Guid);
  return {Bytes, Bytes + sizeof(Guid)};
}

std::vector<uint8_t> Concatenated(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Bytes;
  for (const auto &Part : Parts) {
    Bytes.insert(Bytes.end(), Part.begin(), Part.end());
  }
  return Bytes;
}

// A device path's bytes, end node included; a path without an end node
// within a page fails the test.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  // Goes on only while a whole 4-byte node header fits in the page. Offset is moved at the bottom
  // of the loop by the length of the node just seen.
  for (size_t Offset = 0; Offset + 4 <= 4096;) {
    const auto *At = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    const size_t Length = DevicePathNodeLength(At);
    if (IsDevicePathEnd(At)) {
      // The range runs through the end node's own length, so expected paths must have EndNode
      // appended.
      return {Bytes, Bytes + Offset + Length};
    }
    // A node cannot be shorter than its header. A length of 0 would keep the loop on the same node
    // forever, so a short one ends the walk and counts as a missing end node.
    if (Length < 4) {
      break;
    }
    Offset += Length;
  }
  ADD_FAILURE() << "no end node";
  return {};
}

// A bare header with no body, which comes out as the four bytes 7F FF 04 00.
const std::vector<uint8_t> EndNode = Node(0x7F, 0xFF, {});
constexpr EFI_GUID VolumeName = {0x5244063C, 0x4411, 0x495A, {0x92, 0x52, 0x5B, 0x46, 0x8B, 0xE8, 0x0A, 0x53}};

struct VolumePathCase {
  const char *Name;
  // Without a value the volume is built unnamed, and its path must then give the memory range of
  // its image.
  std::optional<EFI_GUID> VolumeName;
};

void PrintTo(const VolumePathCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Builds on BootTest and not on FirmwareVolume, so the only volume added is the one made with the
// case's options.
class VolumeDevicePath : public BootTest, public ::testing::WithParamInterface<VolumePathCase> {
 protected:
  void SetUp() override {
    Boot();
    fv::VolumeOptions Options;
    Options.Name = GetParam().VolumeName;
    Volume_ = &P().AddFirmwareVolume(fv::BuildVolume({fv::RawFile(TableFile, TableBytes)}, Options));
  }

  // What the volume's path must be: its name, or the memory its image is in.
  std::vector<uint8_t> ExpectedVolumeNodes() {
    if (GetParam().VolumeName) {
      return Node(0x04, 0x07, GuidBytes(*GetParam().VolumeName));
    }
    const auto Image = Volume_->Volume().Image();
    const auto Start = reinterpret_cast<uint64_t>(Image.data());
    // The last address is inclusive, hence the minus 1: an image of 0x1000 bytes at 0x10000 ends
    // at 0x10FFF. The range is read from the live volume because its address differs from run to
    // run.
    return Node(0x01, 0x03,
                Concatenated({LittleEndian(EfiMemoryMappedIO, 4), LittleEndian(Start, 8),
                              LittleEndian(Start + Image.size() - 1, 8)}));
  }

  emu::FirmwareVolumeProtocol *Volume_ = nullptr;
};

TEST_P(VolumeDevicePath, IsOnTheVolumeHandleAndNamesTheVolume) {
  VOID *Found = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Volume_->Handle(), &EFI_DEVICE_PATH_PROTOCOL_GUID, &Found), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Found)),
            Concatenated({ExpectedVolumeNodes(), EndNode}));
}

TEST_P(VolumeDevicePath, AnImageFromOneOfItsFilesIsNamedAfterTheVolumeAndTheFile) {
  // The volume in this fixture holds only TableFile, yet the load names DriverFile: the path is
  // made from the source given, and the file need not be in the volume.
  emu::LoadedImage &Image = Load({.Source = emu::ImageSource{Volume_->Handle(), DriverFile}});
  const EFI_LOADED_IMAGE_PROTOCOL &Loaded = Image.Protocol();
  EXPECT_EQ(Loaded.DeviceHandle, Volume_->Handle());
  const std::vector<uint8_t> FileNode = Node(0x04, 0x06, GuidBytes(DriverFile));
  // The loaded image protocol already names the volume by its DeviceHandle, so FilePath holds the
  // file node alone. The full path on the image's own handle, checked below, puts the volume's
  // nodes in front.
  EXPECT_EQ(PathBytes(Loaded.FilePath), Concatenated({FileNode, EndNode}));
  VOID *Found = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Image.Handle(), &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, &Found), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Found)),
            Concatenated({ExpectedVolumeNodes(), FileNode, EndNode}));
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeDevicePath,
                         ::testing::Values(VolumePathCase{"Unnamed", std::nullopt},
                                           VolumePathCase{"Named", VolumeName}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(FirmwareVolume, AnImageSourceMustBeOneOfThePlatformsVolumes) {
  // The system table's address is a real pointer but not a volume's handle. The sample volume does
  // contain DriverFile, so only the handle can be the reason for the refusal.
  EXPECT_THROW(Load({.Source = emu::ImageSource{P().Firmware().System().Table(), DriverFile}}), std::invalid_argument);
}

}  // namespace
}  // namespace dpdtest
