#pragma once
// What a locked read answers for one key of one ID, from the pair's cached sub-values: the
// selections, counts and sums the request asks for, and the link bookkeeping between master and
// slave keys of one ID.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/db/service/locktable.h"
#include "modbridge/api/api.h"

namespace quorbex::service {

// The whole text is an optional sign and one or more decimal digits within the signed 64-bit
// range; anything else is not a number.
std::optional<int64_t> ParseDecimal(std::string_view s);
// What a sub-value adds to a sum: its number; 0 when it is not one, except digits beyond the
// range, which add the nearest limit.
int64_t SumTerm(std::string_view s);
// A stored version counter: unsigned decimal digits; not such a text gives 0, too large a value
// the largest one.
uint64_t ParseIndex(std::string_view s);

// The link tables of one ID of one request: per selection, what master keys chose under each tag,
// and the slave keys still waiting for a master of their tag. A positive Range of a master feeds
// its slaves too, like every other selection.
class LinkState {
 public:
  enum Sel { kMax, kMin, kRandom, kRange, kSearch, kUnique, kSubVal, kCount };

  // A master key with this tag chose `subs` for `sel`.
  void Chose(Sel sel, const std::string& tag, const std::vector<std::string>& subs);
  // A slave key: fills `ret` from the tables, or waits for masters. `vv` is a snapshot of the
  // slave's values (slaves may be filled after their own pair's mutex is released).
  void Follow(Sel sel, const std::string& tag, std::shared_ptr<const SubMap> vv,
              std::map<std::string, std::string>* ret);

 private:
  struct Slave {
    std::string tag;
    std::shared_ptr<const SubMap> vv;
    std::map<std::string, std::string>* ret;
  };
  std::array<std::unordered_map<std::string, std::vector<std::string>>, kCount> master_;
  std::array<std::vector<Slave>, kCount> pending_;
};

// Answers one key. `vv` is null for a pair without an ID bucket: empty results and no link work.
// `out` must stay alive (it is part of the reply) as long as `links` does.
void AnswerKey(const SubMap* vv, const modbridge::GetRequSub& rq, modbridge::GetRespSub& out,
               LinkState& links);

}  // namespace quorbex::service
