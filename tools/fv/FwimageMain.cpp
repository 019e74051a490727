#include "fv/Fwimage.h"

#include <iostream>

int main(int Argc, char **Argv) {
  return fv::RunFwimage(std::vector<std::string>(Argv + 1, Argv + Argc), std::cout, std::cerr);
}
