// Prints, for each (subnet, window) given on the command line, one line:
//   <window-1 digest> <window digest> <window+1 digest> <derived seed> <derived id>
// all in lowercase hex, so an independent computation can check them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/pairing/meet.h"
#include "net/pairing/rendezvous.h"

int main(int argc, char** argv) {
  using namespace qel;
  if (argc % 2 != 1) {
    std::fprintf(stderr, "usage: %s [subnet window]...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string subnet = argv[i];
    const auto window = std::strtoull(argv[i + 1], nullptr, 10);
    const auto w = pairing::rendezvous::windows(subnet, window);
    const auto d = pairing::rendezvous::digest(subnet, window);
    const auto key = pairing::meet::rendezvous_id(d);
    std::printf("%s %s %s %s %s\n", identity::hex_lower(w[0]).c_str(), identity::hex_lower(w[1]).c_str(),
                identity::hex_lower(w[2]).c_str(), identity::hex_lower(identity::secret_key_bytes(key)).c_str(),
                identity::public_key_hex(identity::public_key_of(key)).c_str());
  }
  return 0;
}
