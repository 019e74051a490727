// A vector whose storage is handed from one owner to the next on the same
// thread: the traces of a boot, which the next boot's platform takes over
// rather than reallocating them entry by entry.
#pragma once

#include <vector>

namespace emu {

template <typename T>
class RecycledVector : public std::vector<T> {
 public:
  RecycledVector() {
    this->swap(Spare());
    this->clear();
  }
  ~RecycledVector() {
    if (this->capacity() > Spare().capacity()) {
      this->clear();
      this->swap(Spare());
    }
  }
  RecycledVector(const RecycledVector &) = delete;
  RecycledVector &operator=(const RecycledVector &) = delete;

 private:
  static std::vector<T> &Spare() {
    thread_local std::vector<T> Kept;
    return Kept;
  }
};

}  // namespace emu
