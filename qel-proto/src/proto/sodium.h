// libsodium made ready before its first use. Owns only that: every module
// that takes keys, hashes or random bytes from libsodium calls it first.
#pragma once

namespace qel::sodium {

// Initialises libsodium once per process; later calls only check. A
// libsodium that cannot start is a broken invariant: the process aborts.
void ensure_ready();

}  // namespace qel::sodium
