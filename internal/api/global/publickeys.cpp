#include "internal/api/global/publickeys.h"

namespace quorbex::api::global {

const std::vector<std::string>& PublicKeysOf(const PublicKeyTable& table, std::string_view id) {
  static const std::vector<std::string> none;
  // Every prefix of the ID, longest first; each probe is one look-up, so the cost does not grow
  // with the table.
  for (size_t n = id.size() + 1; n-- > 0;) {
    auto it = table.find(std::string(id.substr(0, n)));
    if (it != table.end()) return it->second;
  }
  return none;
}

}  // namespace quorbex::api::global
