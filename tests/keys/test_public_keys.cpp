// The built-in keys of the signed-channel test build: channel ptr trusts the public half of
// tests/keys/ptr_test_key.pem (a throwaway key made for the tests and used nowhere else); every
// other channel keeps the development placeholder.
#include "public_keys.hpp"

namespace bm::build {

std::string_view configured_public_keys(std::string_view channel) {
  if (channel == "ptr") return "xX0o7rgiSC7gUE05NTmpqFR8FkdFPh+6UFOaLGCo7H4=";
  return {};
}

}  // namespace bm::build
