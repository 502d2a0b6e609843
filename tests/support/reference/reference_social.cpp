// Social effects of group mates: the members of each group (the codes of
// the social effect's column in the group's records, each once) and, for
// each record, the other members with the dilution factor of its group.
#include <cmath>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "reference/reference_model.h"

namespace tarsil::testing::reference {

std::vector<std::vector<std::pair<long, double>>> Reference::social_mates() const {
  const Description::Social& s = d_.social;
  std::map<long, std::set<long>> members;
  for (const DataLine& line : d_.lines)
    members[static_cast<long>(d_.value(line, s.group))].insert(static_cast<long>(d_.value(line, s.effect)));
  std::vector<std::vector<std::pair<long, double>>> out(obs_.size());
  for (std::size_t i = 0; i < obs_.size(); ++i) {
    const DataLine& line = d_.lines[static_cast<std::size_t>(obs_[i].line)];
    const long own = static_cast<long>(d_.value(line, s.effect));
    const std::set<long>& m = members.at(static_cast<long>(d_.value(line, s.group)));
    const double n = static_cast<double>(m.size());
    const double f = n > 1.0 ? std::pow(1.0 / (n - 1.0), s.dilution) : 1.0;
    for (long x : m)
      if (x != own) out[i].push_back({x, f});
  }
  return out;
}

}  // namespace tarsil::testing::reference
