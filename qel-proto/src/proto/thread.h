// Every thread the system starts is detached and ends with its work or the
// process. A thread that cannot be started is a broken invariant.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "proto/error.h"

namespace qel {

template <class... Args>
void start_detached_thread(Args&&... args) {
  try {
    std::thread(std::forward<Args>(args)...).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace qel
