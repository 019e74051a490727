#include "fv/FileIo.h"
#include "fv/Fwimage.h"

#include <iostream>

int main(int Argc, char **Argv) {
  fv::StandardOutput Output;
  const int Status = fv::RunFwimage(std::vector<std::string>(Argv + 1, Argv + Argc), std::cout, std::cerr);
  return Output.Finish("fwimage", Status);
}
