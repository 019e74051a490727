// The board's optional firmware models, each NULL on a board without it.
#pragma once

#include "firmware/LockBoxHandler.h"
#include "firmware/PcdDatabase.h"

#include <memory>

namespace emu {

class SmmServices;
class SmmCommunication;
class SmmAccess;
class PointerRegistryModel;

class BoardModels {
 public:
  PcdDatabase *Pcd() const { return Pcd_.get(); }
  SmmServices *Smm() const { return Smm_.get(); }
  SmmCommunication *Communication() const { return Communication_.get(); }
  SmmAccess *Access() const { return Access_.get(); }
  LockBoxHandler *LockBox() const { return LockBox_.get(); }
  PointerRegistryModel *Registry() const { return Registry_.get(); }

 private:
  friend class Firmware;  // makes each as the board asks

  std::unique_ptr<PcdDatabase> Pcd_;
  std::unique_ptr<SmmServices> Smm_;
  std::unique_ptr<SmmAccess> Access_;
  std::unique_ptr<SmmCommunication> Communication_;
  std::unique_ptr<LockBoxHandler> LockBox_;
  std::unique_ptr<PointerRegistryModel> Registry_;
};

}  // namespace emu
