#include "lasting_keys.hpp"

namespace quarnel::py {
namespace {

#ifndef Py_GIL_DISABLED
struct Lasting {
  KeyMemo* memo = nullptr;
  bool in_use = false;
  bool forgotten_at_exit = false;  // the hook that forgets the memo is registered
};
constinit Lasting lasting;

// The lasting memo, taken, when it is free (made on first use); nullptr when it is in use or cannot be
// kept.
KeyMemo* take_lasting() {
  if (lasting.in_use) return nullptr;
  if (!lasting.memo) {
    if (!lasting.forgotten_at_exit) {
      if (Py_AtExit([] { lasting = Lasting{}; }) < 0) return nullptr;
      lasting.forgotten_at_exit = true;
    }
    lasting.memo = new KeyMemo();
  }
  lasting.in_use = true;
  return lasting.memo;
}
#endif

}  // namespace

#ifndef Py_GIL_DISABLED
LastingKeys::LastingKeys() : lasting_(take_lasting()) {}
#else
LastingKeys::LastingKeys() : lasting_(nullptr) {}
#endif

LastingKeys::~LastingKeys() {
  if (!lasting_) return;
  lasting_->forget_large_object();  // its keys are held no longer than its result is written
  lasting_->stop_sharing_values();
#ifndef Py_GIL_DISABLED
  lasting.in_use = false;
#endif
}

}  // namespace quarnel::py
