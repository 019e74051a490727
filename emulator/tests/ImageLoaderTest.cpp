// The emulator's image loader: what it refuses to bind, and that the
// sanitizers see inside the driver's code.
#include "BootFixture.h"
#include "Library/BaseHelpers.h"
#include "StartupRoutines.h"
#include "loader/ElfImage.h"
#include "loader/ImageSlot.h"

#include <gmock/gmock.h>

namespace dpdtest {
namespace {

using ::testing::HasSubstr;

// Opens shared objects through the loader and checks the outcome from outside. Each refusal case
// must throw a runtime_error whose text contains the expected reason. A second test holds the good
// driver's import table to a list of name prefixes. The last, built only under AddressSanitizer,
// makes driver code write past a pool block.
struct RefusalCase {
  // Becomes the test's suffix, so it must be unique and hold only letters, digits and underscores.
  const char *Name;
  const char *Path;
  const char *Reason;
};

class LoaderRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoaderRefuses, WithTheReason) {
  try {
    // Opening and acquiring share the try block, so a refusal at either step counts.
    emu::HostImageFile File(emu::ElfImage::FromFile(GetParam().Path));
    auto Slot = File.Acquire();
    FAIL() << "the image was bound";
  } catch (const std::runtime_error &Error) {
    EXPECT_THAT(Error.what(), HasSubstr(GetParam().Reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, LoaderRefuses,
    ::testing::Values(RefusalCase{"CLibraryImport", DPD_FIXTURE_IMPORTS_C_LIBRARY, "imports puts"},
                      RefusalCase{"StateOutsideDataAndBss", DPD_FIXTURE_KEEPS_STATE_ELSEWHERE, ".driverstate"},
                      RefusalCase{"NotAnElfFile", DPD_FIXTURE_NOT_AN_IMAGE, "not a little-endian ELF64 file"},
                      RefusalCase{"MissingFile", "/nonexistent/DisplayPolicyDxe.host.so", "cannot open: No such file"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(LoaderImports, TheDriverImportsOnlyTheInstructionHooksAndRuntimes) {
  for (const auto &Import : emu::DriverHostImage().Image().Imports()) {
    // A nameless entry, such as ELF's null symbol, would match no prefix and fail the test.
    if (Import.Name.empty()) {
      continue;
    }
    const bool Allowed = Import.Name.starts_with("EmulatedCpu") || Import.Name.starts_with("__asan_") ||
                         Import.Name.starts_with("__ubsan_") || Import.Name.starts_with("__sanitizer_") ||
                         Import.Name.starts_with("__sancov_");
    EXPECT_TRUE(Allowed) << Import.Name;
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
class SanitizerInsideTheImage : public BootTest {};

TEST_F(SanitizerInsideTheImage, AnOverrunByDriverCodeIsReported) {
  // This style re-executes the test binary, so the child repeats the load and allocation before
  // the overrun.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Load();
  DRIVER_ROUTINE(Image(), SaveBootServicesTables)(Image().Handle(), P().SystemTable());
  auto *Block = static_cast<uint8_t *>(DRIVER_ROUTINE(Image(), NewZeroedPool)(8));
  ASSERT_NE(Block, nullptr);
  auto Zero = DRIVER_ROUTINE(Image(), ZeroBytes);
  // The byte past the block is the pool guard the platform poisons.
  EXPECT_DEATH(Zero(Block, 9), "use-after-poison|heap-buffer-overflow");
  // The overrun happened in the death test's child, so this process's block is intact.
  Bs()->FreePool(Block);
}
#endif
#endif

}  // namespace
}  // namespace dpdtest
