#pragma once
// Prefix2PublicKeys: which key names of an ID are public (read by "/login" and "/watch" and pushed
// after a write), by the prefix the ID begins with. Each installed bundle carries its own table,
// made from its "public" module (script::InstalledBundle); before the first install it is empty.
//
// Several prefixes can begin one ID ("" begins every ID, "player:" begins "player:7"). The entry
// that applies is the longest such prefix, so the answer does not depend on the table's order and
// a general entry never hides a more specific one.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorbex::api::global {

using PublicKeyTable = std::map<std::string, std::vector<std::string>>;

// The public keys of an ID by the longest matching prefix of `table`; empty when none matches.
const std::vector<std::string>& PublicKeysOf(const PublicKeyTable& table, std::string_view id);

}  // namespace quorbex::api::global
