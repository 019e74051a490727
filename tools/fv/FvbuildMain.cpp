#include "fv/FileIo.h"
#include "fv/Fvbuild.h"

#include <iostream>

int main(int Argc, char **Argv) {
  fv::StandardOutput Output;
  const int Status = fv::RunFvbuild(std::vector<std::string>(Argv + 1, Argv + Argc), std::cout, std::cerr);
  return Output.Finish("fvbuild", Status);
}
