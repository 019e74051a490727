#include "loader/DriverImage.h"

#include "fv/FileIo.h"

namespace emu {

std::vector<uint8_t> ReadImageFile(const std::string &Path) { return ReadImageFile(Path, fv::DriverImageInput); }

std::vector<uint8_t> ReadImageFile(const std::string &Path, const fv::InputKind &Kind) {
  try {
    return fv::ReadInputFile(Path, Kind);
  } catch (const fv::FileError &Error) {
    throw ImageFileError(Error.what());
  }
}

}  // namespace emu
