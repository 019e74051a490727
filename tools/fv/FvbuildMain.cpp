#include "fv/Fvbuild.h"

#include <iostream>

int main(int Argc, char **Argv) {
  return fv::RunFvbuild(std::vector<std::string>(Argv + 1, Argv + Argc), std::cout, std::cerr);
}
