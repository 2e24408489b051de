#include "proto/sodium.h"

#include <sodium.h>

#include "proto/error.h"

namespace qel::sodium {

void ensure_ready() {
  // sodium_init is idempotent and thread-safe; 1 means "already done".
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised");
}

}  // namespace qel::sodium
